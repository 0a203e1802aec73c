/*
 * Reads the threads that agent tools keep on disk, either as files of one JSON value per line or
 * as SQLite databases queried through the sqlite3 program. The listing functions give candidate
 * paths newest first; the line readers run one such path through LineFile, which cuts it into
 * bounded lines, and json_values, which parses each line for the caller's visitor. Whole-file
 * readers check the file's size first, while the visitor forms may stop at any line and so go
 * without that check. The rest are small pure helpers for paths, titles, times, ids and SQL text.
 * Nothing is kept between calls.
 */
#include "adapters/external_sessions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/async_runtime.hpp"
#include "core/files.hpp"
#include "core/lenient_json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace velmora::adapters::external_sessions {

namespace fs = std::filesystem;

namespace {

// A name that is not valid UTF-8 is turned away: the lossy copy would differ from it, and text
// made from such a path could no longer find the file.
bool valid_name_with_suffix(const fs::path& p, std::string_view suffix) {
    const std::string name = p.filename().string();
    if (core::utf8_lossy(name) != name) return false;
    // The length test has to come first: for a name shorter than the suffix the subtraction would
    // wrap and compare() would throw.
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The time is read once while listing, so the sort compares fixed values even if a file is written
// meanwhile.
struct Found {
    fs::path path;
    fs::file_time_type mtime;
};

// Files with equal times keep the order in which they were found, because the sort is stable.
std::vector<fs::path> newest_first(std::vector<Found> found) {
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime > b.mtime; });
    std::vector<fs::path> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.path));
    return out;
}

// A file's lines in either direction, one in memory at a time: split at "\n", a closing "\r" removed, made
// UTF-8 (bytes that are not become U+FFFD), trimmed, blanks dropped. A line longer than the bound reaches
// `visit` as nullopt, unread.
using LineVisitor = std::function<bool(std::optional<std::string_view> line)>;

// The size of one read, not a bound on lines: a longer line is put together from several chunks.
constexpr size_t kChunk = 64 * 1024;

// One pass over one file. Both directions only gather a line's bytes, in `line_` or as pieces, and
// leave the clean-up and the call of the visitor to finish_line(). Use a fresh object for each
// pass, since open() sets `fd_` anew. The path and limits are held by reference and must outlive
// the object.
class LineFile {
public:
    LineFile(const fs::path& path, const ReadLimits& limits) : path_(path), limits_(limits) {}
    // A copy would close the same descriptor a second time.
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;
    ~LineFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Reads to the end of the file or until `visit` gives false; both count as success. Lines
    // already visited stay visited when a later read fails.
    core::Result<void> forward(const LineVisitor& visit) {
        VTRY_VOID(open());
        std::vector<char> chunk(kChunk);
        for (;;) {
            const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return read_error(errno);
            }
            if (n == 0) break;
            std::string_view rest(chunk.data(), static_cast<size_t>(n));
            while (!rest.empty()) {
                const size_t nl = rest.find('\n');
                // Without a newline in `rest`, substr(0, npos) takes all of it, and the line goes
                // on in the next chunk.
                take(rest.substr(0, nl));
                if (nl == std::string_view::npos) break;
                rest.remove_prefix(nl + 1);
                if (!finish_line(visit)) return {};
            }
        }
        // The last line may lack its newline. After a closing newline the line here is empty and
        // finish_line() drops it.
        finish_line(visit);
        return {};
    }

    // Gives the lines last to first, so a caller after the newest rows can stop without reading
    // the whole file. With "a\nb\n" the piece after the last newline is empty and dropped, then
    // come "b" and "a".
    core::Result<void> backward(const LineVisitor& visit) {
        VTRY_VOID(open());
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return read_error(errno);
        std::vector<char> chunk(kChunk);
        // The pieces of the line being read, last piece first.
        std::vector<std::string> pieces;
        // Bytes of the current line gathered so far over all its pieces, checked against the line
        // bound before a piece is copied.
        size_t pending = 0;
        // The end is fixed here: lines appended during the pass are not seen.
        off_t pos = st.st_size;
        // Joins the pieces in reverse, which restores the file's order, and resets them for the
        // line before. An overlong line has no pieces left to join, only its flag for
        // finish_line().
        auto flush = [&]() {
            if (!too_long_) {
                line_.clear();
                line_.reserve(pending);
                for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) line_ += *it;
            }
            pieces.clear();
            pending = 0;
            return finish_line(visit);
        };
        // Steps back one chunk at a time; the last read, at the file's start, takes what remains.
        // For 150000 bytes the reads begin at 84464, 18928 and 0, the last one 18928 bytes long.
        while (pos > 0) {
            const size_t want = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(chunk.size())));
            pos -= static_cast<off_t>(want);
            size_t got = 0;
            while (got < want) {
                // pread() may give less than asked, so the loop fills the chunk from `got` on. The
                // search for newlines from the back needs the chunk complete.
                const ssize_t n = ::pread(fd_, chunk.data() + got, want - got, pos + static_cast<off_t>(got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return read_error(errno);
                if (n == 0) return read_error(EIO);  // the file shrank under us
                got += static_cast<size_t>(n);
            }
            std::string_view rest(chunk.data(), want);
            for (;;) {
                const size_t nl = rest.rfind('\n');
                const std::string_view piece = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
                if (!too_long_) {
                    pending += piece.size();
                    if (pending > limits_.max_line_bytes) {
                        too_long_ = true;
                        pieces.clear();
                    } else {
                        pieces.emplace_back(piece);
                    }
                }
                // The line may begin in an earlier chunk, so its pieces are kept and not flushed
                // yet.
                if (nl == std::string_view::npos) break;
                rest = rest.substr(0, nl);
                if (!flush()) return {};
            }
        }
        // No newline stands before the file's first line, so it is handed over here.
        flush();
        return {};
    }

