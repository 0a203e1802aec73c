// tmux sessions: names, quoting, the pane's launch and the few tmux commands that watch and end it.
#include "tmux/tmux_backend.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async_runtime.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace velmora::tmux {

namespace asio = boost::asio;

namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale as std::isalpha
// does.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Names are written unquoted in front of "=" in shell text, where a blank or a ";" would change
// the command, so nothing but letters, digits and "_" may pass. "_A1" is accepted; "1A" and the
// empty name are refused.
core::Result<void> check_env_name(const std::string& name) {
    bool ok = !name.empty() && (ascii_alpha(name[0]) || name[0] == '_');
    for (char c : name) ok = ok && (ascii_alpha(c) || ascii_digit(c) || c == '_');
    if (!ok) return core::failf("invalid env var name: {}", name);
    return {};
}

core::Result<void> check_words(const core::Command& cmd) {
    if (!core::is_valid_utf8(cmd.program())) return core::fail("command program is not valid UTF-8");
    for (const auto& a : cmd.arguments())
        if (!core::is_valid_utf8(a)) return core::fail("command arg is not valid UTF-8");
    return {};
}

std::string optional_code(const core::ExitStatus& st) {
    // A process ended by a signal has no exit code and shows as "None"; exit status 1 shows as
    // "Some(1)".
    if (auto c = st.code()) return fmt::format("Some({})", *c);
    return "None";
}

// "=name" matches the session name exactly: a bare name also matches any longer name it begins.
std::string exact_session(const std::string& name) { return "=" + name; }
// The active pane of that session.
std::string exact_pane(const std::string& name) { return "=" + name + ":"; }

core::Command tmux(std::initializer_list<std::string_view> args) {
    core::Command c("tmux");
    c.args(args);
    return c;
}

// Writes `text` into a new file that only this user can read, replacing an older one.
core::Result<void> write_private(const std::filesystem::path& path, const std::string& text) {
    std::error_code ec;
    // Removed first because O_EXCL below refuses a path that exists. Reusing the old file would
    // also keep its old permissions, as the mode applies only to a newly created file. A failed
    // removal shows up in the open.
    std::filesystem::remove(path, ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(core::Error::from_errno(errno));
    size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than offered, so the loop goes on from what is done: if 4096
        // of 5000 bytes went out, the next call offers the remaining 904. An interrupted call is
        // simply repeated.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The error is captured before close, which may change errno.
            auto e = core::Error::from_errno(errno);
            ::close(fd);
            return std::unexpected(std::move(e));
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return {};
}

}  // namespace

