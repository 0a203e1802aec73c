/*
 * Finds installed agent tools and makes one row of each: where it is, its version and its account.
 * scan_runtimes starts one coroutine per candidate, each on its own strand, and takes the rows
 * back through one-slot channels read in starting order, so the result keeps that order however
 * long a probe runs. Within a probe, resolve_binary picks the file and detect_version then runs
 * it. Folder checks and the login shell block a thread and therefore go through run_blocking,
 * while version runs are awaited. The probes of one scan share nothing but the flag in ProbeLimits
 * that tells of a hung login shell.
 */
#include "discovery/scanner.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <re2/re2.h>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "discovery/accounts.hpp"
#include "discovery/scanner_extras.hpp"
#include "shell/config.hpp"

namespace velmora::discovery {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const RE2& version_pattern() {
    static const RE2 pattern(R"(v?(\d+\.\d+(?:\.\d+){0,2}))");
    return pattern;
}

// Relative to the home folder and tried in this order for each name: a tool present in two of them
// is reported from the earlier one.
constexpr std::string_view home_dirs[] = {
    ".local/bin", ".asdf/shims", ".mise/shims", ".local/share/mise/shims", ".cargo/bin",
    ".bun/bin",   ".deno/bin",   ".npm-global/bin", ".volta/bin", ".local/share/pnpm",
    "Library/pnpm", "n/bin", "bin"};

const std::vector<fs::path>& default_system_dirs() {
    static const std::vector<fs::path> dirs = {"/usr/local/bin", "/opt/homebrew/bin", "/opt/local/bin", "/usr/bin",
                                               "/snap/bin"};
    return dirs;
}

// Follows symbolic links, so a link to a program counts and a dangling one does not. The
// error_code form makes a path that cannot be examined answer false instead of throwing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Only such names go into the login shell's command line, so a name can never change what it runs.
bool shell_safe(std::string_view name) {
    if (name.empty()) return false;
    // Plain ranges rather than isalnum, so the answer does not depend on the locale. A dot or a
    // slash fails too: "tool.sh" skips the login shell but is still looked for in the folders.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// An interactive shell may print a greeting before the answer, so only the last line counts:
// "Welcome\n/opt/x/tool\r\n" gives "/opt/x/tool".
std::string last_line(std::string_view text) {
    // A trailing line feed ends the last line; it does not start an empty one.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    size_t nl = text.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(core::trim_unicode(line));
}

std::optional<fs::path> login_shell_lookup(std::string_view name, const ProbeLimits& limits) {
    // Without a shared flag each lookup may wait out the whole limit. The flag stops only lookups
    // that have not yet started their shell; those already waiting run on to their own limit.
    if (limits.shell_hung && limits.shell_hung->load()) return std::nullopt;
    const char* sh = std::getenv("SHELL");
    std::string shell = sh && core::is_valid_utf8(sh) ? sh : "/bin/zsh";
    core::Command cmd(shell);
    // Both -l and -i are given because PATH may be extended in the profile or in the interactive
    // start-up file. The new session keeps an interactive shell from taking over the terminal this
    // program was started from.
    cmd.args({"-l", "-i", "-c", "command -v " + std::string(name) + " 2>/dev/null"}).new_session(true);
    core::CaptureOptions opts;
    opts.time_limit = limits.shell;
    opts.max_bytes = 64 * 1024;
    auto run = core::run_capture_blocking(std::move(cmd), std::move(opts));
    if (run && run->timed_out) {
        // Several probes can time out side by side; exchange lets just the first of them write the
        // warning.
        if (limits.shell_hung && !limits.shell_hung->exchange(true)) {
            spdlog::warn("runtime_scanner: login shell timed out; not asked again in this scan{}",
                         core::kv("shell", shell));
        }
        return std::nullopt;
    }
    if (!run || !run->status.success()) return std::nullopt;
    std::string found = last_line(core::utf8_lossy(run->out));
    // "command -v" answers an alias with its definition and a builtin with its bare name, so the
    // text counts only when it names an existing file.
    if (found.empty() || !is_file(found)) return std::nullopt;
    return fs::path(found);
}

std::optional<fs::path> nvm_lookup(const fs::path& home, std::string_view name) {
    std::vector<fs::path> versions;
    std::error_code ec;
    fs::directory_iterator it(home / ".nvm" / "versions" / "node", ec);
    if (ec) return std::nullopt;
    // A failure part-way through the walk keeps the folders seen so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code dec;
        if (it->is_directory(dec)) versions.push_back(it->path());
    }
    // Sorted by name and walked from the end: "v20.11.0" is tried before "v18.19.0". A version
    // folder without the tool is passed over for the next one.
    std::sort(versions.begin(), versions.end());
    for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
        fs::path candidate = *v / "bin" / std::string(name);
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string path_text(const fs::path& p) { return core::utf8_lossy(p.native()); }

// Enough for a help text that a tool prints for a flag it does not know.
constexpr size_t kProbeOutputMax = 1024 * 1024;

// Runs one task on a strand of its own and hands its row over; a task that throws hands nothing.
asio::awaitable<void> run_probe(asio::awaitable<DetectedRuntime> task, core::Sender<DetectedRuntime> out) {
    // The coroutine is spawned detached, which would drop an exception without a trace, so it is
    // caught and logged here. Its sender then goes away unused and the receiving side gets no row.
    try {
        DetectedRuntime row = co_await std::move(task);
        // The channel holds one row and this is the only send on it, so it cannot be full.
        out.try_send(std::move(row));
    } catch (const std::exception& e) {
        spdlog::warn("runtime_scanner: probe failed{}", core::kv("error", e.what()));
    } catch (...) {
        spdlog::warn("runtime_scanner: probe failed");
    }
}

core::Receiver<DetectedRuntime> start_probe(const asio::any_io_executor& ex, asio::awaitable<DetectedRuntime> task) {
    auto [tx, rx] = core::make_channel<DetectedRuntime>(1);
    asio::co_spawn(asio::make_strand(ex), run_probe(std::move(task), std::move(tx)), asio::detached);
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(rx);
}

}  // namespace

VELMORA_RECORD(DetectedRuntime, field(name), field(provider), field(bin), field(version), field(path), field(status),
               field(account))

VELMORA_ORDERED_WRITERS(DetectedRuntime)

std::vector<BuiltinCandidate> builtin_candidates() {
    // The names of a candidate are tried from left to right and the first one found is reported,
    // so for "cursor" a file called "agent" wins over "cursor-agent". When none is found, the
    // leftmost name is the one shown.
    return {
        {"claude", {"claude", "claude-code"}, "Claude Code"},
        {"codex", {"codex", "codex-cli"}, "OpenAI Codex"},
        {"gemini", {"gemini", "gemini-cli"}, "Gemini CLI"},
        {"cursor", {"agent", "cursor-agent", "cursor"}, "Cursor Agent"},
        {"copilot", {"copilot", "gh-copilot", "github-copilot-cli"}, "GitHub Copilot CLI"},
        {"opencode", {"opencode"}, "OpenCode"},
        {"openclaw", {"openclaw", "oc"}, "OpenClaw"},
        {"hermes", {"hermes"}, "Hermes ACP"},
        {"kimi", {"kimi"}, "Kimi ACP"},
        {"pi", {"pi"}, "Pi"},
        {"aider", {"aider"}, "Aider"},
        {"cline", {"cline"}, "Cline"},
        {"continue", {"continue"}, "Continue"},
        {"cody", {"cody"}, "Cody"},
    };
}

// Only the first line with text is searched: "\n  Tool v2.1.0 (build 7)\n3.4.5" gives "2.1.0",
// while "Welcome\n1.2.3" gives nothing, since a number further down may belong to something else.
std::optional<std::string> extract_version(std::string_view text) {
    std::string_view line;
    bool found = false;
    while (!found && !text.empty()) {
        size_t nl = text.find('\n');
        std::string_view l = text.substr(0, nl);
        // Emptying text after a last line without a line feed is what ends the loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        l = core::trim_unicode(l);
        if (!l.empty()) {
            line = l;
            found = true;
        }
    }
    if (!found) return std::nullopt;
    std::string version;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), version_pattern(), &version)) {
        return std::nullopt;
    }
    return version;
}

