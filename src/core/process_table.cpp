#include "core/process_table.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velmora::core {

std::optional<ProcessEntry> process_entry(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto e = process_entry(pid_t(std::stol(name)))) out.push_back(std::move(*e));
    }
    return out;
}

}  // namespace velmora::core