private:
    // The tools' stores are written by the agents: a FIFO or a device in a file's place neither blocks nor
    // feeds us without end.
    core::Result<void> open() {
        // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
        // terminal from becoming ours.
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd_ < 0) return read_error(errno);
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return read_error(errno);
        // Asked of the open descriptor, not of the path, so the answer holds for the very file
        // that is read.
        if (!S_ISREG(st.st_mode)) return core::failf("{} is not a regular file", path_.string());
        return {};
    }

    core::Result<void> read_error(int err) const {
        return core::fail(core::Error::from_errno(err).context(fmt::format("read {}", path_.string())));
    }

    // Bytes of the current line, in order (forward reading).
    void take(std::string_view bytes) {
        if (too_long_) return;
        // The bound counts raw bytes, a closing "\r" included, and a line of exactly the bound
        // passes. With a bound of 10, 6 bytes from one chunk and 5 from the next make 11, and the
        // line is given up.
        if (line_.size() + bytes.size() > limits_.max_line_bytes) {
            too_long_ = true;
            // Assigning a new string gives up the buffer, which clear() would keep; the rest of
            // the line is then skipped without being stored.
            line_ = std::string();
            return;
        }
        line_.append(bytes);
    }

    // Hands the line read to `visit` and starts the next; false when `visit` asks to stop.
    bool finish_line(const LineVisitor& visit) {
        const bool too_long = too_long_;
        // Reset before the visit, so the next line starts clean on each way out.
        too_long_ = false;
        if (too_long) {
            spdlog::warn("external_sessions: skipping a line longer than {} bytes{}", limits_.max_line_bytes,
                         core::kv("path", path_.string()));
            line_.clear();
            return visit(std::nullopt);
        }
        std::string_view line = line_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Declared out here because `line` may point into it until `visit` returns. The visitor
        // gets a view that is valid only during its call.
        std::string lossy;
        if (!core::is_valid_utf8(line)) {
            lossy = core::utf8_lossy(line);
            line = lossy;
        }
        line = core::trim_unicode(line);
        bool more = true;
        // A blank line does not reach `visit` and counts as a wish to go on.
        if (!line.empty()) more = visit(line);
        line_.clear();
        return more;
    }

    const fs::path& path_;
    const ReadLimits& limits_;
    int fd_ = -1;
    std::string line_;
    bool too_long_ = false;
};

// Each line that parses as one JSON value goes to `visit`.
LineVisitor json_values(const fs::path& path, const JsonLineVisitor& visit) {
    // Overlong and unparsable lines are passed over and reading goes on; only the visitor's own
    // false ends it. The lambda holds references, so it must not outlive the call that made it.
    return [&path, &visit](std::optional<std::string_view> line) {
        if (!line) return true;
        auto v = core::lenient::parse(*line, path.string());
        return !v || visit(std::move(*v));
    };
}