// The first hit ends the search, so the order of the steps decides which copy is reported when a
// tool is installed twice.
std::optional<fs::path> resolve_binary(std::string_view name, const ProbeLimits& limits) {
    if (name.empty()) return std::nullopt;
    try {
        if (auto hit = core::find_executable(name)) return hit;
        if (shell_safe(name)) {
            if (auto hit = login_shell_lookup(name, limits)) return hit;
        }
        if (auto home_env = core::home_from_env()) {
            const fs::path& home = *home_env;
            for (auto dir : home_dirs) {
                // Joining an absolute name to a folder yields the name itself, so "/opt/x/tool" is
                // tested as it stands.
                fs::path candidate = home / fs::path(dir) / std::string(name);
                if (is_file(candidate)) return candidate;
            }
            if (auto hit = nvm_lookup(home, name)) return hit;
        }
        // An empty list in the limits switches these folders off; only nullopt brings in the
        // defaults.
        for (const auto& dir : limits.system_dirs ? *limits.system_dirs : default_system_dirs()) {
            fs::path candidate = dir / std::string(name);
            if (is_file(candidate)) return candidate;
        }
    } catch (const std::exception&) {
        // A name the file system refuses (too long, ...) is a name that is not installed.
    }
    return std::nullopt;
}

// Parameters are taken by value so that the coroutine's frame owns them across its suspensions.
asio::awaitable<std::optional<std::string>> detect_version(fs::path exe, ProbeLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    // A bare relative name would be looked up on PATH instead of meaning this file.
    if (exe.is_relative()) exe = fs::path(".") / exe;
    for (std::string_view flag : {"--version", "-v", "version"}) {
        core::Command cmd(exe.string());
        cmd.arg(std::string(flag)).new_session(true).stdin_mode(core::Stdio::null);
        core::CaptureOptions opts;
        opts.time_limit = limits.version;
        opts.max_bytes = kProbeOutputMax;
        // The exit status is not looked at: a tool that prints its version and then exits with an
        // error still counts. A run that gives no result moves on to the next flag.
        auto run = co_await core::run_capture(ex, std::move(cmd), std::move(opts));
        if (!run) continue;
        // The capture keeps the end of a long output: a stream that was cut has lost its first line, and a
        // version further down is not the tool's.
        if (!run->out_truncated) {
            // Read before timed_out is tested, so a tool that prints its version and then fails to
            // exit still gets one.
            if (auto v = extract_version(core::trim_unicode(core::utf8_lossy(run->out)))) co_return v;
        }
        if (!run->err_truncated) {
            if (auto v = extract_version(core::trim_unicode(core::utf8_lossy(run->err)))) co_return v;
        }
        // A tool that hangs on one flag is likely to hang on the others: stop here.
        if (run->timed_out) co_return std::nullopt;
    }
    co_return std::nullopt;
}

