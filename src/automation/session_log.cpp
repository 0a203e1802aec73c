#include "automation/session_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"

namespace velmora::automation::session_log {

namespace fs = std::filesystem;
using model::LogEntry;
using model::SessionEvent;

fs::path sessions_root(const fs::path& base) { return base / kSessionsDirName; }

core::Result<void> validate_session_id(std::string_view session_id) {
    if (!core::parse_uuid(session_id)) return core::fail("invalid session_id: must be a UUID");
    return {};
}

core::Result<fs::path> session_dir(const fs::path& base, std::string_view session_id) {
    VTRY_VOID(validate_session_id(session_id));
    return sessions_root(base) / session_id;
}

core::Result<fs::path> events_path(const fs::path& base, std::string_view session_id) {
    VTRY(fs::path dir, session_dir(base, session_id));
    return dir / kEventsFileName;
}

core::Result<fs::path> meta_path(const fs::path& base, std::string_view session_id) {
    VTRY(fs::path dir, session_dir(base, session_id));
    return dir / kMetaFileName;
}

// ---- The log writer ----

namespace {

constexpr size_t kReadBuffer = 8 * 1024;
// Events taken from the channel at once.
constexpr size_t kBatch = 1024;
// Batches written one after the other while more are queued, before the writer lets the other
// sessions' writers on its thread have a turn.
constexpr int kBatchesPerTurn = 16;
// A batch is written in pieces of about this size: fewer, larger writes cost the file system less
// per byte. The buffer is the writer thread's, not the session's, so it stays warm in that core's
// cache and a thousand quiet sessions hold none.
constexpr size_t kFlushAt = 1024 * 1024;

std::string errno_text(int err) { return core::Error::from_errno(err).full(); }

// Where a writer thread lays out a batch's lines before handing them to the operating system. It is
// empty between batches: a batch is formatted and written on one thread without a pause between.
std::string& thread_buffer() {
    thread_local std::string buf;
    return buf;
}

// The events file: a batch of lines goes into the thread's buffer and is handed to the operating
// system with one write per piece. What a failed write could not hand over stays with the file for
// the next one.
class LogFile {
public:
    explicit LogFile(int fd) : fd_(fd) {}
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    // True when the batch held a terminal event: the caller syncs the file then.
    bool append(const std::vector<LogEntry>& entries) {
        std::string& buf = thread_buffer();
        if (!unwritten_.empty()) {
            buf = unwritten_;
            std::string().swap(unwritten_);
        }
        bool terminal = false;
        for (const auto& entry : entries) {
            if (const auto* lines = std::get_if<model::OutputLines>(&entry)) {
                append_lines(buf, *lines);
                continue;
            }
            const auto& event = std::get<SessionEvent>(entry);
            const size_t mark = buf.size();
            try {
                model::append_text(buf, event);
            } catch (const std::exception& e) {
                buf.resize(mark);
                spdlog::warn("log: serialize failed{}", core::kv("error", e.what()));
                continue;
            }
            buf += '\n';
            terminal = terminal || event.is_terminal();
            if (buf.size() >= kFlushAt) flush_or_warn(buf);
        }
        flush_or_warn(buf);
        // Only what a failed write left stays with the file; the thread's buffer is empty again, and a
        // batch that held one very long event leaves no large buffer behind.
        if (!buf.empty()) unwritten_.assign(buf);
        buf.clear();
        if (buf.capacity() > 2 * kFlushAt) std::string().swap(buf);
        return terminal;
    }

    // After a terminal event: what has been written goes to disk.
    void sync() {
        if (::fsync(fd_) != 0) spdlog::warn("log: fsync failed{}", core::kv("error", errno_text(errno)));
        else synced_ = unwritten_.empty();
    }

    // At the end of the channel: failures are not reported.
    void finish() {
        (void)flush(unwritten_);
        // Nothing written since the terminal event's sync: the file is on disk already.
        if (!synced_) ::fsync(fd_);
        ::close(fd_);
        fd_ = -1;
    }

private:
    void append_lines(std::string& buf, const model::OutputLines& o) {
        const auto text = model::line_event_text(o);
        std::string_view rest(o.lines);
        while (!rest.empty()) {
            rest.remove_prefix(model::append_line_text(buf, text, rest));
            if (buf.size() >= kFlushAt) flush_or_warn(buf);
        }
    }

    void flush_or_warn(std::string& buf) {
        if (auto f = flush(buf); !f) spdlog::warn("log: write failed{}", core::kv("error", f.error().full()));
    }

    core::Result<void> flush(std::string& buf) {
        size_t done = 0;
        auto r = write_all(buf, done);
        if (done > 0) synced_ = false;
        buf.erase(0, done);
        return r;
    }

