/*
 * Lists and reads conversations from the transcripts below ~/.cursor/projects and sends follow-up
 * turns by running `agent`. A listing first finds the project folders, then loads the composer
 * rows of the state database, and last joins the two by transcript file name. Reading one thread
 * skips the database and goes straight to the file its id names. Folder walks and transcript reads
 * run on the blocking pool, and the only state the adapter itself adds is its read limits.
 */
#include "adapters/cursor.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "adapters/external_sessions.hpp"
#include "adapters/one_shot.hpp"
#include "core/async.hpp"
#include "core/lenient_json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace velmora::adapters {

namespace fs = std::filesystem;
namespace es = external_sessions;
using nlohmann::json;
using core::lenient::integer_member;
using core::lenient::member;
using core::lenient::string_member;
using model::ContentPart;
using model::ThreadInfo;
using model::ThreadItem;

namespace {

// A row key is this prefix followed by the composer id, so "composerData:abc" becomes the map key
// "abc". The pattern in the query below must keep the same prefix, because composer_meta_from_rows
// drops rows that do not start with it.
constexpr std::string_view kComposerPrefix = "composerData:";
constexpr std::string_view kComposerQuery = "select key, value from cursorDiskKV where key like 'composerData:%'";

// Its metadata can be read (a link counts by its target).
bool has_metadata(const fs::path& p) {
    // The error_code form keeps an unreadable path from throwing; a link whose target is gone
    // counts as absent.
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

// Every role but "user", an empty one included, counts as output text.
ContentPart text_part(const std::string& role, std::string text) {
    return ContentPart{role == "user" ? ContentPart::Type::InputText : ContentPart::Type::OutputText, std::move(text)};
}

// The projects folder's name for a workspace; empty when the workspace names no plain folder there.
std::string encode_workspace(const fs::path& workspace) {
    // "/home/me/app" gives "home-me-app"; "C:\work" turns into "C:/work", then "C:-work", then
    // "C--work".
    std::string s = core::utf8_lossy(workspace.string());
    std::replace(s.begin(), s.end(), '\\', '/');
    // Leading slashes go before the others turn into "-", or the name would start with a dash. For
    // a path of slashes alone the search gives npos, which min() cuts to the size, so the whole
    // string is erased and the result is empty.
    s.erase(0, std::min(s.find_first_not_of('/'), s.size()));
    std::replace(s.begin(), s.end(), '/', '-');
    std::replace(s.begin(), s.end(), ':', '-');
    // "." or ".." would name the projects folder itself or its parent.
    if (s == "." || s == "..") return {};
    return s;
}

// The transcript's modification time, whole seconds; absent before 1970.
std::optional<std::string> file_time(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    // The file clock may count from another epoch than Unix time, so the value is converted to the
    // system clock before it is taken as epoch seconds.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::file_clock::to_sys(t).time_since_epoch())
                    .count();
    if (secs < 0) return std::nullopt;
    return es::epoch_to_iso(secs);
}

// The text of a user line; empty for any other line.
std::string user_line_text(const json& line) {
    // The role is optional here, and a line without one also compares unequal to "user".
    if (string_member(line, "role") != "user") return {};
    const json* content = member(member(line, "message"), "content");
    return content ? es::extract_text(*content) : std::string();
}

// Keeps apart a file without one JSON line, which scan_projects leaves out, and a file that has
// lines but no user text, which is listed without a title.
struct TranscriptHead {
    bool any_line = false;
    std::optional<std::string> title;  // trimmed
};

// The transcript read only as far as its title: the first user line with text (when `want_title`).
std::optional<TranscriptHead> transcript_head(const fs::path& file, bool want_title, const es::ReadLimits& limits) {
    TranscriptHead head;
    auto read = es::for_each_json_line(
        file,
        [&](json&& line) {
            head.any_line = true;
            // When the database already gave a name, the first line is enough: it proves that the
            // transcript is not empty.
            if (!want_title) return false;
            std::string text = user_line_text(line);
            // A user line with blank text does not settle the title, so the search goes on to the
            // next line.
            if (core::blank(text)) return true;
            head.title = std::string(core::trim_unicode(text));
            return false;
        },
        limits);
    // A file that cannot be read gives no head, and scan_projects then skips that one file instead
    // of failing the listing.
    if (!read) return std::nullopt;
    return head;
}

// Threads without a time go to the end, and equal ones keep the order in which they were found.
// Two absent times must compare as equivalent, or the comparison would break the ordering that
// stable_sort requires. Times are compared as text, which relies on epoch_to_iso writing them in
// one form.
void sort_newest_first(std::vector<ThreadInfo>& threads) {
    std::stable_sort(threads.begin(), threads.end(), [](const ThreadInfo& a, const ThreadInfo& b) {
        if (!a.updated_at || !b.updated_at) return a.updated_at.has_value() && !b.updated_at.has_value();
        return *a.updated_at > *b.updated_at;
    });
}

core::Result<std::vector<ThreadInfo>> scan_projects(const std::vector<fs::path>& dirs, const CursorComposerMap& meta,
                                                    const es::ReadLimits& limits) {
    std::vector<ThreadInfo> out;
    for (const auto& dir : dirs) {
        const std::string folder = dir.filename().string();
        std::optional<std::string> cwd;
        // Rebuilds a path from the folder name: "home-me-app" gives "/home/me/app". A name that is
        // not valid UTF-8 leaves the threads of this folder without a cwd.
        if (core::is_valid_utf8(folder)) {
            cwd = "/" + folder;
            std::replace(cwd->begin(), cwd->end(), '-', '/');
        }
        const fs::path transcripts = dir / "agent-transcripts";
        // A project without transcripts is passed over, but a transcripts folder that exists and
        // cannot be opened fails the whole listing.
        if (!has_metadata(transcripts)) continue;
        std::error_code ec;

        std::vector<fs::path> files;
        fs::directory_iterator it(transcripts, ec);
        if (ec) return core::fail(ec.message());
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            // An error while stepping ends the walk of this project only; the files collected so
            // far are still used.
            if (ec) break;
            std::error_code fe;
            // Transcripts are looked for one level down, in a folder for each conversation; plain
            // files lying directly in "agent-transcripts" are ignored.
            if (!it->is_directory(fe) || fe) continue;
            VTRY(auto found, es::list_files_with_suffix(it->path(), ".jsonl"));
            files.insert(files.end(), found.begin(), found.end());
        }

        for (const auto& file : files) {
            std::string name = file.filename().string();
            // The listing above returned only names with this suffix, so the subtraction cannot
            // wrap: "abc.jsonl" has 9 characters, 6 are cut, and the id is "abc". A file named
            // just ".jsonl" leaves an empty id and is skipped below.
            name.resize(name.size() - std::string_view(".jsonl").size());
            if (name.empty() || !core::is_valid_utf8(name)) continue;
            auto m = meta.find(name);
            // A name from the database wins, even a blank one.
            const bool named = m != meta.end() && m->second.name;
            auto head = transcript_head(file, !named, limits);
            if (!head || !head->any_line) continue;

            ThreadInfo t;
            t.id = name;
            std::optional<std::string> title = named ? m->second.name : head->title;
            // A blank name from the database ends as no title at all, since the transcript was not
            // searched for one in that case.
            if (title && !core::blank(*title)) t.title = std::move(title);
            t.cwd = cwd;
            if (m != meta.end()) {
                t.created_at = m->second.created_at;
                t.updated_at = m->second.updated_at;
                t.state = m->second.status;
            }
            // The file's modification time only fills in for a missing database time; `created_at`
            // has no such substitute.
            if (!t.updated_at) t.updated_at = file_time(file);
            t.runtime_kind = "cursor";
            t.source_path = core::utf8_lossy(file.string());
            out.push_back(std::move(t));
        }
    }
    // Sorted once after all projects are collected, so the order runs across projects and not
    // within each.
    sort_newest_first(out);
    return out;
}

// Ids reach a path here; ":" is refused too, since the workspace names use it as a separator.
bool plain_thread_id(std::string_view id) {
    return es::check_thread_id(id).has_value() && id.find(':') == std::string_view::npos;
}

}  // namespace

