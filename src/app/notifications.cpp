/*
 * Sends one notification through several channels, with the texts for its kind taken from a
 * constant table. emit looks up the row, sends the framework event, then the bridge envelope, then
 * the toast, and last raises the main window if the row says so. toast_from_payload goes past the
 * table and shows a page's own text. Nothing is kept between calls.
 */
#include "app/notifications.hpp"

#include <array>

#include <spdlog/spdlog.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "shell/bridge.hpp"

namespace velmora::app {

namespace {

struct KindRow {
    std::string_view name, event, title;
    bool forward;
};

// Rows stand in the order of NotifyKind, because row() uses the enumerator's value as an unchecked
// index: HookGate is 5 and finds "hook_gate". A new kind needs its row at the same position and a
// larger array size.
constexpr std::array<KindRow, 7> kKinds{{
    {"task_completed", "notify://task-completed", "Velmora \u00b7 Task complete", false},
    {"task_failed", "notify://task-failed", "Velmora \u00b7 Task failed", false},
    {"runtime_needs_auth", "notify://runtime-needs-auth", "Velmora \u00b7 Runtime needs sign-in", true},
    {"runtime_offline", "notify://runtime-offline", "Velmora \u00b7 Runtime offline", true},
    {"daemon_error", "notify://daemon-error", "Velmora \u00b7 Daemon error", true},
    {"hook_gate", "notify://hook-gate", "Velmora \u00b7 Hook gate", false},
    {"settings_file", "notify://settings-file", "Velmora \u00b7 Settings not read", false},
}};

const KindRow& row(NotifyKind k) { return kKinds[static_cast<size_t>(k)]; }

}  // namespace

std::string_view notify_kind_name(NotifyKind k) { return row(k).name; }
std::string_view notify_event(NotifyKind k) { return row(k).event; }
std::string_view notify_title(NotifyKind k) { return row(k).title; }
bool notify_brings_main_forward(NotifyKind k) { return row(k).forward; }

namespace notifications {

void emit(Desktop* app, NotifyKind kind, std::string body, std::optional<std::string> task_id,
          std::optional<std::string> runtime_id) {
    if (!app) {
        spdlog::debug("notification skipped: no app handle yet");
        return;
    }
    const auto& r = row(kind);
    nlohmann::ordered_json payload{{"kind", r.name}, {"title", r.title}, {"body", body}};
    if (runtime_id) payload["runtime_id"] = *runtime_id;
    if (task_id) payload["task_id"] = *task_id;
    // A failed event is logged and the function goes on, so the envelope and the toast still go
    // out.
    if (auto emitted = app->emit_all(r.event, core::json::compact(payload)); !emitted) {
        spdlog::warn("emit failed{}{}", core::kv("error", emitted.error().outermost()), core::kv("channel", r.event));
    }
    // Both id keys are present here whatever the optionals hold, while the event's payload above
    // leaves out an id that was not given.
    nlohmann::json bridge{{"kind", r.name},
                          {"title", r.title},
                          {"body", body},
                          {"runtime_id", core::json::or_null<nlohmann::json>(runtime_id)},
                          {"task_id", core::json::or_null<nlohmann::json>(task_id)}};
    shell::bridge::emit_native(app, "notification", r.name, std::move(bridge));
    app->show_toast(r.title, body);
    if (r.forward) app->bring_main_forward();
}

void toast_from_payload(Desktop* app, const nlohmann::json& payload) {
    if (!app || !payload.is_object()) return;
    auto body = payload.find("body");
    if (body == payload.end() || !body->is_string() || body->get_ref<const std::string&>().empty()) return;
    auto title = payload.find("title");
    std::string t = (title != payload.end() && title->is_string()) ? title->get<std::string>() : "Velmora";
    app->show_toast(t, body->get_ref<const std::string&>());
}

}  // namespace notifications

}  // namespace velmora::app
