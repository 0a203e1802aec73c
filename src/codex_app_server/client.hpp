#pragma once
// The JSON-RPC 2.0 client of the long-lived `codex app-server` child: newline-delimited JSON over its
// standard input and output, one child for the whole process, started on first use and again after it
// died. Follow-up turns into Codex threads go through it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/async_channel.hpp"
#include "core/async_sync.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/version.hpp"
#include "model/events.hpp"
#include "model/thread_records.hpp"

namespace velmora::codex_app_server {

inline constexpr std::string_view kClientName = "velmora";
inline constexpr std::string_view kClientVersion = core::kVersion;
inline constexpr std::chrono::seconds kCallLimit{20};
inline constexpr std::size_t kInboundCapacity = 64;
// The most one line of the server holds before it is cut. Larger than a session's: the answer to
// "thread/resume" carries the thread's turns, megabytes for a long thread.
inline constexpr std::size_t kLineCap = 16 * 1024 * 1024;
// The code of the error answer given to server requests that nobody takes.
inline constexpr int32_t kNoConsumerCode = -32000;

// The answer to one request: the response's `result`, or its error message.
using RpcOutcome = std::expected<nlohmann::json, std::string>;

// A message the server sent on its own: a request (with id) or a notification.
struct InboundRpc {
    std::optional<uint64_t> id;
    std::string method;
    nlohmann::json params;

    bool is_request() const { return id.has_value(); }
};

// What one received line is.
struct LineClass {
    struct Response {
        uint64_t id = 0;
        RpcOutcome outcome;
    };
    struct Request {
        uint64_t id = 0;
        std::string method;
        nlohmann::json params;
    };
    struct Notification {
        std::string method;
        nlohmann::json params;
    };
    struct Other {};

    std::variant<Response, Request, Notification, Other> value;
};

// An id counts only as a non-negative integer, a method only as a text. Id and method: a request; id alone:
// a response (an "error" member of any value makes it an error); method alone: a notification.
LineClass classify_line(std::string_view line);

// Session events for a server notification, stamped with `session_id` and now; nullopt for a method
// that has no mapping.
std::optional<std::vector<model::SessionEvent>> translate_codex_notification(std::string_view session_id,
                                                                             std::string_view method,
                                                                             const nlohmann::json& params);

// How the child is started and how long a call waits for its answer.
struct SpawnOptions {
    // `codex app-server`, found on PATH; the client pipes standard input and output itself.
    core::Command command = default_command();
    std::chrono::milliseconds call_limit = kCallLimit;
    // A longer line reaches the client in pieces of this size (none of them a message).
    std::size_t line_cap = kLineCap;

    static core::Command default_command();
};

// The kind of a failed request's error: how far it got.
enum class CallFailure {
    not_sent,   // the request never reached the server's input
    refused,    // the server answered with an error
    no_answer,  // written, but no answer came (time limit, server gone)
};
constexpr std::string_view error_domain(CallFailure) { return "codex_call"; }

class CodexAppServerClient : public std::enable_shared_from_this<CodexAppServerClient> {
public:
    using Ptr = std::shared_ptr<CodexAppServerClient>;

    // Starts the child and completes the "initialize" handshake within `opts.call_limit` (or `handshake_limit`
    // when shorter). A failed handshake kills the child it started.
    static boost::asio::awaitable<core::Result<Ptr>> spawn(SpawnOptions opts = {});
    static boost::asio::awaitable<core::Result<Ptr>> spawn(SpawnOptions opts, std::chrono::milliseconds handshake_limit);

    // Kills and reaps the child, unless it is already gone.
    ~CodexAppServerClient();
    CodexAppServerClient(const CodexAppServerClient&) = delete;
    CodexAppServerClient& operator=(const CodexAppServerClient&) = delete;

    // The response's `result`, or "codex rpc {method} error: {message}", "codex rpc {method} timed out
    // after 20s", "codex app-server not running", "failed to write to codex stdin: {error}".
    boost::asio::awaitable<core::Result<nlohmann::json>> call(std::string method, nlohmann::json params);
    // The same with its own time limit for the answer; a failure's kind is a CallFailure. `write_within`
    // bounds getting the line written (never beyond the call limit).
    boost::asio::awaitable<core::Result<nlohmann::json>> request(
        std::string method, nlohmann::json params, std::chrono::milliseconds limit,
        std::optional<std::chrono::milliseconds> write_within = std::nullopt);