std::vector<fs::path> CursorAdapter::project_dirs(const std::optional<fs::path>& workspace) {
    auto home = es::home_dir();
    if (!home) return {};
    const fs::path projects = *home / ".cursor" / "projects";
    std::error_code ec;
    if (workspace) {
        std::string name = encode_workspace(*workspace);
        if (name.empty()) return {};
        fs::path candidate = projects / name;
        // This test follows links, so a workspace's own folder may be a symbolic link, unlike in
        // the walk over all folders below.
        if (fs::is_directory(candidate, ec)) return {candidate};
        return {};
    }
    std::vector<fs::path> out;
    fs::directory_iterator it(projects, ec);
    // A missing or unreadable projects folder means no threads, not an error.
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code fe;
        // symlink_status looks at the entry itself, so a link to a folder is not taken for a
        // folder.
        auto st = it->symlink_status(fe);
        if (fe || !fs::is_directory(st)) continue;
        out.push_back(it->path());
    }
    return out;
}

std::optional<fs::path> CursorAdapter::global_state_db_path() {
    auto home = es::home_dir();
    if (!home) return std::nullopt;
    // The editor keeps its data in the XDG configuration folder, ~/.config unless the variable names another.
    fs::path config = *home / ".config";
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') config = x;
    fs::path linux_db = config / "Cursor" / "User" / "globalStorage" / "state.vscdb";
    fs::path mac_db = *home / "Library" / "Application Support" / "Cursor" / "User" / "globalStorage" / "state.vscdb";
    std::error_code ec;
    // With neither file present the Linux path is still returned, so a caller has to test for
    // existence, as load_composer_meta does.
    if (!fs::exists(linux_db, ec) && fs::exists(mac_db, ec)) return mac_db;
    return linux_db;
}