namespace tmux_backend {

// Letters, digits, "-", "." and "_" only. This keeps ":" out of a name, which exact_pane appends
// as the separator after the session.
core::Result<void> validate_name_component(std::string_view component) {
    if (component.empty()) return core::fail("tmux name component is empty");
    for (char c : component)
        if (!(ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_'))
            return core::fail("tmux name component contains disallowed characters");
    return {};
}

// Inside single quotes the shell treats no character specially but the closing quote, so a quote
// in the text closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// Empty text gives '', which still counts as an argument.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Variables go in front through the env program, in the map's sorted order: A=1 with ls -l gives
// env A='1' 'ls' '-l'. With an empty map the line begins at the program, which is how spawn calls
// it.
core::Result<std::string> command_to_shell_string(const core::Command& cmd,
                                                  const std::map<std::string, std::string>& env) {
    VTRY_VOID(check_words(cmd));
    std::string line;
    if (!env.empty()) {
        line = "env";
        for (const auto& [name, value] : env) {
            VTRY_VOID(check_env_name(name));
            line += fmt::format(" {}={}", name, shell_quote(value));
        }
        line.push_back(' ');
    }
    line += shell_quote(cmd.program());
    for (const auto& a : cmd.arguments()) line += " " + shell_quote(a);
    return line;
}

}  // namespace tmux_backend

using tmux_backend::shell_quote;

asio::awaitable<bool> TmuxBackend::is_available() {
    auto ex = co_await asio::this_coro::executor;
    auto probe = tmux({"-V"});
    auto r = co_await core::run_capture(ex, std::move(probe));
    // False both when tmux could not be started and when it ran and failed.
    co_return r && r->status.success();
}

core::Result<std::string> TmuxBackend::session_name_for(std::string_view component) {
    VTRY_VOID(tmux_backend::validate_name_component(component));
    return std::string(kTmuxSessionPrefix) + std::string(component);
}

asio::awaitable<core::Result<void>> TmuxBackend::stop(std::string session_name) {
    // Expects the full session name with its prefix, as session_name_for returns it, and not the
    // bare id. The one error this can return is a malformed name; the outcome of the kill is
    // ignored, so a session that has already ended counts as stopped.
    VCO_TRY_VOID(tmux_backend::validate_name_component(session_name));
    auto ex = co_await asio::this_coro::executor;
    const auto target = exact_session(session_name);
    auto kill = tmux({"kill-session", "-t", target});
    (void)co_await core::run_capture(ex, std::move(kill));
    co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> TmuxBackend::send_keys(std::string session_name, std::string text) {
    VCO_TRY_VOID(tmux_backend::validate_name_component(session_name));
    auto ex = co_await asio::this_coro::executor;
    // Literal text (never read as a key name, never as an option), then Enter, in one tmux call.
    const auto pane = exact_pane(session_name);
    // The lone ";" argument is tmux's own command separator, so it stays a separate word and no
    // shell is involved.
    auto keys = tmux({"send-keys", "-t", pane, "-l", "--", text, ";", "send-keys", "-t", pane, "Enter"});
    auto r = co_await core::run_capture(ex, std::move(keys));
    if (!r) co_return std::unexpected(std::move(r.error()).context("spawning tmux send-keys"));
    if (!r->status.success()) co_return core::failf("tmux send-keys failed: exit {}", optional_code(r->status));
    co_return core::Result<void>{};
}

// Gives three answers: true, false, or nothing when tmux could not be run or ended without an exit
// code. Callers must not read nothing as "gone"; the pane watcher keeps going on it.
asio::awaitable<std::optional<bool>> TmuxBackend::has_session(std::string session_name) {
    auto ex = co_await asio::this_coro::executor;
    const auto target = exact_session(session_name);
    auto probe = tmux({"has-session", "-t", target});
    auto r = co_await core::run_capture(ex, std::move(probe));
    if (!r || !r->status.code()) co_return std::nullopt;
    co_return r->status.success();
}

// Starts the tool in a detached session in steps: check the words, reset the log and exit status
// files, write a private launch script, then let tmux run it. The returned record names the
// session, the log that the pane's output is piped to, and the file that receives the tool's exit
// status once it ends.
asio::awaitable<core::Result<TmuxSpawn>> TmuxBackend::spawn(std::string session_id, core::Command cmd,
                                                            std::map<std::string, std::string> env,
                                                            std::filesystem::path workspace,
                                                            std::filesystem::path session_dir) {
    VCO_TRY_VOID(tmux_backend::validate_name_component(session_id));
    TmuxSpawn spawned{std::string(kTmuxSessionPrefix) + session_id, session_dir / kPaneLogName,
                      session_dir / kExitCodeName};
    // The tool's words, checked before anything is written.
    VCO_TRY(auto exec_line, tmux_backend::command_to_shell_string(cmd, {}));
    // The environment travels as export lines in the script, which only this user can read. On a
    // command line the values would be visible in process listings.
    std::string exports;
    for (const auto& [name, value] : env) {
        VCO_TRY_VOID(check_env_name(name));
        exports += fmt::format("export {}={}\n", name, shell_quote(value));
    }

    const auto launch_path = session_dir / kPaneLaunchName;
    auto prepared = co_await core::run_blocking([&]() -> core::Result<void> {
        if (auto made = core::create_dirs(session_dir); !made)
            return std::unexpected(
                std::move(made.error()).context(fmt::format("creating tmux log dir {}", session_dir.string())));
        std::error_code ec;
        {
            // The log is created empty before tmux runs, with access for this user only. The pipe
            // then appends to it, and output of an earlier run in the same folder is dropped.
            const int fd = ::open(spawned.pane_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) return std::unexpected(core::Error::from_errno(errno));
            ::close(fd);
        }
        // A status left by an earlier run would otherwise look like the result of this one.
        std::filesystem::remove(spawned.exit_code_path, ec);
        return {};
    });
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // These paths become shell text or tmux arguments further down, so they are checked before the
    // script is written.
    if (!core::is_valid_utf8(workspace.native())) co_return core::fail("workspace path is not valid UTF-8");
    if (!core::is_valid_utf8(spawned.exit_code_path.native())) co_return core::fail("exit_code path is not valid UTF-8");
    if (!core::is_valid_utf8(spawned.pane_log.native())) co_return core::fail("pane_log path is not valid UTF-8");
    if (!core::is_valid_utf8(launch_path.native())) co_return core::fail("launch path is not valid UTF-8");

    // The script removes itself first: the shell keeps reading it from its open descriptor.
    const std::string script = "rm -f -- \"$0\"\n" + exports + "exec " + exec_line + "\n";
    auto written = co_await core::run_blocking([&] { return write_private(launch_path, script); });
    if (!written) co_return std::unexpected(std::move(written.error()).context("writing the pane's launch script"));

    // The pane runs /bin/sh whatever the user's tmux shell is; the tool runs in a child shell, so
    // its status is written however it ends, and then the pane's shell ends, which ends the session.
    const std::string wrapper = "/bin/sh " + shell_quote(launch_path.native()) + "; printf '%s' \"$?\" > " +
                                shell_quote(spawned.exit_code_path.native());
    // tmux hands this string to a shell, hence the quoted path. Appending keeps what is already in
    // the log.
    const std::string pipe = "cat >> " + shell_quote(spawned.pane_log.native());
    // One tmux call: the pipe is in place before the server reads the pane's first output, and a
    // tool that ends at once still leaves a session that was created.
    auto ex = co_await asio::this_coro::executor;
    // The outer shell runs the wrapper, which waits for the script's shell. That shell ends in
    // exec and becomes the tool, so "$?" in the wrapper is the tool's own status.
    auto create = tmux({"new-session", "-d", "-s", spawned.session_name, "-c", workspace.native(), "/bin/sh", "-c",
                        wrapper, ";", "pipe-pane", "-o", pipe});
    auto r = co_await core::run_capture(ex, std::move(create));
    if (!r) {
        // The script normally deletes itself when it runs. Here tmux was never started, so the
        // file with its exported values is removed by hand.
        co_await core::run_blocking([&] {
            std::error_code ec;
            std::filesystem::remove(launch_path, ec);
        });
        co_return std::unexpected(std::move(r.error()).context("spawning tmux new-session"));
    }
    if (!r->status.success()) {
        const auto err = std::string(core::trim_ascii(r->err));
        // A session of that name that was there before is not ours to end.
        const bool duplicate = err.find("duplicate session") != std::string::npos;
        // The call chains two tmux commands, so it can fail after the session was created, for
        // instance at the pipe. Such a session has to be ended, or the tool would run on without a
        // log.
        if (!duplicate) (void)co_await stop(spawned.session_name);
        co_await core::run_blocking([&] {
            std::error_code ec;
            std::filesystem::remove(launch_path, ec);
        });
        // The message takes tmux's own words when there are some, as in "exit Some(1): duplicate
        // session: ...".
        co_return core::failf("tmux new-session failed: exit {}{}", optional_code(r->status),
                              err.empty() ? std::string() : ": " + err);
    }
    co_return spawned;
}

}  // namespace velmora::tmux
