#include "commands/ide_launcher.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/process.hpp"

namespace velmora::commands::ide_launcher {

nlohmann::ordered_json to_json(const IdeInfo& i) {
    nlohmann::ordered_json out;
    out["id"] = i.id;
    out["display_name"] = i.display_name;
    return out;
}

std::vector<IdeInfo> detect_installed_ides() {
    std::vector<IdeInfo> out;
    for (const auto& row : kIdes)
        if (core::find_executable(row.command)) out.push_back({std::string(row.id), std::string(row.display_name)});
    return out;
}

namespace {

// fork, setsid, fork again and exec: the middle process exits at once and is reaped here, the editor is
// handed to init. A close-on-exec pipe carries the errno of a failed exec back.
std::expected<void, int> spawn_detached(const std::string& program, const std::string& path) {
    std::vector<std::string> argv_s = {program, path};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    const pid_t middle = fork();
    if (middle < 0) {
        const int e = errno;
        close(fds[0]);
        close(fds[1]);
        return std::unexpected(e);
    }
    if (middle == 0) {
        close(fds[0]);
        setsid();
        const pid_t editor = fork();
        if (editor < 0) {
            int e = errno;
            (void)!write(fds[1], &e, sizeof e);
            _exit(1);
        }
        if (editor == 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                if (null > 2) close(null);
            }
            execv(argv[0], argv.data());
            int e = errno;
            (void)!write(fds[1], &e, sizeof e);
            _exit(127);
        }
        _exit(0);
    }
    close(fds[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int e = 0;
    ssize_t n;
    while ((n = read(fds[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof e)) return std::unexpected(e);
    return {};
}

}  // namespace

std::expected<void, std::string> open_in_ide(std::string_view id, const std::string& path) {
    const IdeRow* row = nullptr;
    for (const auto& r : kIdes)
        if (r.id == id) row = &r;
    if (!row) return std::unexpected(fmt::format("unknown ide id: {}", id));
    const std::string command(row->command);
    if (path.starts_with("-")) return std::unexpected(fmt::format("spawning `{} {}`: the path must not begin with \"-\"", command, path));
    auto exe = core::find_executable(command);
    if (!exe) return std::unexpected(fmt::format("spawning `{} {}`: program not found: {}", command, path, command));
    auto r = spawn_detached(exe->string(), path);
    if (!r) return std::unexpected(fmt::format("spawning `{} {}`: {}", command, path, std::strerror(r.error())));
    return {};
}

}  // namespace velmora::commands::ide_launcher