CursorComposerMap CursorAdapter::composer_meta_from_rows(const std::vector<json>& rows) {
    CursorComposerMap out;
    for (const auto& row : rows) {
        auto key = string_member(row, "key");
        auto value = string_member(row, "value");
        // Rows are dropped one at a time: a missing key or value, another prefix or a value that
        // does not parse costs only that row. SQLite's LIKE ignores ASCII case by default, while
        // this check is exact.
        if (!key || !value || !key->starts_with(kComposerPrefix)) continue;
        auto parsed = core::lenient::parse(*value, "cursor state database");
        if (!parsed) continue;
        const json& v = *parsed;
        CursorComposerMeta m;
        m.name = string_member(v, "name");
        m.status = string_member(v, "status");
        m.created_at = es::epoch_to_iso(integer_member(v, "createdAt"));
        // The checkpoint time, when it is a number, decides alone.
        if (auto cp = integer_member(v, "conversationCheckpointLastUpdatedAt"))
            m.updated_at = es::epoch_to_iso(cp);
        else
            m.updated_at = es::epoch_to_iso(integer_member(v, "lastUpdatedAt"));
        out.insert_or_assign(key->substr(kComposerPrefix.size()), std::move(m));
    }
    return out;
}

boost::asio::awaitable<core::Result<CursorComposerMap>> CursorAdapter::load_composer_meta() {
    auto db = global_state_db_path();
    if (!db) co_return CursorComposerMap{};
    // A database that is not there is a success with an empty map, so list_threads logs only when
    // the query itself fails.
    if (!has_metadata(*db)) co_return CursorComposerMap{};
    VCO_TRY(auto rows, co_await es::sqlite_json_rows(*db, std::string(kComposerQuery)));
    co_return composer_meta_from_rows(rows);
}

// Content comes in two shapes: a value that is not an array becomes at most one message, while an
// array of blocks is split into one message for all its text plus separate items for tool calls,
// tool results and unknown blocks. A line without content gives no items.
std::vector<ThreadItem> CursorAdapter::decode_line(const json& line) {
    std::vector<ThreadItem> items;
    const std::string role = string_member(line, "role").value_or("");
    const json* msg = member(line, "message");
    const json* content = msg ? member(*msg, "content") : nullptr;
    if (!content) return items;

    if (!content->is_array()) {
        // This text is kept as extracted, blank ends included, whereas the text blocks of an array
        // are trimmed.
        std::string text = es::extract_text(*content);
        if (!core::blank(text))
            items.push_back(ThreadItem{ThreadItem::Message{role, {text_part(role, std::move(text))}, std::nullopt}});
        return items;
    }

    // Gathers the text of all blocks, even those that stand between tool blocks, into a single
    // message.
    std::vector<ContentPart> parts;
    for (const auto& block : *content) {
        auto type = string_member(block, "type");
        if (type == "text") {
            if (auto text = string_member(block, "text")) {
                std::string_view t = core::trim_unicode(*text);
                if (!t.empty()) parts.push_back(text_part(role, std::string(t)));
            }
        } else if (type == "tool_use") {
            auto name = string_member(block, "name");
            if (!name || name->empty()) continue;
            // A call without "input" carries JSON null as its arguments. Its "id" is what a later
            // result names in "tool_use_id".
            const json* input = member(block, "input");
            items.push_back(ThreadItem{ThreadItem::FunctionCall{*name, input ? *input : json(nullptr),
                                                                string_member(block, "id"), std::nullopt}});
        } else if (type == "tool_result") {
            const json* c = member(block, "content");
            std::string output = c ? es::extract_text(*c) : std::string();
            // A result without readable text is left out, so a call may have no matching output
            // item.
            if (core::blank(output)) continue;
            items.push_back(ThreadItem{ThreadItem::FunctionCallOutput{string_member(block, "tool_use_id").value_or(""),
                                                                      std::move(output), std::nullopt}});
        } else {
            // Unknown blocks are kept whole: type "image" gives "cursor:image", and a block
            // without a type gives "cursor:".
            items.push_back(ThreadItem{ThreadItem::Other{"cursor:" + type.value_or(""), block, std::nullopt}});
        }
    }
    // The line's text goes ahead of its tool and other items.
    if (!parts.empty())
        items.insert(items.begin(), ThreadItem{ThreadItem::Message{role, std::move(parts), std::nullopt}});
    return items;
}