// A time before 1970 becomes 0, the same value file_identity() uses for an unknown creation time.
int64_t nanos(const struct statx_timestamp& t) {
    if (t.tv_sec < 0) return 0;
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// What `sqlite3 -json` printed, as its rows; nothing printed is no rows.
core::Result<std::vector<nlohmann::json>> parse_sqlite_rows(const std::string& out) {
    std::string text = core::utf8_lossy(out);
    std::string_view trimmed = core::trim_unicode(text);
    if (trimmed.empty()) return std::vector<nlohmann::json>{};
    auto parsed = core::lenient::parse(trimmed, "sqlite3 output");
    if (!parsed) return core::fail(std::move(parsed.error()).context("parse sqlite3 output"));
    if (!parsed->is_array()) return core::fail("parse sqlite3 output: not a JSON array");
    std::vector<nlohmann::json> rows;
    rows.reserve(parsed->size());
    for (auto& r : *parsed) rows.push_back(std::move(r));
    return rows;
}

}  // namespace

std::optional<fs::path> home_dir() {
    auto h = core::home_dir();
    if (!h) return std::nullopt;
    return *h;
}

// Looks at `dir` itself, not below it. A directory that is absent or whose status cannot be read
// gives an empty list, while one that exists but cannot be opened is an error. Entries whose type
// or time cannot be read are left out.
core::Result<std::vector<fs::path>> list_files_with_suffix(const fs::path& dir, std::string_view suffix) {
    std::error_code ec;
    if (auto st = fs::status(dir, ec); ec || !fs::exists(st)) return std::vector<fs::path>{};
    fs::directory_iterator it(dir, ec);
    if (ec) return core::fail(core::Error(ec.message()).context(fmt::format("read_dir {}", dir.string())));
    std::vector<Found> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& e = *it;
        std::error_code fe;
        if (!e.is_regular_file(fe) || fe) continue;  // follows links
        if (!valid_name_with_suffix(e.path(), suffix)) continue;
        auto t = e.last_write_time(fe);
        if (fe) continue;
        found.push_back({e.path(), t});
    }
    return newest_first(std::move(found));
}

// Searches the whole tree and reports no errors: a directory that cannot be opened is skipped. The
// stack of pending directories replaces recursion, so depth does not use up the call stack.
std::vector<fs::path> walk_files_with_suffix(const fs::path& root, std::string_view suffix) {
    std::error_code ec;
    if (!fs::exists(root, ec)) return {};
    std::vector<Found> found;
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::error_code de;
        fs::directory_iterator it(dir, de);
        if (de) continue;
        for (; it != fs::directory_iterator(); it.increment(de)) {
            if (de) break;
            const auto& e = *it;
            std::error_code fe;
            auto st = e.symlink_status(fe);
            // Links are not followed, unlike in list_files_with_suffix(), so a link back to a
            // parent cannot make the walk endless. The root itself may be a link.
            if (fe || fs::is_symlink(st)) continue;
            if (fs::is_directory(st)) {
                stack.push_back(e.path());
                continue;
            }
            // Other kinds than regular files are not sorted out here; LineFile refuses them when
            // they are opened.
            if (!valid_name_with_suffix(e.path(), suffix)) continue;
            auto t = e.last_write_time(fe);
            if (fe) continue;
            found.push_back({e.path(), t});
        }
    }
    return newest_first(std::move(found));
}

core::Result<void> for_each_json_line(const fs::path& path, const JsonLineVisitor& visit, const ReadLimits& limits) {
    LineFile file(path, limits);
    return file.forward(json_values(path, visit));
}

core::Result<void> for_each_json_line_backward(const fs::path& path, const JsonLineVisitor& visit,
                                               const ReadLimits& limits) {
    LineFile file(path, limits);
    return file.backward(json_values(path, visit));
}

// A file of exactly the bound passes. Callers that gather a whole file in memory run this before
// the first read.
core::Result<void> check_file_size(const fs::path& path, const ReadLimits& limits) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return core::fail(core::Error(ec.message()).context(fmt::format("read {}", path.string())));
    if (size > limits.max_file_bytes)
        return core::failf("{} is {} bytes; threads are read from files of at most {} bytes", path.string(), size,
                           limits.max_file_bytes);
    return {};
}

core::Result<std::vector<nlohmann::json>> iter_json_lines(const fs::path& path, const ReadLimits& limits) {
    VTRY_VOID(check_file_size(path, limits));
    std::vector<nlohmann::json> out;
    VTRY_VOID(for_each_json_line(
        path,
        [&out](nlohmann::json&& v) {
            out.push_back(std::move(v));
            return true;
        },
        limits));
    return out;
}

core::Result<std::vector<model::ThreadItem>> read_thread_items(const fs::path& path, const RowDecoder& decode,
                                                               const ReadLimits& limits) {
    VTRY_VOID(check_file_size(path, limits));
    std::vector<model::ThreadItem> items;
    VTRY_VOID(for_each_json_line(
        path,
        [&](nlohmann::json&& row) {
            auto decoded = decode(row);
            // A row may give no item, one or several; they are appended in the order of the file.
            std::move(decoded.begin(), decoded.end(), std::back_inserter(items));
            return true;
        },
        limits));
    return items;
}

