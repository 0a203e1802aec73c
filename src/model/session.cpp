/*
 * Turns session records into JSON text and back, keeps one file per session folder, and fails
 * records left active by an earlier run. A write goes from record to pretty text to an atomic file
 * replacement; a load walks the folders and drops whatever does not read. The orphan pass changes
 * the given records in memory and hands each changed one to the caller's persist function. It
 * cannot tell a live session from a leftover, so it must run before new sessions join the list.
 */
#include "model/session.hpp"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/files.hpp"
#include "core/record.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

namespace velmora::model {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

// Indexed by the numeric value of SessionState, so the order must match the enum: Stopping is 2
// and gives "Stopping". A state added there needs its entry here, or the lookup runs past the end.
constexpr std::array<std::string_view, 6> kStateDisplay = {"Pending",   "Running", "Stopping",
                                                           "Completed", "Failed",  "Stopped"};

}  // namespace

std::string_view name_of(SessionState s) { return json::enum_name(s); }
std::string_view display_name(SessionState s) { return kStateDisplay[static_cast<size_t>(s)]; }

// Every key written, absent values as null; a file may leave out the counters, the maps, the
// lists and the flag.
VELMORA_RECORD(Session, field(id), field(runtime_kind), field(runtime_id), field(state), field(workspace_path),
               field(prompt), field(started_at), field(ended_at), field(exit_code), field(project_id), field(issue_id),
               field(agent_id), field(task_id), field(cloud_sync_status), field(log_path),
               field(retry_count).or_default(), field(max_retries).or_default(), field(parent_session_id),
               field(env).or_default(), field(args).or_default(), field(post_session), field(post_session_options),
               field(sandbox_profile), field(memory_loaded).or_default(), field(project_memory_slug))

VELMORA_ORDERED_WRITERS(Session)

std::string to_pretty(const Session& s) { return core::json::pretty(to_json(s)); }

core::Result<Session> read_session(std::string_view text) { return core::json::read_text<Session>(text); }

core::Result<void> write_session_text(const fs::path& file, std::string_view pretty) {
    return with_context(core::write_file_atomic(file, pretty, 0600), fmt::format("writing {}", file.string()));
}

core::Result<void> write_session_file(const fs::path& file, const Session& s) {
    return write_session_text(file, to_pretty(s));
}

std::vector<Session> load_session_records(const fs::path& sessions_root) {
    std::vector<Session> out;
    std::error_code ec;
    fs::directory_iterator it(sessions_root, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing error midway ends the walk but keeps the records gathered so far.
        if (ec) break;
        // symlink_status: a link to a folder is not taken.
        std::error_code sec;
        const auto st = it->symlink_status(sec);
        if (sec || st.type() != fs::file_type::directory) continue;

        const fs::path meta = it->path() / kMetaFileName;
        // Comes before the existence check, so a folder that never got its first complete record
        // is covered too.
        core::remove_stale_temp_files(meta);
        struct stat probe {};
        // stat follows links, so the record file may itself be a link, unlike its folder.
        if (::stat(meta.c_str(), &probe) != 0) continue;
        auto bytes = core::read_file(meta);
        if (!bytes) continue;

        auto session = read_session(*bytes);
        if (!session) {
            spdlog::warn("session meta parse failed{}{}", core::kv("error", session.error().full()),
                         core::kv("path", meta.string()));
            continue;
        }
        out.push_back(std::move(*session));
    }
    return out;
}

bool fail_if_orphaned(Session& s, std::string_view now) {
    // Running without a task_id goes on to Failed; Running with one, or Completed, stays as it is.
    // A second call finds the record finished and returns false.
    if (!is_active(s.state) || s.task_id) return false;
    s.state = SessionState::Failed;
    // An end time already recorded is kept.
    if (!s.ended_at) s.ended_at = std::string(now);
    return true;
}

void reconcile_orphaned_sessions(std::vector<Session>& sessions,
                                 const std::function<core::Result<void>(const Session&)>& persist) {
    for (auto& s : sessions) {
        if (!fail_if_orphaned(s, core::now_rfc3339())) continue;
        // A failed write does not end the pass; the remaining records are still handled.
        if (auto written = persist(s); !written) {
            spdlog::warn("reconcile: persisting orphaned session failed{}{}", core::kv("session_id", s.id),
                         core::kv("error", written.error().full()));
        } else {
            spdlog::info("reconcile: marked orphaned standalone session failed (app restarted){}",
                         core::kv("session_id", s.id));
        }
    }
}

}  // namespace velmora::model

VELMORA_DEFINE_READERS(velmora::model, Session)