boost::asio::awaitable<core::Result<std::vector<ThreadInfo>>> CursorAdapter::list_threads(
    std::optional<std::string> cwd) const {
    std::optional<fs::path> workspace;
    // Without a cwd the workspace stays empty, and project_dirs then returns all project folders.
    if (cwd) workspace = fs::path(*cwd);
    // Lambdas that reach run_blocking capture by reference: the frame outlives the wait, and g++ 12
    // mishandles temporaries with destructors inside co_await.
    auto dirs = co_await core::run_blocking([&workspace] { return project_dirs(workspace); });
    // Titles and times are a bonus: without the database the transcripts still list.
    auto meta = co_await load_composer_meta();
    CursorComposerMap map;
    if (meta)
        map = std::move(*meta);
    else
        spdlog::debug("cursor: state database not read{}", core::kv("error", meta.error().full()));
    // The lambda reads limits_ through `this`, so the adapter must stay alive until the scan is
    // done.
    co_return co_await core::run_blocking([this, &dirs, &map] { return scan_projects(dirs, map, limits_); });
}

boost::asio::awaitable<core::Result<std::vector<ThreadItem>>> CursorAdapter::read_thread(
    std::string thread_id, std::optional<std::string> cwd) const {
    // The id becomes part of a path below. An unusable one reads as an empty thread here, while
    // send_turn reports an error for it.
    if (!plain_thread_id(thread_id)) co_return std::vector<ThreadItem>{};
    std::optional<fs::path> workspace;
    if (cwd) workspace = fs::path(*cwd);
    co_return co_await core::run_blocking(
        [this, &workspace, &id = thread_id]() -> core::Result<std::vector<ThreadItem>> {
            for (const auto& dir : project_dirs(workspace)) {
                // The id names both the folder and the file: "abc" is read from
                // agent-transcripts/abc/abc.jsonl. The first project that has this file decides,
                // and a failure to read it is returned without trying the others.
                fs::path file = dir / "agent-transcripts" / id / (id + ".jsonl");
                if (!has_metadata(file)) continue;
                return es::read_thread_items(file, decode_line, limits_);
            }
            return std::vector<ThreadItem>{};
        });
}

boost::asio::awaitable<core::Result<void>> CursorAdapter::send_turn(std::string thread_id,
                                                                    std::optional<std::string> cwd,
                                                                    std::vector<model::TurnInputItem> input,
                                                                    Confine confine) const {
    // The prompt and the id are checked before anything is started, so bad input runs no process.
    VCO_TRY(std::string prompt, flatten_turn_input(input));
    // The agent finds the conversation by this id, so it must stay one plain name.
    VCO_TRY_VOID(es::check_thread_id(thread_id));
    std::optional<std::string> model;
    // An unset, blank or non-UTF-8 variable adds no --model option, which leaves the choice to the
    // agent.
    if (const char* m = std::getenv("CURSOR_AGENT_MODEL"); m && core::is_valid_utf8(m)) {
        std::string_view t = core::trim_unicode(m);
        if (!t.empty()) model = std::string(t);
    }
    // The id is joined to its option in one argument, so an id that starts with "-" cannot be read
    // as an option of its own.
    std::vector<std::string> args = {"-p", "--resume=" + thread_id, "-f"};
    if (model) {
        args.push_back("--model");
        args.push_back(*model);
    }
    // "--" ends the options: a turn such as "-rf now" is the prompt, not a flag.
    args.push_back("--");
    // The prompt must stay the last argument, after the "--".
    args.push_back(std::move(prompt));
    std::optional<fs::path> dir;
    if (cwd) dir = fs::path(*cwd);
    co_return co_await spawn_cli_oneshot("agent", std::move(args), "cursor.send_turn", std::move(dir), kOneShotLimit,
                                         std::move(confine));
}

}  // namespace velmora::adapters