    core::Result<void> write_all(std::string_view data, size_t& done) {
        while (done < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return core::fail(core::Error::from_errno(errno));
            }
            done += static_cast<size_t>(n);
        }
        return {};
    }

    int fd_;
    std::string unwritten_;  // what a failed write could not hand over
    bool synced_ = false;    // everything written so far has been synced
};

// Creates the folder and opens the file; logs and answers -1 on failure.
int open_log(const fs::path& file) {
    if (file.has_parent_path()) {
        if (auto made = core::create_dirs(file.parent_path(), 0700); !made) {
            spdlog::error("log: mkdir failed{}{}", core::kv("error", made.error().full()),
                          core::kv("path", file.parent_path().string()));
            return -1;
        }
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        spdlog::error("log: open failed{}{}", core::kv("error", errno_text(errno)), core::kv("path", file.string()));
        return -1;
    }
    return fd;
}

// The log writers' and the syncs' own pools (core/threads says why).
boost::asio::thread_pool::executor_type writer_pool() { return core::threads::log_writers(); }
boost::asio::thread_pool::executor_type sync_pool() { return core::threads::log_syncs(); }

}  // namespace

namespace {

// The writer itself, run on the log writers' pool: the file work happens on the thread it runs on, so
// a batch costs no hop to another thread and back, only the wake of the writer when output comes.
boost::asio::awaitable<void> write_log(fs::path events_file, model::LogReceiver events,
                                       core::CancellationToken terminal_written) {
    // However the writer ends, nobody waits for it in vain.
    struct Settle {
        core::CancellationToken& t;
        ~Settle() { t.cancel(); }
    } settle{terminal_written};
    const int fd = open_log(events_file);
    if (fd < 0) co_return;  // `events` goes with this frame: every later send fails
    LogFile log(fd);

    // Everything queued is written before the writer waits again, so no event sits in a buffer
    // while the session is quiet.
    std::vector<LogEntry> batch;
    batch.reserve(kBatch);
    for (;;) {
        if (batch.empty()) {
            auto first = co_await events.recv();
            if (!first) break;
            batch.push_back(std::move(*first));
            events.try_recv_some(batch, kBatch - 1);
        }
        bool terminal = false;
        for (int round = 0; round < kBatchesPerTurn && !batch.empty(); ++round) {
            terminal = log.append(batch) || terminal;
            batch.clear();
            events.try_recv_some(batch, kBatch);
        }
        if (terminal) {
            co_await core::run_blocking_on(sync_pool(), [&log] { log.sync(); });
            // Back on the writer's executor: the token's waiters resume there.
            terminal_written.cancel();
        } else if (!batch.empty()) {
            // A session that never pauses does not keep a writer thread to itself.
            co_await boost::asio::post(boost::asio::use_awaitable);
        }
    }
    co_await core::run_blocking_on(sync_pool(), [&log] { log.finish(); });
}

}  // namespace

boost::asio::awaitable<void> run_log_writer(fs::path events_file, model::LogReceiver events,
                                            core::CancellationToken terminal_written) {
    auto writer = write_log(std::move(events_file), std::move(events), std::move(terminal_written));
    co_await boost::asio::co_spawn(boost::asio::make_strand(writer_pool()), std::move(writer),
                                   boost::asio::use_awaitable);
}

void spawn_log_writer(fs::path events_file, model::LogReceiver events, core::CancellationToken terminal_written) {
    core::spawn_detached(writer_pool(),
                         write_log(std::move(events_file), std::move(events), std::move(terminal_written)),
                         "session log writer");
}

// ---- The record file ----

namespace {

boost::asio::awaitable<core::Result<void>> write_text_blocking(fs::path file, std::string text) {
    co_return co_await core::run_blocking_on(sync_pool(),
        [&file, &text] { return model::write_session_text(file, text); });
}

boost::asio::awaitable<core::Result<void>> ready(core::Result<void> r) { co_return r; }

}  // namespace

boost::asio::awaitable<core::Result<void>> write_meta(const fs::path& base, const model::Session& session) {
    // Not a coroutine itself: the path and the text are made now, from the caller's record.
    auto file = meta_path(base, session.id);
    if (!file) return ready(std::unexpected(std::move(file).error()));
    return write_text_blocking(std::move(*file), model::to_pretty(session));
}

core::Result<void> write_meta_now(const fs::path& base, const model::Session& session) {
    VTRY(fs::path file, meta_path(base, session.id));
    return model::write_session_file(file, session);
}

