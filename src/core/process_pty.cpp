/*
 * Opens the master side, readies and sizes the terminal, and keeps the slave only by name; that
 * name is what a later launch receives, so the Pty must stay unmoved until then.
 */
#include "core/process_pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace velmora::core {

// Leaves -1 behind, so the source's destructor closes nothing.
Pty::Pty(Pty&& o) noexcept : master_(std::exchange(o.master_, -1)), slave_(std::move(o.slave_)) {}

Pty& Pty::operator=(Pty&& o) noexcept {
    // Without this test, self-assignment would close the descriptor and then keep its stale
    // number.
    if (this != &o) {
        if (master_ >= 0) ::close(master_);
        master_ = std::exchange(o.master_, -1);
        slave_ = std::move(o.slave_);
    }
    return *this;
}

Pty::~Pty() {
    if (master_ >= 0) ::close(master_);
}

int Pty::release_master() { return std::exchange(master_, -1); }

Result<Pty> open_pty(uint16_t rows, uint16_t cols) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return fail(Error::from_errno(errno));
    std::array<char, 128> name{};
    // Holds the first failure, because the close below may overwrite errno; ptsname_r's result is
    // itself the error number.
    int err = 0;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0)
        err = errno;
    else if (int rc = ::ptsname_r(master, name.data(), name.size()); rc != 0)
        err = rc;
    if (err == 0) {
        struct winsize ws {};
        ws.ws_row = rows;
        ws.ws_col = cols;
        if (::ioctl(master, TIOCSWINSZ, &ws) != 0) err = errno;
    }
    if (err != 0) {
        ::close(master);
        return fail(Error::from_errno(err));
    }
    return Pty(master, name.data());
}

Result<Child> spawn_on_pty(const Command& cmd, const Pty& pty) {
    // No descriptors for the three streams, hence no pipe ends for the Child.
    const int none[3] = {-1, -1, -1};
    VTRY(auto state, detail::launch(cmd, none, &pty.slave_name()));
    return Child(std::move(state), std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace velmora::core