    // Answers a request of the server. Errors: "respond write: {error}", "respond_error write: {error}".
    boost::asio::awaitable<core::Result<void>> respond(uint64_t id, nlohmann::json result);
    boost::asio::awaitable<core::Result<void>> respond_error(uint64_t id, int32_t code, std::string message);

    // False for good once the server's output has ended.
    bool is_alive() const;
    // Sees what the server sends from now on; closed when the server's output ends. While nobody listens,
    // server requests are answered with an error and notifications dropped.
    core::BroadcastReceiver<InboundRpc> subscribe_inbound();

    std::chrono::milliseconds call_limit() const { return call_limit_; }
    // The child's process id while it runs (for logs and diagnostics).
    std::optional<pid_t> pid() const;
    // Requests still waiting for an answer.
    std::size_t pending_requests() const;

private:
    struct PendingAnswer {
        RpcOutcome outcome;
        bool server_exited = false;
    };

    CodexAppServerClient(core::Child child, core::Child::Stream in, std::chrono::milliseconds call_limit);

    static boost::asio::awaitable<void> read_loop(std::weak_ptr<CodexAppServerClient> weak, core::Child::Stream out,
                                                  std::size_t line_cap);
    boost::asio::awaitable<void> handle_line(std::string line);
    void on_output_end();
    // Writes one line under the stdin lock; a write that cannot finish in time tears the stream, so the
    // child is then stopped.
    boost::asio::awaitable<core::Result<void>> write_line(std::string line, std::chrono::milliseconds limit);
    void kill_child();

    std::chrono::milliseconds call_limit_;
    core::Broadcast<InboundRpc> inbound_{kInboundCapacity};

    mutable std::mutex child_mu_;
    std::optional<core::Child> child_;

    core::Mutexed<std::optional<core::Child::Stream>> stdin_;

    // The dead flag lives with the pending map, so that no request is added after the last answers went out.
    mutable std::mutex pending_mu_;
    std::map<uint64_t, core::Sender<PendingAnswer>> pending_;
    bool dead_ = false;
    uint64_t next_id_ = 1;
};

// The slot that holds the one client; its lock is held across start-up and handshake, so concurrent callers
// wait for one server instead of starting several.
class ClientSlot {
public:
    explicit ClientSlot(SpawnOptions opts = {});

    // The live client, or a new one started in its place. With a deadline, waiting for the lock and the
    // handshake end there ("codex app-server start did not finish in time").
    boost::asio::awaitable<core::Result<CodexAppServerClient::Ptr>> get_or_spawn(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // The slot of the process, spawning `codex app-server` from PATH.
    static std::shared_ptr<ClientSlot> process();

private:
    SpawnOptions opts_;
    core::Mutexed<CodexAppServerClient::Ptr> client_;
};

// Through the process slot.
boost::asio::awaitable<core::Result<CodexAppServerClient::Ptr>> get_or_spawn();

// The kind of a failed turn's error: whether the server can have the turn all the same decides whether it may
// be sent another way.
enum class TurnFate {
    not_sent,     // "turn/start" never reached the server
    timed_out,    // the time to submit passed before "turn/start" was written
    refused,      // the server answered "turn/start" with an error
    unconfirmed,  // "turn/start" was written but not answered: the server may run the turn
};
constexpr std::string_view error_domain(TurnFate) { return "codex_turn"; }

// "thread/resume" (its outcome ignored), then "turn/start" with the input; a failure's kind is a TurnFate.
// `submit_within` bounds everything before "turn/start" is written; once written, its answer is awaited for
// the client's call limit.
boost::asio::awaitable<core::Result<void>> send_user_turn(
    ClientSlot& slot, std::string thread_id, std::optional<std::filesystem::path> cwd,
    std::vector<model::TurnInputItem> input, std::optional<std::chrono::milliseconds> submit_within = std::nullopt);
boost::asio::awaitable<core::Result<void>> send_user_turn(
    std::string thread_id, std::optional<std::filesystem::path> cwd, std::vector<model::TurnInputItem> input,
    std::optional<std::chrono::milliseconds> submit_within = std::nullopt);

// The "turn/start" input array in the server's own item form.
nlohmann::json turn_input_json(const std::vector<model::TurnInputItem>& input);

}  // namespace velmora::codex_app_server
