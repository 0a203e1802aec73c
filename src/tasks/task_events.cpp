/*
 * Turns a session event into JSON for two readers: the task pages and the cloud. One visitor maps
 * an event type to a page kind and a set of keys, and both public functions build on its result,
 * so the two readers get the same keys for the same event. The page event keeps the page kind
 * beside its payload, while the note leaves it out and stores the event's own type name in the
 * object. No state is kept between calls.
 */
#include "tasks/task_events.hpp"

#include <type_traits>

namespace velmora::tasks {

namespace {

using nlohmann::json;

// An unset value becomes JSON null instead of a missing key: a finished command without an exit
// code still carries "exit_code": null.
json opt(const std::optional<int32_t>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<uint64_t>& v) { return v ? json(*v) : json(nullptr); }

// The keys an event kind shares between its page event and its note; the page kind name, or nothing.
struct Shape {
    // A view is enough because shape_of fills it from string literals, which live as long as the
    // program; a name built at run time would dangle here.
    std::string_view page_kind;
    // No branch below may use the plain key "kind": task_note writes that key into this same
    // object and would replace the value. Hence names such as "change_kind" and "runtime_kind".
    json keys = json::object();
};

std::optional<Shape> shape_of(const model::SessionEvent& event) {
    // The branch is picked at compile time, since each event type has its own members and only the
    // matching branch has to compile for it. A new event type without a branch still builds and
    // lands in the final else, so it sends nothing until it is added here.
    return std::visit(
        [](const auto& e) -> std::optional<Shape> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, model::SessionStarted>)
                return Shape{"started", {{"adapter", e.adapter}, {"workspace", e.workspace}}};
            else if constexpr (std::is_same_v<E, model::Stdout>)
                return Shape{"log", {{"stream", "stdout"}, {"line", e.line}}};
            else if constexpr (std::is_same_v<E, model::Stderr>)
                return Shape{"log", {{"stream", "stderr"}, {"line", e.line}}};
            else if constexpr (std::is_same_v<E, model::WaitingForInput>)
                return Shape{"waiting-input", {{"hint", e.hint}}};
            else if constexpr (std::is_same_v<E, model::ToolCall>)
                return Shape{"tool-call", {{"tool", e.tool}, {"args", e.args_json}}};
            else if constexpr (std::is_same_v<E, model::FileChanged>)
                return Shape{"file-changed", {{"path", e.path}, {"change_kind", e.change_kind}}};
            else if constexpr (std::is_same_v<E, model::CommandRunning>)
                return Shape{"command-running", {{"command", e.command}}};
            else if constexpr (std::is_same_v<E, model::CommandFinished>)
                return Shape{"command-finished", {{"command", e.command}, {"exit_code", opt(e.exit_code)}}};
            else if constexpr (std::is_same_v<E, model::Completed>)
                return Shape{"completed", {{"exit_code", opt(e.exit_code)}}};
            else if constexpr (std::is_same_v<E, model::Failed>)
                return Shape{"failed", {{"message", e.message}}};
            else if constexpr (std::is_same_v<E, model::Stopped>)
                return Shape{"cancelled", {{"reason", e.reason}}};
            else if constexpr (std::is_same_v<E, model::TestResult>)
                return Shape{"test-result", {{"passed", e.passed}, {"command", e.command},
                                             {"duration_ms", e.duration_ms}, {"tail", e.tail}}};
            else if constexpr (std::is_same_v<E, model::TestFailed>)
                return Shape{"test-failed", {{"command", e.command}, {"error", e.error}}};
            else if constexpr (std::is_same_v<E, model::CommitCreated>)
                return Shape{"commit-created", {{"sha", e.sha}, {"message", e.message}}};
            else if constexpr (std::is_same_v<E, model::CommitFailed>)
                return Shape{"commit-failed", {{"error", e.error}}};
            else if constexpr (std::is_same_v<E, model::PrCreated>)
                return Shape{"pr-created", {{"url", e.url}, {"number", opt(e.number)}}};
            else if constexpr (std::is_same_v<E, model::PrFailed>)
                return Shape{"pr-failed", {{"error", e.error}}};
            else if constexpr (std::is_same_v<E, model::SessionResumed>)
                return Shape{"session-resumed", {{"parent_session_id", e.parent_session_id}}};
            else if constexpr (std::is_same_v<E, model::RetryScheduled>)
                return Shape{"retry-scheduled", {{"retry_count", e.retry_count}}};
            else if constexpr (std::is_same_v<E, model::ConcurrencyRejected>)
                return Shape{"concurrency-rejected", {{"runtime_kind", e.kind}, {"limit", e.limit}}};
            else
                return std::nullopt;
        },
        event.kinds());
}

}  // namespace

std::optional<TaskPageEvent> task_page_event(const model::SessionEvent& event) {
    auto s = shape_of(event);
    if (!s) return std::nullopt;
    // The page kind is copied into an owned string, while the keys are moved out because the shape
    // is not used again.
    return TaskPageEvent{std::string(s->page_kind), std::move(s->keys)};
}

std::optional<json> task_note(const model::SessionEvent& event) {
    // Output lines, input waits and the terminal kinds travel otherwise; session_started sends nothing.
    if (std::holds_alternative<model::SessionStarted>(event) || std::holds_alternative<model::Stdout>(event) ||
        std::holds_alternative<model::Stderr>(event) || std::holds_alternative<model::WaitingForInput>(event) ||
        event.is_terminal())
        return std::nullopt;
    auto s = shape_of(event);
    if (!s) return std::nullopt;
    // The type name and not the page kind goes in, so stdout's "log" or a stop's "cancelled" never
    // appears here.
    s->keys["kind"] = std::string(event.type_name());
    // The explicit move is needed: the keys are a member of a local, which a plain return would
    // copy.
    return std::move(s->keys);
}

}  // namespace velmora::tasks
