/*
 * Starts shells on a pseudo-terminal and checks, from what they print, that the slave is their
 * controlling terminal and that they lead their own session. The test opens the pair, spawns on
 * it, reads the master to its end and only then waits for the exit. Failed starts must return the
 * bare reason.
 */
#include "core/process_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/process_fixture.hpp"
#include "support/eventually.hpp"

namespace velmora::core {
namespace {

using namespace process_test;

// Everything the terminal says until it closes (every slave descriptor gone: EIO).
std::string read_to_end(int master) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // A timeout (0) or an error (-1) ends the loop, and the caller gets the text read so far.
        if (::poll(&p, 1, 30000) <= 0) break;  // hang guard only
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

TEST(Pty, ShellLeadsASessionWhoseControllingTerminalIsTheSlave) {
    auto pty = open_pty(30, 90);
    ASSERT_TRUE(pty) << pty.error().full();
    EXPECT_NE(::fcntl(pty->master(), F_GETFD) & FD_CLOEXEC, 0);

    // /dev/tty opens only for a process with a controlling terminal; the session and group are its own.
    auto child = spawn_on_pty(sh("stty size; : </dev/tty && echo ctty; tty; "
                                 "set -- $(cut -d' ' -f5,6 /proc/$$/stat); echo \"ids $$ $1 $2\"; exit 4"),
                              *pty);
    ASSERT_TRUE(child) << child.error().full();
    const std::string out = read_to_end(pty->master());
    const std::string pid = std::to_string(child->pid());
    // Searched for rather than compared whole, because a terminal normally turns each newline into
    // a carriage return and newline. stty prints rows before columns.
    EXPECT_NE(out.find("30 90"), std::string::npos) << out;
    EXPECT_NE(out.find("ctty"), std::string::npos) << out;
    EXPECT_NE(out.find(pty->slave_name()), std::string::npos) << out;
    EXPECT_NE(out.find("ids " + pid + " " + pid + " " + pid), std::string::npos) << out;
    EXPECT_EQ(child->wait_blocking(), ExitStatus::exited(4));
}

TEST(Pty, StartFailuresCarryTheReason) {
    auto pty = open_pty(24, 80);
    ASSERT_TRUE(pty);
    struct Case {
        std::string program, error;
    };
    // The same pty serves both cases, so a failed start must leave it usable.
    for (const auto& c : {Case{"", "program not found: "}, Case{"/nonexistent/sh", "No such file or directory"}}) {
        auto child = spawn_on_pty(Command(c.program), *pty);
        ASSERT_FALSE(child) << c.program;
        EXPECT_EQ(child.error().full(), c.error);
    }
}

}  // namespace
}  // namespace velmora::core
