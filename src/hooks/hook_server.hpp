#pragma once
// The hook gate: an HTTP server on a Unix socket in the user's 0700 agent-hooks folder that answers
// Claude Code's hook calls. Every request must carry the shared secret; pre-tool-use calls get
// allow, deny or ask, the other two events an empty 200 after their audit has been started.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async_semaphore.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "hooks/claude_hooks.hpp"
#include "hooks/decide.hpp"
#include "hooks/policy_cache.hpp"
#include "hooks/records.hpp"
#include "model/session_handle.hpp"
#include "runtime/judge.hpp"

namespace velmora::cloud {
class ApiClient;
}
namespace velmora::policy {
class WorkbenchRegistry;
}

namespace velmora::hooks {

inline constexpr size_t kBodyLimit = 2 * 1024 * 1024;
// A pre-tool-use call is answered within this, safely inside the script's 30 s: past it the judge's
// time-out deny, never a dropped decision.
inline constexpr std::chrono::seconds kGateJudgeLimit{25};
// Claude Code's own limit on parallel tool calls is far below; more only queue up for a slot.
inline constexpr size_t kMaxJudgeRuns = 4;

// Problems the user must see: each cause shown once as a desktop notification, every time a warn line.
class Alerts {
public:
    using Show = std::function<void(const std::string& text)>;
    explicit Alerts(Show show) : show_(std::move(show)) {}
    void raise(const std::string& cause, const std::string& text);

private:
    Show show_;
    std::mutex mu_;
    std::set<std::string> shown_;
};

struct HookServerState {
    boost::asio::any_io_executor ex;  // where the detached audits and notices run
    model::AppHandlePtr app;  // null: no bridge events
    SharedSecret secret;      // null or empty: every request is refused
    std::shared_ptr<cloud::ApiClient> api;  // null: no audits or notices
    std::shared_ptr<policy::WorkbenchRegistry> workbench;
    runtime::JudgeRunOptions judge{kGateJudgeLimit};
    std::shared_ptr<Alerts> alerts;          // null: warn lines only
    size_t judge_runs = kMaxJudgeRuns;  // at once; more wait for a slot
    std::shared_ptr<core::Semaphore> judge_slots;  // null: bind makes one
    std::shared_ptr<PolicyCache> policies;    // null: bind makes one
};

// The connection limits: a header must arrive within header_time, a body within body_time;
// past max_connections the gate accepts no more until one ends.
struct GateLimits {
    std::chrono::milliseconds header_time{10'000};
    std::chrono::milliseconds body_time{30'000};
    std::chrono::milliseconds write_time{10'000};
    size_t max_connections = 128;
};

// Which handler answers a request. `by_body`: the script's one path, where the payload's own event
// picks the handler.
enum class HookRoute { user_prompt, pre_tool_use, post_tool_use, by_body };
// The route of a request's path; none for a path the gate does not serve.
std::optional<HookRoute> path_route(std::string_view target);
// The payload's own top-level "hook_event_name" when it names one of the three events (a key of the
// outer object, the first of a repeated key, never one inside a tool's input), else the path's route.
HookRoute route(HookRoute path, const core::Result<core::json::Value>& body);

bool constant_time_eq(std::string_view a, std::string_view b);

// `payload`: the body as read, or why it could not be (answered with a deny).
boost::asio::awaitable<PreToolUseResponse> handle_pre_tool_use(std::shared_ptr<const HookServerState> state,
                                                               core::Result<PreToolUsePayload> payload);
void handle_user_prompt_submit(const std::shared_ptr<const HookServerState>& state, UserPromptSubmitPayload p);
void handle_post_tool_use(const std::shared_ptr<const HookServerState>& state, PostToolUsePayload p);

class HookServer {
public:
    // Listens on a Unix socket at `socket`, in a folder that must be the user's own and closed to
    // others (mode 0700, created so when missing). A stale socket file is replaced; one that a live
    // gate answers on is not.
    static core::Result<std::shared_ptr<HookServer>> bind(boost::asio::any_io_executor ex, HookServerState state,
                                                          const std::filesystem::path& socket,
                                                          GateLimits limits = {});
    ~HookServer();
    const std::filesystem::path& socket_path() const;
    // Accepts until stopped or the listener fails.
    boost::asio::awaitable<core::Result<void>> serve();
    void stop();

    struct Impl;

private:
    explicit HookServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The running gate as start-up holds it: the exit stops it, which closes it and removes its socket file.
// A stop before the gate is up stops it as soon as it is.
class GateHandle {
public:
    void set(std::shared_ptr<HookServer> server);
    void stop();

private:
    std::mutex mu_;
    std::shared_ptr<HookServer> server_;
    bool stopped_ = false;
};

// The gate's long-lived task: binds managed_socket_path and serves; on failure logs, raises an
// alert and ends. `handle`, when given, holds the gate while it serves.
boost::asio::awaitable<void> run(HookServerState state, std::shared_ptr<GateHandle> handle = nullptr);

}  // namespace velmora::hooks
