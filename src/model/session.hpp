#pragma once
// The persisted record of one agent session ("meta.json" in the session's folder) and its state.
//
// The record is written pretty (two spaces, one key per line, no final newline) with all 25 keys in
// declared order, absent values as null. The reader is strict: a repeated key, a wrong type, null
// for a key that is not optional, an out-of-range integer or text after the object is an error;
// unknown keys are ignored. It also takes the record as an array of its values in key order, and
// `state` as {"<state>": null}; nothing writes those forms.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "model/post_session_records.hpp"

namespace velmora::model {

// The order matters: the first three are active, the last three finished.
enum class SessionState : uint8_t { Pending, Running, Stopping, Completed, Failed, Stopped };

// "pending", "running", ...: the only form in files and on the wire. Read as the name or
// {"<name>": null}; "expected value" for anything that is neither a string nor an object.
constexpr auto describe(const SessionState*) {
    return core::json::unit_enum<SessionState>("pending", "running", "stopping", "completed", "failed", "stopped")
        .otherwise("expected value");
}
std::string_view name_of(SessionState s);
// "Pending", "Running", ...: the form messages show.
std::string_view display_name(SessionState s);

inline bool is_active(SessionState s) { return s < SessionState::Completed; }
inline bool is_finished(SessionState s) { return !is_active(s); }

inline constexpr std::string_view kCloudSyncLocal = "local";

struct Session {
    std::string id;  // a UUID; also the name of the session's folder
    std::string runtime_kind;
    std::optional<std::string> runtime_id;  // never set here; kept when read from a file
    SessionState state = SessionState::Pending;
    std::string workspace_path;
    std::string prompt;  // as the caller gave it, without an injected memory block
    std::optional<std::string> started_at;
    std::optional<std::string> ended_at;
    std::optional<int32_t> exit_code;
    std::optional<std::string> project_id;
    std::optional<std::string> issue_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> task_id;  // present only for a cloud task
    std::string cloud_sync_status{kCloudSyncLocal};
    std::string log_path;
    uint32_t retry_count = 0;
    uint32_t max_retries = 0;
    std::optional<std::string> parent_session_id;
    std::map<std::string, std::string> env;  // the caller's extra variables only
    std::vector<std::string> args;
    std::optional<PostSessionSummary> post_session;
    std::optional<PostSessionOptions> post_session_options;
    std::optional<std::string> sandbox_profile;
    bool memory_loaded = false;
    std::optional<std::string> project_memory_slug;

    bool operator==(const Session&) const = default;
};

nlohmann::ordered_json to_json(const Session& s);
// The bytes of "meta.json".
std::string to_pretty(const Session& s);

// One record from one JSON text; every error ends with " at line L column C".
core::Result<Session> read_session(std::string_view text);

// ---- The record file ----

inline constexpr std::string_view kMetaFileName = "meta.json";

// Replaces the file whole and atomically (temporary file in the same folder, fsync, rename), so a
// crash leaves the old record or the new one, never a torn file that would hide the session at
// the next start. The folder must exist. Mode 0600: `env` may hold secrets. Blocking.
// Error: "writing {path}" over the cause.
core::Result<void> write_session_file(const std::filesystem::path& file, const Session& s);
// The same for the text that to_pretty made, for a caller that serialises before it hops threads.
core::Result<void> write_session_text(const std::filesystem::path& file, std::string_view pretty);

// Reads "meta.json" of every folder directly under `sessions_root` (folders only, symbolic links
// skipped), in the file system's order. A folder without a readable file is skipped silently; a
// file that does not read as a record is skipped with the warning "session meta parse failed" and
// left untouched. Nothing when the root cannot be listed. Blocking.
std::vector<Session> load_session_records(const std::filesystem::path& sessions_root);

// The start-up rule for a record left behind by an earlier run: an active record without a cloud
// task becomes Failed, with `ended_at` set to `now` when it has none. True when it changed.
bool fail_if_orphaned(Session& s, std::string_view now);

// Applies the rule to every record and writes each changed one at once with `persist`, logging
// "reconcile: marked orphaned standalone session failed (app restarted)", or the warning
// "reconcile: persisting orphaned session failed" (the record stays Failed in memory).
void reconcile_orphaned_sessions(std::vector<Session>& sessions,
                                 const std::function<core::Result<void>(const Session&)>& persist);

}  // namespace velmora::model

VELMORA_DECLARE_READERS(velmora::model, Session)

template <>
struct fmt::formatter<velmora::model::SessionState> : fmt::formatter<std::string_view> {
    // The display form, as messages show it.
    auto format(velmora::model::SessionState s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(velmora::model::display_name(s), ctx);
    }
};
