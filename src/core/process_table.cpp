#include "core/process_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

namespace velmora::core {

std::optional<ProcessEntry> process_entry(pid_t pid) {
    // Read by hand: a process that ends between the open and the read fails the read (ESRCH), which a file
    // stream would throw from.
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string stat;
    char buf[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            break;
        }
        stat.append(buf, size_t(n));
    }
    // "pid (name) state ppid pgrp session tty ..."; the name may hold anything, so it ends at the last ')'.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcessEntry e;
    e.pid = pid;
    e.name = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 1));
    long ppid = 0, pgrp = 0, session = 0;
    if (!(fields >> e.state >> ppid >> pgrp >> session >> e.tty)) return std::nullopt;
    e.ppid = pid_t(ppid);
    e.pgrp = pid_t(pgrp);
    e.session = pid_t(session);
    return e;
}

std::vector<ProcessEntry> process_table() {
    std::vector<ProcessEntry> out;
    std::error_code ec;
    // Stepped with an error code: the range form's step throws when /proc cannot be read further.
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto e = process_entry(pid_t(std::stol(name)))) out.push_back(std::move(*e));
    }
    return out;
}

}  // namespace velmora::core
