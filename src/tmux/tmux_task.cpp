/*
 * Answers y/n prompts from a pane's text, reads the exit status a pane wrote, and opens a terminal
 * attached to a session. The three functions share no state. decide_response is synchronous: it
 * looks for a prompt, finds the subject it asks about, then applies the deny list, the allow list
 * and the skip flag in that order. The other two are coroutines that wait on file and process
 * work.
 */
#include "tmux/tmux_task.hpp"

#include <charconv>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async_runtime.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "tmux/tmux_backend.hpp"

namespace velmora::tmux::tmux_task {

namespace asio = boost::asio;

namespace {

// A trailing star makes a prefix match, and blanks before the star are dropped: "git *" becomes
// the prefix "git", and a lone "*" matches every subject. Without a star the match is exact and
// case-sensitive.
bool pattern_matches(std::string_view pattern, std::string_view subject) {
    pattern = core::trim_ascii(pattern);
    if (!pattern.empty() && pattern.back() == '*') {
        auto prefix = core::trim_ascii(pattern.substr(0, pattern.size() - 1));
        return subject.starts_with(prefix);
    }
    return pattern == subject;
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view subject) {
    for (const auto& p : patterns)
        if (pattern_matches(p, subject)) return true;
    return false;
}

}  // namespace

std::optional<std::string> decide_response(std::string_view pane_text, const AgentToolSettings& agent) {
    std::string lower(pane_text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("[y/n]") == std::string::npos && lower.find("(y/n)") == std::string::npos &&
        lower.find("[y/n/") == std::string::npos)
        return std::nullopt;
    std::string_view subject;
    bool found = false;
    // The scan runs from the last line upwards, so the newest subject wins; `end` is one past the
    // current line.
    size_t end = pane_text.size();
    while (!found) {
        // At end 0 the index end - 1 would wrap and rfind would search the whole text again, so a
        // text starting with a newline would loop forever.
        size_t start = end == 0 ? std::string_view::npos : pane_text.rfind('\n', end - 1);
        size_t from = start == std::string_view::npos ? 0 : start + 1;
        auto line = pane_text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = core::trim_ascii(line);
        for (std::string_view prefix : {std::string_view("Tool:"), std::string_view("Command:")}) {
            if (line.starts_with(prefix)) {
                subject = core::trim_ascii(line.substr(prefix.size()));
                found = true;
                break;
            }
        }
        if (start == std::string_view::npos) break;
        end = start;
    }
    if (!subject.empty()) {
        // Deny comes first, so a subject on both lists gets "n".
        if (any_matches(agent.disallowed_tools, subject)) return "n";
        if (any_matches(agent.allowed_tools, subject)) return "y";
    }
    if (agent.dangerously_skip_permissions) return "y";
    return std::nullopt;
}

asio::awaitable<std::optional<int32_t>> read_exit_code(std::filesystem::path path) {
    auto text = co_await core::run_blocking([&path] { return core::read_file(path); });
    if (!text || !core::is_valid_utf8(*text)) co_return std::nullopt;
    auto t = core::trim_unicode(*text);
    // from_chars takes a minus but no plus, so the plus is removed here; "+-5" is refused because
    // it would otherwise read as -5.
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        if (!t.empty() && t.front() == '-') co_return std::nullopt;
    }
    int32_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // "12abc" fails on the unread rest, 2147483648 on the int32_t range.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) co_return std::nullopt;
    co_return v;
}

asio::awaitable<core::Result<void>> open_terminal_attach(std::string session_name) {
    if (!co_await TmuxBackend::is_available()) co_return core::fail("tmux not installed");
    const char* term = std::getenv("TERMINAL");
    std::string program = term && *term ? term : "x-terminal-emulator";
    core::Command cmd(program);
    // The "=" makes tmux match the exact session name instead of also accepting a prefix.
    const std::string target = "=" + session_name;
    cmd.args({"-e", "tmux", "attach", "-t", target});
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await core::run_capture(ex, std::move(cmd));
    if (!r) co_return std::unexpected(std::move(r.error()).context("terminal launch"));
    if (!r->status.success())
        co_return core::failf("{} exit {}", program,
                              r->status.code() ? fmt::format("Some({})", *r->status.code()) : std::string("None"));
    co_return core::Result<void>{};
}

}  // namespace velmora::tmux::tmux_task
