// The process table as /proc shows it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "core/process_table.hpp"

namespace velmora::core {
namespace {

// A child of ours in a process group of its own, with a name that holds blanks and parentheses as a program's
// may, waiting until it is killed.
TEST(ProcessTable, ListsAChildWithItsParentGroupAndName) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_NAME, "a) b (c", 0, 0, 0);
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    // Killed however the test ends: a child left waiting would hold the runner's output open.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    } reap{child};
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    const auto all = process_table();
    const auto found = std::find_if(all.begin(), all.end(), [&](const ProcessEntry& e) { return e.pid == child; });
    ASSERT_NE(found, all.end());
    EXPECT_EQ(found->name, "a) b (c");
    EXPECT_EQ(found->ppid, ::getpid());
    EXPECT_EQ(found->pgrp, child);
    EXPECT_EQ(found->session, ::getsid(0));
    EXPECT_NE(found->state, 'Z');
    const auto self = process_entry(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->ppid, ::getppid());
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const ProcessEntry& e) { return e.pid == ::getpid(); }));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    reap.pid = 0;
    EXPECT_FALSE(process_entry(child)) << "a reaped child is gone";
}

}  // namespace
}  // namespace velmora::core
