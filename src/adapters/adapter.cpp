#include "adapters/adapter.hpp"

#include "adapters/claude.hpp"
#include "adapters/codex.hpp"
#include "adapters/copilot.hpp"
#include "adapters/cursor.hpp"
#include "adapters/gemini.hpp"
#include "adapters/opencode.hpp"
#include "adapters/shell_kimi.hpp"
#include "adapters/stdin_tools.hpp"
#include "model/thread_hints.hpp"

namespace velmora::adapters {

AdapterDetection AdapterDetection::unavailable(std::string reason) {
    AdapterDetection d;
    d.error = std::move(reason);
    return d;
}

AdapterDetection AdapterDetection::found(std::string path) {
    AdapterDetection d;
    d.available = true;
    d.binary_path = std::move(path);
    return d;
}

std::string with_line_feed(std::string_view text) {
    std::string out(text);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    return out;
}

std::vector<SessionEventPartial> RuntimeAdapter::parse_line(uint8_t stream, std::string_view line) const {
    return model::default_parse_line(stream, line);
}

std::string RuntimeAdapter::encode_input(std::string_view text) const { return with_line_feed(text); }

std::string RuntimeAdapter::encode_approval_response(std::string_view, std::string_view option_id) const {
    return with_line_feed(option_id);
}

boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> RuntimeAdapter::list_threads(
    std::optional<std::string>) const {
    co_return std::vector<model::ThreadInfo>{};
}

boost::asio::awaitable<core::Result<std::vector<model::ThreadItem>>> RuntimeAdapter::read_thread(
    std::string, std::optional<std::string>) const {
    co_return std::vector<model::ThreadItem>{};
}

boost::asio::awaitable<core::Result<void>> RuntimeAdapter::send_turn(std::string, std::optional<std::string>,
                                                                     std::vector<model::TurnInputItem>) const {
    co_return core::fail("adapter does not support sending into an external thread");
}

// Every call is a full re-read: the identity and offset are not used.
boost::asio::awaitable<core::Result<model::ThreadDelta>> RuntimeAdapter::read_thread_delta(
    std::string thread_id, std::optional<std::string> cwd, std::optional<model::ThreadIdentity>, uint64_t) const {
    auto items = co_await read_thread(thread_id, std::move(cwd));
    if (!items) co_return std::unexpected(std::move(items.error()));
    model::ThreadDelta d;
    d.thread_id = std::move(thread_id);
    d.identity = model::ThreadIdentity::fallback();
    d.items = model::envelop_all(std::move(*items));
    d.reset = true;
    co_return d;
}

boost::asio::awaitable<core::Result<model::ThreadStatus>> RuntimeAdapter::classify_thread(
    std::string thread_id, std::optional<std::string> cwd) const {
    auto items = co_await read_thread(std::move(thread_id), std::move(cwd));
    if (!items) co_return std::unexpected(std::move(items.error()));
    co_return model::infer_status_from_items(*items);
}

const std::vector<BuiltinKind>& builtin_kinds() {
    static const std::vector<BuiltinKind> kinds = {
        {"shell", "Shell", {"stream", "stdin"}, false, false},
        {"claude", "Claude Code", {"stream", "stdin", "interactive", "tool_use", "app_server"}, true, true},
        {"codex", "OpenAI Codex", {"stream", "stdin", "interactive", "history", "app_server"}, true, true},
        {"gemini", "Gemini CLI", {"stream", "stdin", "interactive", "vision", "history"}, false, true},
        {"openclaw", "OpenClaw", {"stream", "stdin", "interactive"}, false, true},
        {"copilot", "GitHub Copilot", {"stream", "stdin", "history"}, false, true},
        {"cursor", "Cursor Agent", {"stream", "stdin", "interactive", "tool_use", "history", "app_server"}, true, true},
        {"opencode", "OpenCode", {"stream", "stdin", "interactive", "tool_use", "history", "app_server"}, true, true},
        {"hermes", "Hermes ACP", {"stream", "stdin", "interactive"}, false, true},
        {"kimi", "Kimi ACP", {"stream", "stdin", "interactive"}, false, true},
    };
    return kinds;
}

const BuiltinKind* find_builtin(std::string_view kind) {
    for (const auto& k : builtin_kinds())
        if (k.kind == kind) return &k;
    return nullptr;
}

std::vector<AdapterPtr> make_builtin_adapters() {
    std::vector<AdapterPtr> out;
    for (const auto& k : builtin_kinds()) {
        if (k.kind == "shell")
            out.push_back(std::make_shared<ShellAdapter>());
        else if (k.kind == "kimi")
            out.push_back(std::make_shared<KimiAdapter>());
        else if (k.kind == "hermes")
            out.push_back(std::make_shared<HermesAdapter>());
        else if (k.kind == "openclaw")
            out.push_back(std::make_shared<OpenClawAdapter>());
        else if (k.kind == "copilot")
            out.push_back(std::make_shared<CopilotAdapter>());
        else if (k.kind == "opencode")
            out.push_back(std::make_shared<OpencodeAdapter>());
        else if (k.kind == "claude")
            out.push_back(std::make_shared<ClaudeAdapter>());
        else if (k.kind == "codex")
            out.push_back(std::make_shared<CodexAdapter>());
        else if (k.kind == "cursor")
            out.push_back(std::make_shared<CursorAdapter>());
        else if (k.kind == "gemini")
            out.push_back(std::make_shared<GeminiAdapter>());
        else
            out.push_back(std::make_shared<StdinToolAdapter>(k.kind));
    }
    return out;
}

CommandSpec build_stdin_command(std::string_view tool, const SessionContext& ctx) {
    auto bin = ctx.env.find(std::string(kRuntimeBinEnv));
    CommandSpec cmd(bin != ctx.env.end() ? bin->second : std::string(tool));
    cmd.args(ctx.extra_args);
    cmd.cwd(ctx.cwd);
    cmd.stdin_mode(core::Stdio::pipe).stdout_mode(core::Stdio::pipe).stderr_mode(core::Stdio::pipe);
    for (const auto& [k, v] : ctx.env)
        if (k != kRuntimeBinEnv) cmd.env(k, v);
    return cmd;
}

}  // namespace velmora::adapters
