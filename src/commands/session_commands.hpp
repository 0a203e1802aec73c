#pragma once
// The bodies of the page commands about sessions, page events and Claude Code's settings: each takes its
// argument records as read and answers a value or an error; which form of the error (its outermost line or
// its whole chain) reaches the page is the row's choice, per command.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/api_client.hpp"
#include "commands/session_records.hpp"
#include "core/error.hpp"
#include "hooks/claude_hooks.hpp"
#include "model/events.hpp"
#include "model/session_handle.hpp"
#include "runtime/manager.hpp"
#include "shell/bridge.hpp"

namespace velmora::commands {

// ---- Page events ----

// The companion service that a browser extension talks through; the program does not serve it.
inline constexpr std::string_view kExtBridgeStatusUrl = "http://127.0.0.1:47633/status";

// Emits `event` to every page, then echoes it on the bridge (topic "notification", action
// "legacy-forwarded"). A name other than letters, digits, "-", "/", ":" and "_" is refused and nothing is sent.
core::Result<void> notify_frontend(shell::AppHandle* app, const std::string& event, const nlohmann::json& payload);
// Shows an operating-system toast; what the facility answers is not the caller's concern.
using ToastFn = std::function<void(std::string_view title, std::string_view body)>;
// Logs the envelope's topic, action and source (never its payload); a "notification" envelope whose payload
// has a non-empty text "body" becomes a toast titled by its text "title", else "Velmora". Never fails.
void report_bridge_event(const ToastFn& toast, const shell::BridgeEnvelope& envelope);
// GET `url`: nothing answering is {"connected": false}; an answer that is not an ExtBridgeStatus object fails.
boost::asio::awaitable<core::Result<ExtBridgeStatus>> ext_bridge_status(std::string url);

// ---- Claude Code's user settings ----

boost::asio::awaitable<core::Result<void>> install_claude_hooks(hooks::SharedSecret holder);
boost::asio::awaitable<core::Result<void>> uninstall_claude_hooks();
// The "allow", "deny" and "ask" string lists of the file's "permissions" object; anything else reads as empty.
core::Result<ClaudePermissions> claude_permissions_get();
// Replaces the three lists and keeps everything else. A "permissions" member that is neither an object
// nor null is refused ("settings.json 'permissions' field must be a JSON object") and the file kept as is.
core::Result<void> claude_permissions_save(const ClaudePermissions& permissions);

// ---- Session starts ----

// The creation arguments with the page's post-session switches folded in
// (`runtime::read_create_session_payload`).
struct RuntimeCreateSessionPayload {
    runtime::CreateSessionArgs args;
};

// "Invoke the local skill `{skill}` now, ..." with the parameters pretty-printed at the end.
std::string build_run_skill_prompt(const std::string& skill, const nlohmann::json& params);
// Copies the skill into the project (a failure is passed over) and starts a Claude Code session there.
boost::asio::awaitable<core::Result<runtime::SessionPublic>> run_skill(runtime::RuntimeManager& manager,
                                                                      model::AppHandlePtr app, RunSkillPayload payload);

// ---- Session queries ----

boost::asio::awaitable<core::Result<runtime::SessionPublic>> runtime_get_session(runtime::RuntimeManager& manager,
                                                                                RuntimeGetSessionArgs args);
boost::asio::awaitable<core::Result<std::vector<model::SessionEvent>>> runtime_read_session_log(
    runtime::RuntimeManager& manager, ReadLogArgs args);

// The log answer: each event in its text form ("type" first, `at` last), as one JSON array.
nlohmann::ordered_json events_to_json(const std::vector<model::SessionEvent>& events);

}  // namespace velmora::commands

VELMORA_DECLARE_READERS(velmora::commands, RuntimeCreateSessionPayload)