asio::awaitable<DetectedRuntime> detect_for_bin(std::string display_name, std::string provider,
                                                std::vector<std::string> bins, ProbeLimits limits) {
    std::optional<fs::path> found;
    // Keeps a name to show on an offline row.
    std::string found_bin = bins.empty() ? std::string() : bins.front();
    for (const auto& b : bins) {
        // The lookup runs a login shell and checks files: keep it off the runtime threads. (The lambdas
        // capture by reference: g++ 12 destroys a coroutine's lambda temporaries twice.)
        found = co_await core::run_blocking([&b, &limits] { return resolve_binary(b, limits); });
        if (found) {
            found_bin = b;
            break;
        }
    }
    DetectedRuntime row;
    row.name = std::move(display_name);
    row.provider = std::move(provider);
    row.bin = std::move(found_bin);
    row.status = found ? "online" : "offline";
    if (found) {
        row.path = path_text(*found);
        row.version = co_await detect_version(*found, limits);
    }
    // Asked for by provider and also when no program was found, so an offline row can still carry
    // an account. The reference to row holds because this coroutine is suspended until the lookup
    // returns.
    row.account = co_await core::run_blocking([&row] { return detect_account(row.provider); });
    co_return row;
}

asio::awaitable<std::vector<DetectedRuntime>> scan_runtimes(ProbeLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    // Set before the first probe starts: each probe gets its own copy of the limits, and the
    // copies must point to the same flag. A flag the caller passed in is kept.
    if (!limits.shell_hung) limits.shell_hung = std::make_shared<std::atomic<bool>>(false);
    std::optional<fs::path> config_dir;
    // Without a configuration folder the scan goes on with the built-in tools alone.
    if (auto dir = shell::AppConfig::config_dir()) config_dir = std::move(*dir);

    std::vector<core::Receiver<DetectedRuntime>> probes;
    // The temporary vector lives as long as the loop, so its strings can be moved into the probes.
    for (auto& c : builtin_candidates()) {
        probes.push_back(start_probe(
            ex, detect_for_bin(std::move(c.display_name), std::move(c.provider), std::move(c.bins), limits)));
    }
    if (config_dir) {
        // The built-in probes are already running while the extras file is read.
        auto extras = co_await core::run_blocking([&config_dir] { return load_user_extras(*config_dir); });
        for (auto& e : extras) probes.push_back(start_probe(ex, probe_user_extra(std::move(e), limits)));
    }

    std::vector<DetectedRuntime> rows;
    rows.reserve(probes.size());
    for (auto& p : probes) {
        // A probe that finished early keeps its row in its channel until its turn. An empty
        // receive is a probe that threw: it costs its own row and no other.
        if (auto row = co_await p.recv()) rows.push_back(std::move(*row));
    }
    if (config_dir) {
        auto custom = co_await custom_runtime_rows(*config_dir);
        for (auto& r : custom) rows.push_back(std::move(r));
    }
    co_return rows;
}

}  // namespace velmora::discovery
