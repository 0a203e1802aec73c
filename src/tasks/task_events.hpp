#pragma once
// The task vocabulary of the pages: which session event of a cloud-task session becomes which "task"
// bridge event, and what it carries.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "model/events.hpp"

namespace velmora::tasks {

struct TaskPageEvent {
    std::string kind;         // the bridge action, e.g. "log", "tool-call", "cancelled"
    nlohmann::json payload;   // the kind's own keys
};

// Nothing for the kinds the pages do not follow as task events (memory, skills, approvals, ...).
std::optional<TaskPageEvent> task_page_event(const model::SessionEvent& event);

// The note sent to the cloud for a structured event: "kind" and the event's own keys; nothing for
// kinds that send no note.
std::optional<nlohmann::json> task_note(const model::SessionEvent& event);

}  // namespace velmora::tasks
