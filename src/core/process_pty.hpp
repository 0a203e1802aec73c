#pragma once
// Pseudo-terminals: a pair opened close-on-exec, and a child started on its slave side as the leader of a
// session whose controlling terminal it is.
#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "core/process_child.hpp"
#include "core/process_command.hpp"

namespace velmora::core {

// The master end of a pseudo-terminal, owned, and the name of its slave end. Every descriptor is
// close-on-exec from the moment it exists, so no child another thread starts meanwhile inherits one.
class Pty {
public:
    Pty(Pty&& o) noexcept;
    Pty& operator=(Pty&& o) noexcept;
    ~Pty();

    int master() const { return master_; }
    const std::string& slave_name() const { return slave_; }
    // Hands the master descriptor over; the Pty no longer closes it.
    int release_master();

private:
    friend Result<Pty> open_pty(uint16_t rows, uint16_t cols);
    Pty(int master, std::string slave) : master_(master), slave_(std::move(slave)) {}

    int master_ = -1;
    std::string slave_;
};

// Opens a pair of the given size. Errors carry the reason alone.
Result<Pty> open_pty(uint16_t rows, uint16_t cols);

// Starts the command on the pty's slave side: the child leads a new session (and its group), the slave is
// its controlling terminal and its three standard streams (the command's own stream settings do not
// apply), and the job-control signals start at their default action. Errors carry the reason alone.
Result<Child> spawn_on_pty(const Command& cmd, const Pty& pty);

}  // namespace velmora::core