boost::asio::awaitable<std::vector<model::Session>> load_persisted_sessions(fs::path base) {
    co_return co_await core::run_blocking([&base] {
        auto sessions = model::load_session_records(sessions_root(base));
        model::reconcile_orphaned_sessions(sessions,
                                           [&base](const model::Session& s) { return write_meta_now(base, s); });
        return sessions;
    });
}

// ---- Reading the log back ----

namespace {

// Takes `part` off the front of `text` when it starts with it.
bool take(std::string_view& text, std::string_view part) {
    if (!text.starts_with(part)) return false;
    text.remove_prefix(part.size());
    return true;
}

// A string's body up to and with its closing quote.
bool take_string(std::string_view& text, std::string& out) {
    const auto n = core::json::read_string_body(out, text);
    if (!n) return false;
    text.remove_prefix(*n);
    return true;
}

// Most of a long session's log is output lines, each in the one form the writer gives them
// (model::line_event_text): those are read straight into their event, without building a JSON value
// first. Anything else, a hand-edited line too, is left to the general reader (nullopt).
std::optional<SessionEvent> read_output_line(std::string_view line) {
    bool is_stderr = false;
    if (take(line, R"({"type":"stderr","session_id":")")) is_stderr = true;
    else if (!take(line, R"({"type":"stdout","session_id":")")) return std::nullopt;
    std::string session_id, text, at;
    if (!take_string(line, session_id) || !take(line, R"(,"line":")") || !take_string(line, text) ||
        !take(line, R"(,"at":")") || !take_string(line, at) || line != "}")
        return std::nullopt;
    if (is_stderr) return SessionEvent(model::Stderr{std::move(session_id), std::move(text), std::move(at)});
    return SessionEvent(model::Stdout{std::move(session_id), std::move(text), std::move(at)});
}

}  // namespace

core::Result<SessionEvent> read_event_line(std::string_view line) {
    // A line torn by a crash can end inside a character: it is skipped like any other bad line
    // instead of hiding the whole log.
    if (!core::is_valid_utf8(line)) return core::fail("line is not valid UTF-8");
    if (auto event = read_output_line(line)) return std::move(*event);
    return model::read_event(line);
}

namespace {

// The events of lines [skip, ...) while `wants()` says more are wanted, each handed to `take`.
core::Result<void> each_event_in_file(const fs::path& file, size_t skip, const std::function<bool()>& wants,
                                      const std::function<void(SessionEvent&&)>& each) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};  // no log yet

    std::FILE* f = std::fopen(file.c_str(), "re");
    if (!f) return core::fail(core::Error::from_errno(errno).context(fmt::format("opening {}", file.string())));
    std::setvbuf(f, nullptr, _IOFBF, kReadBuffer);

    char* raw = nullptr;
    size_t raw_cap = 0;
    size_t line_no = 0;
    int read_error = 0;
    for (;;) {
        if (line_no >= skip && !wants()) break;  // the rest is not read
        errno = 0;
        const ssize_t n = ::getline(&raw, &raw_cap, f);
        if (n < 0) {
            if (std::ferror(f)) read_error = errno ? errno : EIO;
            break;
        }
        std::string_view line(raw, static_cast<size_t>(n));
        if (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        if (line_no++ < skip) continue;
        auto event = read_event_line(line);
        if (!event) {
            spdlog::warn("log: skipping malformed event line{}", core::kv("error", event.error().full()));
            continue;
        }
        each(std::move(*event));
    }
    std::free(raw);
    std::fclose(f);
    if (read_error) return core::fail(core::Error::from_errno(read_error));
    return {};
}

}  // namespace

core::Result<std::vector<SessionEvent>> read_events_file(const fs::path& file, std::optional<size_t> offset,
                                                         std::optional<size_t> limit) {
    std::vector<SessionEvent> out;
    VTRY_VOID(each_event_in_file(
        file, offset.value_or(0), [&] { return !limit || out.size() < *limit; },
        [&](SessionEvent&& e) { out.push_back(std::move(e)); }));
    return out;
}

core::Result<void> for_each_event_in_file(const fs::path& file, const std::function<void(SessionEvent&&)>& each) {
    return each_event_in_file(file, 0, [] { return true; }, each);
}

boost::asio::awaitable<core::Result<std::vector<SessionEvent>>> read_events(fs::path base, std::string session_id,
                                                                            std::optional<size_t> offset,
                                                                            std::optional<size_t> limit) {
    auto file = events_path(base, session_id);
    if (!file) co_return std::unexpected(std::move(file).error());
    co_return co_await core::run_blocking([&file, offset, limit] { return read_events_file(*file, offset, limit); });
}

}  // namespace velmora::automation::session_log
