#pragma once
// The hook gate: an HTTP server on 127.0.0.1 that answers Claude Code's hook calls. Every request
// must carry the shared secret; pre-tool-use calls get allow, deny or ask, the other two routes an
// empty 200 after their audit has been started.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "hooks/claude_hooks.hpp"
#include "hooks/records.hpp"
#include "model/session_handle.hpp"
#include "runtime/judge.hpp"

namespace velmora::cloud {
class ApiClient;
}
namespace velmora::workbench {
class WorkbenchRegistry;
}

namespace velmora::hooks {

inline constexpr size_t kBodyLimit = 2 * 1024 * 1024;

struct HookServerState {
    boost::asio::any_io_executor ex;  // where the detached audits and notices run
    model::AppHandlePtr app;  // null: no bridge events
    SharedSecret secret;      // null or empty: every request is refused
    std::shared_ptr<cloud::ApiClient> api;  // null: no audits or notices
    std::shared_ptr<workbench::WorkbenchRegistry> workbench;
    runtime::JudgeRunOptions judge;
};

// VELMORA_HOOK_PORT as a decimal u16 ("+" allowed, nothing else), else 47821.
uint16_t resolve_port();
std::optional<uint16_t> parse_port(std::string_view text);
bool constant_time_eq(std::string_view a, std::string_view b);

// The command of a tool input: its "command" string, else empty.
std::string extract_command_string(const nlohmann::json& tool_input);

boost::asio::awaitable<PreToolUseResponse> handle_pre_tool_use(std::shared_ptr<const HookServerState> state,
                                                               std::string body);
void handle_user_prompt_submit(const std::shared_ptr<const HookServerState>& state, UserPromptSubmitPayload p);
void handle_post_tool_use(const std::shared_ptr<const HookServerState>& state, PostToolUsePayload p);

class HookServer {
public:
    // Binds 127.0.0.1:port (0: any free port).
    static core::Result<std::shared_ptr<HookServer>> bind(boost::asio::any_io_executor ex, HookServerState state,
                                                          uint16_t port);
    ~HookServer();
    uint16_t port() const;
    // Accepts until stopped or the listener fails.
    boost::asio::awaitable<core::Result<void>> serve();
    void stop();

    struct Impl;

private:
    explicit HookServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The gate's long-lived task: binds the port of resolve_port and serves; logs and ends on failure.
boost::asio::awaitable<void> run(HookServerState state);

}  // namespace velmora::hooks
