/*
 * Gathers what a child should run with through chained setters that validate nothing, then derives
 * from it what a start needs. The launch code calls check() first, then looks a bare program name
 * up along child_path(), and last builds the environment block. Environment edits are kept as a
 * map of changes and merged with this process's variables when asked for, so later changes to
 * those variables still show. The lookup functions at the end hold no state and also work without
 * a command.
 */
#include "core/process_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace velmora::core {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------
// Command

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
}

Command& Command::args(std::initializer_list<std::string_view> values) {
    for (auto v : values) args_.emplace_back(v);
    return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
}

Command& Command::env(std::string name, std::string value) {
    env_changes_.insert_or_assign(std::move(name), std::move(value));
    return *this;
}

// An entry without a value marks a removal; erasing the entry instead would let the inherited
// variable through.
Command& Command::env_remove(std::string name) {
    env_changes_.insert_or_assign(std::move(name), std::nullopt);
    return *this;
}

// Order matters: edits made before this call are dropped too, while those made after it form the
// child's whole environment.
Command& Command::env_clear() {
    inherit_env_ = false;
    env_changes_.clear();
    return *this;
}

Command& Command::cwd(fs::path dir) {
    cwd_ = std::move(dir);
    return *this;
}

Command& Command::stdin_mode(Stdio mode) {
    stdin_ = mode;
    return *this;
}

Command& Command::stdout_mode(Stdio mode) {
    stdout_ = mode;
    return *this;
}

Command& Command::stderr_mode(Stdio mode) {
    stderr_ = mode;
    return *this;
}

Command& Command::new_session(bool on) {
    new_session_ = on;
    return *this;
}

std::vector<std::string> Command::environment() const {
    std::vector<std::string> out;
    if (inherit_env_ && environ != nullptr) {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            // Malformed inherited entries are dropped rather than passed on.
            if (eq == 0 || eq == std::string_view::npos) continue;
            // A changed name is skipped here and added below if it has a value, so no name set
            // here appears twice. With A=1 and B=2 inherited, A set to 3 and B removed, the result
            // is just A=3.
            if (env_changes_.contains(entry.substr(0, eq))) continue;
            out.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : env_changes_) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

std::optional<std::string> Command::child_path() const {
    // A removed PATH yields nothing here rather than falling back to the inherited one, so a bare
    // program name is then not found.
    if (auto it = env_changes_.find("PATH"); it != env_changes_.end()) return it->second;
    if (!inherit_env_) return std::nullopt;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    return std::string(path);
}

namespace {
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
}  // namespace

// The strings are handed to exec as C strings, so an embedded NUL would silently cut them short.
Result<void> Command::check() const {
    if (has_nul(program_)) return fail("program name contains a NUL byte");
    for (size_t i = 0; i < args_.size(); ++i) {
        if (has_nul(args_[i])) return failf("argument {} contains a NUL byte", i + 1);
    }
    for (const auto& [name, value] : env_changes_) {
        // A name "A=B" with value "c" would become "A=B=c", which reads as A set to "B=c".
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
            return failf("invalid environment variable name: \"{}\"", name);
        if (value && has_nul(*value)) return failf("environment variable {}: value contains a NUL byte", name);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------
// Executable lookup

namespace {

bool is_executable_file(const std::string& path) {
    struct stat st {};
    // Directories often carry the execute bit, hence the regular file test. AT_EACCESS checks with
    // the effective ids, which exec uses too, not the real ones.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::optional<fs::path> find_executable(std::string_view name, const std::optional<std::string>& path_var) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        if (is_executable_file(path)) return fs::path(path);
        return std::nullopt;
    }
    if (!path_var) return std::nullopt;
    std::string_view rest = *path_var;
    for (;;) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        // Empty elements are skipped, not taken as the current folder: "/a::/b" tries only /a and
        // /b.
        if (!dir.empty()) {
            auto candidate = fs::path(dir) / name;
            if (is_executable_file(candidate.string())) return candidate;
        }
        // Must come before the advance: npos + 1 wraps to 0, so the last element would be tried
        // forever.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<fs::path> find_executable(std::string_view name) {
    const char* path = std::getenv("PATH");
    return find_executable(name, path ? std::optional<std::string>(path) : std::nullopt);
}

}  // namespace velmora::core
