#pragma once
// The control channel's frames: the command frame the service sends, the acknowledgement sent back, the
// typed action a command becomes, and the dispatch that checks a frame and turns its outcome into an
// acknowledgement.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/async_channel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "model/thread_records.hpp"

namespace velmora::daemon {

// One command frame: an object, or an array of the values in this order.
struct DaemonCommandFrame {
    std::optional<std::string> id;
    std::string type;
    std::optional<std::string> session_id;
    std::optional<std::string> text;
    std::optional<std::string> reason;
    std::optional<std::string> runtime_id;
    std::optional<std::string> runtime_kind;
    std::optional<std::string> workspace_path;
    std::optional<std::string> prompt;
    std::optional<std::string> project_id;
    std::optional<std::string> issue_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> task_id;
    std::optional<std::vector<std::string>> args;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::string> thread_id;
    std::optional<std::vector<model::TurnInputItem>> input;
    std::optional<uint64_t> tail_limit;
    std::optional<uint64_t> before_index;
    std::optional<std::string> identity_fingerprint;
    std::optional<uint64_t> from_offset;
    std::optional<std::string> request_id;
    std::optional<std::string> option_id;
    std::optional<std::string> value;
};

core::Result<DaemonCommandFrame> read_frame(std::string_view text);

struct AckFrame {
    std::string id;
    bool ok = false;
    std::optional<std::string> error;
    std::optional<nlohmann::json> data;

    static AckFrame ok_ack(std::string id) { return {std::move(id), true, std::nullopt, std::nullopt}; }
    static AckFrame ok_with_data(std::string id, nlohmann::json data) {
        return {std::move(id), true, std::nullopt, std::move(data)};
    }
    static AckFrame err(std::string id, std::string error) {
        return {std::move(id), false, std::move(error), std::nullopt};
    }

    // {"id","type":"ack","ok"[,"error"][,"data"]}; data objects with sorted keys.
    std::string to_text() const;
    bool operator==(const AckFrame&) const = default;
};

struct Pong {
    std::string at;
};
// The writer's own signals, on the same queue so that it waits on one inbox only: the keep-alive tick, the
// run's cancellation (close the socket) and the reader's end (stop without closing).
struct KeepAliveTick {};
struct CloseRequested {};
struct ReaderEnded {};
// One item of a connection's outbound queue.
using Outbound = std::variant<AckFrame, Pong, KeepAliveTick, CloseRequested, ReaderEnded>;

// The texts the writer sends besides acknowledgements.
std::string ping_text(std::string_view at);
std::string pong_text(std::string_view at);

// The typed remote actions.
namespace action {
struct SendInput {
    std::string session_id, text;
};
struct StopSession {
    std::string session_id;
};
struct ClaimSession {
    std::string session_id, reason;
};
struct ReleaseSession {
    std::string session_id;
};
struct RescanRuntimes {};
struct ForgetRuntime {
    std::string runtime_id;
};
struct TaskAvailable {};
struct StartSessionNow {
    std::string runtime_kind, workspace_path, prompt;
    std::optional<std::string> project_id, issue_id, agent_id, task_id;
    std::optional<std::vector<std::string>> args;
    std::optional<std::map<std::string, std::string>> env;
};
struct ListThreads {
    std::string runtime_kind;
    std::optional<std::string> workspace_path;
};
struct ReadThread {
    std::string runtime_kind, thread_id;
    std::optional<std::string> workspace_path;
    std::optional<uint64_t> tail_limit, before_index;
};
struct SendTurn {
    std::string runtime_kind, thread_id;
    std::vector<model::TurnInputItem> input;
    std::optional<std::string> workspace_path;
};
struct SupportsAppServer {
    std::string runtime_kind;
};
struct ReadThreadDelta {
    std::string runtime_kind, thread_id;
    std::optional<std::string> workspace_path, identity_fingerprint;
    uint64_t from_offset = 0;
};
struct ResolveApproval {
    std::string session_id, request_id, option_id;
};
struct ResolveElicitation {
    std::string session_id, request_id, value;
};
}  // namespace action

using SessionAction =
    std::variant<action::SendInput, action::StopSession, action::ClaimSession, action::ReleaseSession,
                 action::RescanRuntimes, action::ForgetRuntime, action::TaskAvailable, action::StartSessionNow,
                 action::ListThreads, action::ReadThread, action::SendTurn, action::SupportsAppServer,
                 action::ReadThreadDelta, action::ResolveApproval, action::ResolveElicitation>;

// Carries an action out: a JSON value, or an error whose outermost line names the action.
class ActionRunner {
public:
    virtual ~ActionRunner() = default;
    virtual boost::asio::awaitable<core::Result<nlohmann::json>> run(SessionAction action) = 0;
};

// The id, or the "missing_id" acknowledgement.
std::variant<std::string, AckFrame> require_id(const DaemonCommandFrame& frame);

// Checks the frame, answers what needs no work, has the runner carry out the rest. Nothing to send for
// "ping" (a pong is queued) and "task_available".
boost::asio::awaitable<std::optional<AckFrame>> dispatch_command(DaemonCommandFrame frame, ActionRunner& runner,
                                                                 core::Sender<Outbound> out);

}  // namespace velmora::daemon

VELMORA_DECLARE_READERS(velmora::daemon, DaemonCommandFrame)