// Looks at the first line that is not blank and no further. Nullopt means there was none; unlike
// in the visitor forms, a line that is too long or does not parse is an error here and is not
// skipped.
core::Result<std::optional<nlohmann::json>> read_first_json_line(const fs::path& path, const ReadLimits& limits) {
    std::optional<core::Result<nlohmann::json>> first;
    LineFile file(path, limits);
    VTRY_VOID(file.forward([&](std::optional<std::string_view> line) {
        if (line)
            first = core::lenient::parse(*line, path.string());
        else
            first = core::fail(fmt::format("line longer than {} bytes", limits.max_line_bytes));
        return false;
    }));
    if (!first) return std::optional<nlohmann::json>{};
    if (!*first)
        return core::fail(std::move(first->error()).context(fmt::format("parse first json line of {}", path.string())));
    return std::optional<nlohmann::json>(std::move(**first));
}

// Makes paths comparable as text: "C:\\work\\" becomes "C:/work", "///" becomes "/", and blank
// input stays empty. Links and ".." are not resolved.
std::string normalize_cwd(std::string_view text) {
    std::string s(core::trim_unicode(text));
    if (s.empty()) return s;
    std::replace(s.begin(), s.end(), '\\', '/');
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.empty()) return "/";
    return s;
}

// With base "/a", both "/a/" and "/a/b" match, while "/ab" does not, because the character after
// the prefix must be a slash. An empty side matches nothing.
bool cwd_matches(std::string_view candidate, const fs::path& base) {
    std::string c = normalize_cwd(candidate);
    std::string b = normalize_cwd(base.string());
    if (c.empty() || b.empty()) return false;
    if (c == b) return true;
    return c.size() > b.size() && c.compare(0, b.size(), b) == 0 && c[b.size()] == '/';
}

// Each character other than an ASCII letter or digit becomes "-": "/home/me/my_app" gives
// "-home-me-my-app". This cannot be reversed, as "/a/b" and "/a-b" both give "-a-b".
std::string claude_encode_project_path(const fs::path& path) {
    std::string text = core::utf8_lossy(path.string());
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // Unsigned, because the length tests below compare with values from 0x80 up and isalnum()
        // must not be given a negative value.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(std::isalnum(c) ? static_cast<char>(c) : '-');
            ++i;
            continue;
        }
        // One "-" for the whole multi-byte character.
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        out.push_back('-');
        i += len;
    }
    return out;
}

// Characters are code points, stepped over by their lead byte so that none is cut in half. A text
// of 80 stays as it is; one of 81 keeps 80 and gains the ellipsis. The fallback is cut the same
// way but not trimmed.
std::string make_title(std::string_view text, std::string_view fallback) {
    std::string_view src = core::trim_unicode(text);
    if (src.empty()) src = fallback;
    // The first 80 characters (the text is UTF-8 here: it came through the lossy readers).
    size_t end = 0, chars = 0;
    while (end < src.size() && chars < 80) {
        unsigned char c = static_cast<unsigned char>(src[end]);
        end += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        ++chars;
    }
    // A sequence cut short at the end of the text would carry `end` past it.
    end = std::min(end, src.size());
    std::string head(src.substr(0, end));
    if (end < src.size()) head += "\u2026";
    return head;
}

// The fingerprint changes when the creation time, modification time or size does, so comparing two
// tells whether to read again. Nullopt means the file's status could not be read.
std::optional<model::ThreadIdentity> file_identity(const fs::path& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) != 0) return std::nullopt;
    // Not every file system records a creation time; 0 then stands in. The "ctime" label in the
    // fingerprint holds this value, not the inode change time.
    int64_t created = (st.stx_mask & STATX_BTIME) ? nanos(st.stx_btime) : 0;
    int64_t modified = nanos(st.stx_mtime);
    model::ThreadIdentity id;
    id.size = st.stx_size;
    id.fingerprint = fmt::format("ctime:{}:mtime:{}:size:{}", created, modified, id.size);
    return id;
}

