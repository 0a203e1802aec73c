#pragma once
// The process table as /proc shows it now: the walk the exit's last resort and the tests share.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::core {

struct ProcessEntry {
    pid_t pid = 0;
    std::string name;  // the kernel's short name (15 bytes at most), which may hold blanks and parentheses
    char state = 0;    // 'R', 'S', 'Z', ...
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    long tty = 0;  // 0: no controlling terminal
};

// One process's entry; none when it is gone (or was never there).
std::optional<ProcessEntry> process_entry(pid_t pid);
// Every process's entry; one that ends during the walk is left out.
std::vector<ProcessEntry> process_table();

}  // namespace velmora::core
