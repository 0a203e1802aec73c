#pragma once
// Desktop notifications: a framework event of the kind, a bridge envelope on "notification", a toast, and
// for the kinds that need the user the main window brought forward. No failure reaches the caller.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/desktop.hpp"

namespace velmora::app {

enum class NotifyKind { TaskCompleted, TaskFailed, RuntimeNeedsAuth, RuntimeOffline, DaemonError, HookGate, SettingsFile };

std::string_view notify_kind_name(NotifyKind k);
std::string_view notify_event(NotifyKind k);
std::string_view notify_title(NotifyKind k);
bool notify_brings_main_forward(NotifyKind k);

namespace notifications {
// `app` may be null (the caller has none yet): logged at debug level, nothing else.
void emit(Desktop* app, NotifyKind kind, std::string body, std::optional<std::string> task_id,
          std::optional<std::string> runtime_id);
// A page's own toast from a "notification" envelope's payload: the `title` (else "Velmora") and a non-empty
// text `body`; anything else shows nothing.
void toast_from_payload(Desktop* app, const nlohmann::json& payload);
}  // namespace notifications

}  // namespace velmora::app
