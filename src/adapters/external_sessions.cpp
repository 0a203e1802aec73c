#include "adapters/external_sessions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/async_runtime.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

// g++ 12 pairs Asio's frame allocator with the wrong delete after inlining and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmora::adapters::external_sessions {

namespace fs = std::filesystem;

namespace {

bool valid_name_with_suffix(const fs::path& p, std::string_view suffix) {
    const std::string name = p.filename().string();
    if (core::utf8_lossy(name) != name) return false;
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct Found {
    fs::path path;
    fs::file_time_type mtime;
};

std::vector<fs::path> newest_first(std::vector<Found> found) {
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime > b.mtime; });
    std::vector<fs::path> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.path));
    return out;
}

core::Result<std::string> read_text(const fs::path& path) {
    auto bytes = core::read_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()).context(fmt::format("read {}", path.string())));
    return core::utf8_lossy(*bytes);
}

// Lines split at "\n" with a closing "\r" removed, trimmed, blanks dropped.
std::vector<std::string_view> content_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = core::trim_unicode(line);
        if (!line.empty()) out.push_back(line);
        start = end + 1;
    }
    return out;
}

int64_t nanos(const struct statx_timestamp& t) {
    if (t.tv_sec < 0) return 0;
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// What `sqlite3 -json` printed, as its rows; nothing printed is no rows.
core::Result<std::vector<nlohmann::json>> parse_sqlite_rows(const std::string& out) {
    std::string text = core::utf8_lossy(out);
    std::string_view trimmed = core::trim_unicode(text);
    if (trimmed.empty()) return std::vector<nlohmann::json>{};
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(trimmed);
    } catch (const nlohmann::json::exception& e) {
        return core::fail(core::Error(e.what()).context("parse sqlite3 output"));
    }
    if (!parsed.is_array()) return core::fail("parse sqlite3 output: not a JSON array");
    std::vector<nlohmann::json> rows;
    rows.reserve(parsed.size());
    for (auto& r : parsed) rows.push_back(std::move(r));
    return rows;
}

}  // namespace

std::optional<fs::path> home_dir() {
    auto h = core::home_dir();
    if (!h) return std::nullopt;
    return *h;
}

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
            if (fe || fs::is_symlink(st)) continue;
            if (fs::is_directory(st)) {
                stack.push_back(e.path());
                continue;
            }
            if (!valid_name_with_suffix(e.path(), suffix)) continue;
            auto t = e.last_write_time(fe);
            if (fe) continue;
            found.push_back({e.path(), t});
        }
    }
    return newest_first(std::move(found));
}

core::Result<std::vector<nlohmann::json>> iter_json_lines(const fs::path& path) {
    VTRY(std::string text, read_text(path));
    std::vector<nlohmann::json> out;
    for (auto line : content_lines(text)) {
        auto v = nlohmann::json::parse(line, nullptr, false);
        if (!v.is_discarded()) out.push_back(std::move(v));
    }
    return out;
}

core::Result<std::optional<nlohmann::json>> read_first_json_line(const fs::path& path) {
    VTRY(std::string text, read_text(path));
    auto lines = content_lines(text);
    if (lines.empty()) return std::optional<nlohmann::json>{};
    try {
        return std::optional<nlohmann::json>(nlohmann::json::parse(lines.front()));
    } catch (const nlohmann::json::exception& e) {
        return core::fail(core::Error(e.what()).context(fmt::format("parse first json line of {}", path.string())));
    }
}

std::string normalize_cwd(std::string_view text) {
    std::string s(core::trim_unicode(text));
    if (s.empty()) return s;
    std::replace(s.begin(), s.end(), '\\', '/');
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.empty()) return "/";
    return s;
}

bool cwd_matches(std::string_view candidate, const fs::path& base) {
    std::string c = normalize_cwd(candidate);
    std::string b = normalize_cwd(base.string());
    if (c.empty() || b.empty()) return false;
    if (c == b) return true;
    return c.size() > b.size() && c.compare(0, b.size(), b) == 0 && c[b.size()] == '/';
}

std::string claude_encode_project_path(const fs::path& path) {
    std::string text = core::utf8_lossy(path.string());
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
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
    end = std::min(end, src.size());
    std::string head(src.substr(0, end));
    if (end < src.size()) head += "\u2026";
    return head;
}

std::optional<model::ThreadIdentity> file_identity(const fs::path& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) != 0) return std::nullopt;
    int64_t created = (st.stx_mask & STATX_BTIME) ? nanos(st.stx_btime) : 0;
    int64_t modified = nanos(st.stx_mtime);
    model::ThreadIdentity id;
    id.size = st.stx_size;
    id.fingerprint = fmt::format("ctime:{}:mtime:{}:size:{}", created, modified, id.size);
    return id;
}

std::optional<std::string> epoch_to_iso(std::optional<int64_t> value) {
    if (!value) return std::nullopt;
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

std::string extract_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_array()) return {};
    std::string out;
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

core::Result<void> check_thread_id(std::string_view id) {
    if (id.empty()) return core::fail("invalid thread id: empty");
    if (id == "." || id == "..") return core::failf("invalid thread id \"{}\"", id);
    if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return core::failf("invalid thread id \"{}\": must be one plain name", core::utf8_lossy(id));
    return {};
}

core::Result<void> check_argument_thread_id(std::string_view id) {
    VTRY_VOID(check_thread_id(id));
    if (id.starts_with('-'))
        return core::failf("invalid thread id \"{}\": must not begin with \"-\"", core::utf8_lossy(id));
    return {};
}

const nlohmann::json* member(const nlohmann::json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

const nlohmann::json* member(const nlohmann::json* v, std::string_view key) { return v ? member(*v, key) : nullptr; }

std::optional<std::string> string_value(const nlohmann::json* v) {
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::string> string_member(const nlohmann::json& v, std::string_view key) {
    return string_value(member(v, key));
}

std::optional<int64_t> integer_value(const nlohmann::json* v) {
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    return v->get<int64_t>();
}

std::optional<int64_t> integer_member(const nlohmann::json& v, std::string_view key) {
    return integer_value(member(v, key));
}

std::string output_text(const nlohmann::json* v) {
    if (!v || v->is_null()) return {};
    if (v->is_string()) return v->get<std::string>();
    return v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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
    if (ran->out_truncated)
        co_return core::failf("sqlite3 printed more than {} bytes reading {}", max_output, db.string());
    // A large answer takes a while to parse: not on a runtime thread.
    std::string out = std::move(ran->out);
    auto rows = co_await core::run_blocking([&out] { return parse_sqlite_rows(out); });
    co_return rows;
}

}  // namespace velmora::adapters::external_sessions
