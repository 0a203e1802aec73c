#pragma once
// The installed-tool scanner: which agent tools are installed, where, in which version, signed in as whom.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace velmora::discovery {

// One row of a scan.
struct DetectedRuntime {
    std::string name;
    std::string provider;
    std::string bin;
    std::optional<std::string> version;
    std::string path;
    std::string status;  // "online" or "offline"
    std::optional<std::string> account;

    bool operator==(const DetectedRuntime&) const = default;
};

// name, provider, bin, version, path, status, account; nulls written, never left out.
nlohmann::ordered_json to_json(const DetectedRuntime& r);

struct BuiltinCandidate {
    std::string provider;
    std::vector<std::string> bins;
    std::string display_name;
};

// The fourteen built-in tools, in scan order.
std::vector<BuiltinCandidate> builtin_candidates();

// Bounds on the child processes of a scan, so that one hung tool cannot stall it.
struct ProbeLimits {
    // Each version run. The node-based tools need seconds to print a version (about 3 s idle, far more on
    // a loaded machine), so this only guards against a tool that never exits; a scan still ends with its
    // slowest real probe.
    std::chrono::milliseconds version = std::chrono::seconds(30);
    std::chrono::milliseconds shell = std::chrono::seconds(5);    // the login-shell lookup
    // Shared by the lookups of one scan (scan_runtimes sets it when empty): once a login shell has hit its
    // limit, the later lookups skip that step instead of each waiting out the limit in turn.
    std::shared_ptr<std::atomic<bool>> shell_hung;
    // The absolute fallback folders; nullopt: /usr/local/bin, /opt/homebrew/bin, /opt/local/bin, /usr/bin,
    // /snap/bin.
    std::optional<std::vector<std::filesystem::path>> system_dirs;
};

// The version in the first non-empty line of a probe's output: "v?(\d+\.\d+(?:\.\d+){0,2})", group 1.
std::optional<std::string> extract_version(std::string_view text);

// PATH, then the login shell ($SHELL, else /bin/zsh; only for names of letters, digits, "-" and "_"),
// the home fallback folders and ~/.nvm node versions (newest name first; both only when HOME is set and not
// empty), the system folders. Blocks: call
// it on the blocking pool, never on a runtime thread.
std::optional<std::filesystem::path> resolve_binary(std::string_view name, const ProbeLimits& limits = {});

// "--version", "-v", "version" in turn; stdout then stderr of each. Each run has no terminal, stdin from
// /dev/null and a time limit; a run that hits it ends the probe (a hung tool would hang the others too). A
// stream longer than 1 MiB is not read for a version: its first line was not kept.
boost::asio::awaitable<std::optional<std::string>> detect_version(std::filesystem::path exe, ProbeLimits limits = {});

// One built-in candidate's row.
boost::asio::awaitable<DetectedRuntime> detect_for_bin(std::string display_name, std::string provider,
                                                       std::vector<std::string> bins, ProbeLimits limits = {});

// Built-in rows in table order, then the user extras in file order, then the custom runtimes. Candidates
// are probed in parallel. Never fails.
boost::asio::awaitable<std::vector<DetectedRuntime>> scan_runtimes(ProbeLimits limits = {});

}  // namespace velmora::discovery
