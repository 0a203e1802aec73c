#pragma once
// How a session ends, piped or in a pane: what its runner learned of the tool's end, the one rule that makes
// the outcome of it, the steps after, and what a pipeline needs of the one that runs its session.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapters/adapter.hpp"
#include "core/process.hpp"
#include "model/events.hpp"
#include "model/session_handle.hpp"

namespace velmora::runtime {

// How a session ended: its final state, its exit code (none after a stop) and its terminal event.
struct SessionOutcome {
    model::SessionState state = model::SessionState::Failed;
    std::optional<int32_t> exit_code;
    model::SessionEvent terminal;
};

// What the runner of a session knows, at its end, of how the tool ended.
struct ToolEnd {
    enum class Way {
        exited,       // with `code`
        signaled,     // a signal ended the process (a piped one's wait says so; a forced stop)
        uncollected,  // a piped process's status could not be collected
        gone,         // the pane ended without the tool's status file: ended from outside, or by us
        wait_failed,  // waiting for a piped process failed; `error` says why
    };
    Way way = Way::uncollected;
    int32_t code = 0;
    std::string error;
    // The stop was asked before the end was seen.
    bool stop_asked = false;
    // The pane showed no new output for its limit, and was ended.
    bool stalled = false;

    // A piped process's end from its wait.
    static ToolEnd piped(const core::Result<core::ExitStatus>& status, bool stop_asked);
    // A pane's end from its status file's code.
    static ToolEnd pane(std::optional<int32_t> code, bool stop_asked, bool stalled);
};

// The outcome of a tool's end. A stop decides only an end that is no exit: a tool that a signal ended, or whose
// pane went, once the stop was asked was stopped, while one that exited by itself (its status written before
// the stop came) ends as it did. Otherwise a stalled pane failed, an exit code decides (0 completed), a pane
// gone without a status completed with no code, and a process ended by a signal nobody asked for (or whose
// status is lost) failed.
SessionOutcome outcome_of(const std::string& session_id, const ToolEnd& end);

// The steps after the terminal event. A pane session runs neither.
struct EndSteps {
    bool post_session = false;  // tests, commit, pull request of a completed session
    bool memory = false;        // the memory end step (skill learning, or the last action only)
};

// What a pipeline needs of the one that runs its session.
class PipelineOwner {
public:
    virtual ~PipelineOwner() = default;
    // A partial event of the session's output as a full event; a request is registered before its
    // event exists.
    virtual model::SessionEvent partial_to_event(const std::string& session_id, adapters::SessionEventPartial p) = 0;
    // The child's leader has been waited for: its process group may name another one from now on.
    virtual void child_waited(const std::string& session_id) = 0;
    // The record, the terminal event and the end steps, once the output has closed.
    virtual boost::asio::awaitable<void> finish(model::SessionHandlePtr handle, SessionOutcome outcome,
                                                EndSteps steps) = 0;
};

}  // namespace velmora::runtime