std::optional<std::string> epoch_to_iso(std::optional<int64_t> value) {
    if (!value) return std::nullopt;
    // Values above 10^12 are taken as milliseconds. 1700000000000 becomes 1700000000 and gives
    // "2023-11-14T22:13:20+00:00". No allowed count of seconds is lost by this, since `kMax` lies
    // below 10^12.
    int64_t secs = *value > 1'000'000'000'000LL ? *value / 1000 : *value;
    // Years 0..9999 only: what RFC 3339 can write.
    constexpr int64_t kMin = -62'167'219'200LL, kMax = 253'402'300'799LL;
    if (secs < kMin || secs > kMax) return std::nullopt;
    // Written from whole seconds: the system clock counts nanoseconds and holds only the years 1677..2262.
    using namespace std::chrono;
    const sys_seconds t{seconds(secs)};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> tod{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                       tod.minutes().count(), tod.seconds().count());
}

// Takes a plain string as it is, or joins the "text" strings of an array's objects with newlines,
// passing over other elements. [{"text":"a"},{"type":"image"},{"text":"b"}] gives "a\nb". Other
// values give an empty string.
std::string extract_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_array()) return {};
    std::string out;
    // A flag and not a test for empty `out`: after an empty first text the separator is still due.
    bool first = true;
    for (const auto& el : value) {
        if (!el.is_object()) continue;
        auto it = el.find("text");
        if (it == el.end() || !it->is_string()) continue;
        if (!first) out.push_back('\n');
        out += it->get<std::string>();
        first = false;
    }
    return out;
}

// An id that passes can stand as a single name inside a directory without leading out of it.
core::Result<void> check_thread_id(std::string_view id) {
    if (id.empty()) return core::fail("invalid thread id: empty");
    if (id == "." || id == "..") return core::failf("invalid thread id \"{}\"", id);
    // The length is given because the set contains a NUL, at which a plain literal would end.
    if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return core::failf("invalid thread id \"{}\": must be one plain name", core::utf8_lossy(id));
    return {};
}

// For ids handed to a program on its command line, where a leading "-" would be read as an option.
core::Result<void> check_argument_thread_id(std::string_view id) {
    VTRY_VOID(check_thread_id(id));
    if (id.starts_with('-'))
        return core::failf("invalid thread id \"{}\": must not begin with \"-\"", core::utf8_lossy(id));
    return {};
}

// Doubles each single quote, which is how SQL writes one inside a literal: it's becomes 'it''s'.
// The outer quotes are part of the result, so the caller adds none.
std::string sql_string_literal(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('\'');
    for (char c : value) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// An empty result can mean no database, no rows, or a sqlite3 run that failed. Failing to run the
// program, passing the time limit, output beyond `max_output` and output that does not parse are
// returned as errors.
boost::asio::awaitable<core::Result<std::vector<nlohmann::json>>> sqlite_json_rows(fs::path db, std::string sql,
                                                                             std::chrono::milliseconds limit,
                                                                             std::size_t max_output) {
    std::error_code ec;
    // Without the file nothing runs (its metadata cannot be read: no store yet).
    if (auto st = fs::status(db, ec); ec || !fs::exists(st)) co_return std::vector<nlohmann::json>{};

    core::Command cmd("sqlite3");
    cmd.args({"-json", db.string(), sql});
    // No terminal to stop on: its own session, standard input from /dev/null (run_capture's default).
    cmd.new_session(true);
    core::CaptureOptions opts;
    opts.time_limit = limit;
    opts.max_bytes = max_output;
    auto ex = co_await boost::asio::this_coro::executor;
    auto ran = co_await core::run_capture(ex, std::move(cmd), std::move(opts));
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    // Tested before the exit status, so that a run over its time is reported as an error and does
    // not pass for an empty store.
    if (ran->timed_out)
        co_return core::failf("sqlite3 did not finish within {}s reading {}",
                              std::chrono::duration_cast<std::chrono::seconds>(limit).count(), db.string());
    if (!ran->status.success()) {
        // An unreadable or foreign database reads as an empty store; the reason goes to the log.
        spdlog::warn("external_sessions: sqlite3 failed; treating the store as empty{}{}{}", core::kv("db", db.string()),
                     core::kv("status", ran->status.to_string()),
                     core::kv("error", core::trim_unicode(core::utf8_lossy(ran->err))));
        co_return std::vector<nlohmann::json>{};
    }
    // Cut output is no longer a complete JSON array; testing here names the real cause where the
    // parser would report a syntax error.
    if (ran->out_truncated)
        co_return core::failf("sqlite3 printed more than {} bytes reading {}", max_output, db.string());
    // A large answer takes a while to parse: not on a runtime thread.
    std::string out = std::move(ran->out);
    // The job may use `out` by reference because this coroutine holds it and waits for the result.
    auto rows = co_await core::run_blocking([&out] { return parse_sqlite_rows(out); });
    co_return rows;
}

}  // namespace velmora::adapters::external_sessions
