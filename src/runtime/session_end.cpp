// The outcome of a session's end, the same rule for a piped session and a pane.
#include "runtime/session_end.hpp"

#include "model/event_rules.hpp"

namespace velmora::runtime {

using model::SessionState;
using Way = ToolEnd::Way;

ToolEnd ToolEnd::piped(const core::Result<core::ExitStatus>& status, bool stop_asked) {
    ToolEnd end{.stop_asked = stop_asked};
    if (!status) {
        end.way = Way::wait_failed;
        end.error = status.error().full();
    } else if (auto code = status->code()) {
        end.way = Way::exited;
        end.code = static_cast<int32_t>(*code);
    } else {
        end.way = status->signal() ? Way::signaled : Way::uncollected;
    }
    return end;
}

ToolEnd ToolEnd::pane(std::optional<int32_t> code, bool stop_asked, bool stalled) {
    return {.way = code ? Way::exited : Way::gone, .code = code.value_or(0), .stop_asked = stop_asked, .stalled = stalled};
}

SessionOutcome outcome_of(const std::string& session_id, const ToolEnd& end) {
    SessionOutcome outcome;
    if (end.way == Way::exited) outcome.exit_code = end.code;
    if (end.way == Way::wait_failed) {
        outcome.terminal = model::wait_failed_event(session_id, end.error);
    } else if (end.stop_asked && (end.way == Way::signaled || end.way == Way::gone)) {
        // The program's own SIGTERM when it quits, or the stop's: the tool was stopped, whether its end or the
        // stop was seen first (a busy machine runs both at once).
        outcome.state = SessionState::Stopped;
        outcome.terminal = model::stopped_event(session_id);
    } else if (end.stalled) {
        outcome.terminal = model::tmux_exit_event(session_id, outcome.exit_code, true);
    } else if (end.way == Way::gone) {
        outcome.state = SessionState::Completed;
        outcome.terminal = model::tmux_exit_event(session_id, std::nullopt, false);
    } else {
        outcome.terminal = model::piped_exit_event(session_id, outcome.exit_code);
        outcome.state = outcome.exit_code == 0 ? SessionState::Completed : SessionState::Failed;
    }
    return outcome;
}

}  // namespace velmora::runtime
