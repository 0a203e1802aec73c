#pragma once
// The on-disk form of a session: one folder per session under "runtime_sessions" of the base
// folder (the configuration folder, core::config_dir()), holding the event log "events.jsonl"
// (one compact event a line, appended in fan-out order) and the record "meta.json".
//
// A session id becomes a path only once it parses as a UUID, so an id from a page, the cloud or a
// damaged record can never name a file outside its session's folder.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "model/events.hpp"
#include "model/session.hpp"
#include "model/session_handle.hpp"

namespace velmora::automation::session_log {

inline constexpr std::string_view kSessionsDirName = "runtime_sessions";
inline constexpr std::string_view kEventsFileName = "events.jsonl";
inline constexpr std::string_view kMetaFileName = model::kMetaFileName;

// base / "runtime_sessions"
std::filesystem::path sessions_root(const std::filesystem::path& base);

// Error "invalid session_id: must be a UUID" for an id that does not parse as one.
core::Result<void> validate_session_id(std::string_view session_id);

// base / "runtime_sessions" / id, and the two files in it. Touch no file.
core::Result<std::filesystem::path> session_dir(const std::filesystem::path& base, std::string_view session_id);
core::Result<std::filesystem::path> events_path(const std::filesystem::path& base, std::string_view session_id);
core::Result<std::filesystem::path> meta_path(const std::filesystem::path& base, std::string_view session_id);

// ---- The log writer ----

// The writer task of one session: creates the folder, opens `events_file` for appending (an empty
// file even when no event comes), then appends each event from `events` as one text-form line, and
// each line of an OutputLines entry as the line's own event. What is queued is taken at once and handed to the operating system with one write before the
// writer waits again; a batch that holds "completed", "failed" or "stopped" is synced to disk after
// its write, and the file once more at the end unless nothing was written since that sync. It ends when every sender is gone and
// the channel is drained, or at once when the folder or the file cannot be made ("log: mkdir
// failed", "log: open failed"), which closes the channel for every sender. The writer runs on the
// log writers' own pool, apart from the shared blocking pool, and does its file work there.
// `terminal_written` is cancelled once a batch holding a terminal event has been written and synced,
// or when the writer ends, whatever the reason: a reader of the file waits for it, not for the file.
boost::asio::awaitable<void> run_log_writer(std::filesystem::path events_file,
                                            model::LogReceiver events,
                                            core::CancellationToken terminal_written = {});

// Starts the writer detached on the log writers' pool; nobody awaits it.
void spawn_log_writer(std::filesystem::path events_file, model::LogReceiver events,
                      core::CancellationToken terminal_written = {});

// ---- The record file ----

// Writes the record to meta_path(base, session.id), atomically (model::write_session_file). The
// record is serialised before the call returns, so the caller may change it afterwards; the file
// work runs on the blocking pool. The folder is not created. Errors: an invalid id; "writing {}".
boost::asio::awaitable<core::Result<void>> write_meta(const std::filesystem::path& base,
                                                      const model::Session& session);
// The same on the calling thread.
core::Result<void> write_meta_now(const std::filesystem::path& base, const model::Session& session);

// The records of earlier runs, for start-up: every readable "meta.json" under sessions_root(base)
// (model::load_session_records), reconciled: a pending, running or stopping record without a cloud
// task becomes failed with an end time, and its file is rewritten at once. Runs on the blocking pool.
boost::asio::awaitable<std::vector<model::Session>> load_persisted_sessions(std::filesystem::path base);

// ---- Reading the log back ----

// Lines [offset, ...) of the file, up to `limit` events. The offset counts lines of the file
// (malformed and empty ones too), the limit counts returned events; absent: 0 and no limit. A line
// that is not an event is skipped with the warning "log: skipping malformed event line". No file:
// an empty list. Errors: "opening {}"; a read error or text that is not UTF-8 fails the whole call.
// Blocking.
core::Result<std::vector<model::SessionEvent>> read_events_file(const std::filesystem::path& file,
                                                                std::optional<std::size_t> offset,
                                                                std::optional<std::size_t> limit);

// Every event of the file in order, as read_events_file reads them, one at a time: a log of any size is read
// without being held. Blocking.
core::Result<void> for_each_event_in_file(const std::filesystem::path& file,
                                          const std::function<void(model::SessionEvent&&)>& each);

// One line of the log as read_events_file reads it, its line end removed: the events of the writer's
// output lines directly, every other line through model::read_event, with the same event or error.
// A line that is not UTF-8 fails with "line is not valid UTF-8".
core::Result<model::SessionEvent> read_event_line(std::string_view line);

// read_events_file on the session's "events.jsonl", on the blocking pool.
boost::asio::awaitable<core::Result<std::vector<model::SessionEvent>>> read_events(
    std::filesystem::path base, std::string session_id, std::optional<std::size_t> offset = std::nullopt,
    std::optional<std::size_t> limit = std::nullopt);

}  // namespace velmora::automation::session_log
