/*
 * Reads opencode's sessions from its SQLite database by running `sqlite3`, and sends a turn by
 * running the `opencode` tool once. Listing and reading both find the database path, run their
 * queries and hand the printed rows to a decoder that works on rows alone, touching neither disk
 * nor process. Row order carries through to the results, so the "order by" clauses are part of
 * what callers see. With no database path both give an empty result, not an error. Sending leaves
 * the database to the tool and reports only whether the run succeeded.
 */
#include "adapters/opencode.hpp"

#include <cstdlib>
#include <limits>
#include <map>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "adapters/external_sessions.hpp"
#include "adapters/one_shot.hpp"
#include "core/async_runtime.hpp"
#include "core/lenient_json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace velmora::adapters {

namespace fs = std::filesystem;
namespace es = external_sessions;
using model::ContentPart;
using model::ThreadItem;
namespace lenient = core::lenient;
using lenient::member;
using lenient::output_text;

namespace {

// The JSON held in a text column; nothing when the column is not text or does not parse.
std::optional<nlohmann::json> json_column(const nlohmann::json& row, const char* key) {
    // The row is already parsed JSON, but this column holds a JSON document as a string, so it
    // needs a second parse of its own.
    auto text = lenient::string_value(member(row, key));
    if (!text) return std::nullopt;
    auto v = lenient::parse(*text, "opencode database");
    if (!v) return std::nullopt;
    return std::move(*v);
}

// The left join keeps sessions whose project row is missing; their worktree and project_name are
// then null. Nothing sorts the rows later, so this order is the order of the thread list. The
// column names, with the alias project_name, are the keys that threads_from_rows looks up.
const std::string kListQuery =
    "select s.id, s.title, s.directory, s.time_created, s.time_updated, s.time_archived, p.worktree, "
    "p.name as project_name from session s left join project p on p.id = s.project_id "
    "order by s.time_updated desc";

}  // namespace


// Absent unless the value is an integer. For example 1700000000000 is above 10^12 and so taken as
// milliseconds, and 1700000000 as seconds; both give 14 November 2023, 22:13:20 UTC.
std::optional<std::string> opencode_time(const nlohmann::json* value) {
    auto n = lenient::integer_value(value);
    if (!n) return std::nullopt;
    return es::epoch_to_iso(*n);
}

// The first usable setting wins, and whether the file exists is not checked here. The two
// variables differ in depth: "/data" gives "/data/opencode.db" from OPENCODE_DATA_DIR but
// "/data/opencode/opencode.db" from XDG_DATA_HOME.
std::optional<fs::path> OpencodeAdapter::db_path() {
    if (const char* d = std::getenv("OPENCODE_DATA_DIR")) {
        std::string_view v = core::trim_unicode(d);
        // A blank or non-UTF-8 value counts as unset and falls through to the next choice.
        if (!v.empty() && core::is_valid_utf8(v)) return fs::path(std::string(v)) / "opencode.db";
    }
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "opencode" / "opencode.db";
    auto home = es::home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share" / "opencode" / "opencode.db";
}


std::vector<model::ThreadInfo> OpencodeAdapter::threads_from_rows(const std::vector<nlohmann::json>& rows,
                                                                  const std::optional<std::string>& cwd,
                                                                  const std::string& source_path) {
    std::vector<model::ThreadInfo> out;
    for (const auto& row : rows) {
        // A null or missing time, or one that is not an integer, leaves the session in the list.
        const auto* archived = member(row, "time_archived");
        if (archived && archived->is_number_integer()) continue;  // any integer, 0 too
        const auto* id = member(row, "id");
        if (!id || id->is_null()) continue;
        auto directory = lenient::string_value(member(row, "directory"));
        auto worktree = lenient::string_value(member(row, "worktree"));
        if (cwd) {
            fs::path base(*cwd);
            // Either folder is enough: with base "/w/app", a session in "/other" whose worktree is
            // "/w/app" is still listed.
            bool in = (directory && es::cwd_matches(*directory, base)) || (worktree && es::cwd_matches(*worktree, base));
            if (!in) continue;
        }
        model::ThreadInfo t;
        t.id = lenient::string_value(id).value_or("");
        // A text title decides alone, even a blank one; the project's name only stands in for a missing one.
        auto title = lenient::string_value(member(row, "title"));
        if (!title) title = lenient::string_value(member(row, "project_name"));
        if (title && !core::trim_unicode(*title).empty()) t.title = std::move(title);
        // A session matched only by its worktree still shows its own directory, which can lie
        // outside the folder asked for.
        t.cwd = directory ? directory : worktree;
        t.created_at = opencode_time(member(row, "time_created"));
        t.updated_at = opencode_time(member(row, "time_updated"));
        t.archived = false;
        t.runtime_kind = "opencode";
        t.source_path = source_path;
        out.push_back(std::move(t));
    }
    return out;
}

// Works in two passes: the messages are indexed by id for their role and time, then the parts are
// walked in row order and make the items. A message without parts therefore gives nothing.
std::vector<ThreadItem> OpencodeAdapter::items_from_rows(const std::vector<nlohmann::json>& messages,
                                                         const std::vector<nlohmann::json>& parts) {
    struct Msg {
        std::string role;
        std::optional<std::string> at;
    };
    std::map<std::string, Msg, std::less<>> by_id;
    for (const auto& row : messages) {
        auto id = lenient::string_value(member(row, "id"));
        auto data = json_column(row, "data");
        if (!id || !data) continue;
        Msg m;
        m.role = lenient::string_value(member(*data, "role")).value_or("assistant");
        // The time inside the JSON comes first; the row's column only fills in for it.
        m.at = opencode_time(member(member(*data, "time"), "created"));
        if (!m.at) m.at = opencode_time(member(row, "time_created"));
        by_id[*id] = std::move(m);  // a later row with the same id wins
    }

    std::vector<ThreadItem> items;
    for (const auto& row : parts) {
        auto message_id = lenient::string_value(member(row, "message_id"));
        auto data = json_column(row, "data");
        if (!message_id || !data) continue;
        // A part whose message is unknown or was skipped above is kept, as the assistant's and
        // without a message time.
        Msg msg{"assistant", std::nullopt};
        if (auto it = by_id.find(*message_id); it != by_id.end()) msg = it->second;
        // The part's own start time, else its message's. The part's time_created column serves
        // only to order the query and is not read here.
        auto at = opencode_time(member(member(*data, "time"), "start"));
        if (!at) at = msg.at;
        auto type = lenient::string_value(member(*data, "type"));

        if (type == "reasoning") {
            std::string text(core::trim_unicode(lenient::string_value(member(*data, "text")).value_or("")));
            if (text.empty()) continue;
            items.push_back(ThreadItem{ThreadItem::Reasoning{{model::ReasoningSummary{std::move(text)}}, at}});
        } else if (type == "text") {
            std::string text(core::trim_unicode(lenient::string_value(member(*data, "text")).value_or("")));
            if (text.empty()) continue;
            // Any role other than "user" is shown as the assistant's.
            bool user = msg.role == "user";
            items.push_back(ThreadItem{ThreadItem::Message{
                user ? "user" : "assistant",
                {ContentPart{user ? ContentPart::Type::InputText : ContentPart::Type::OutputText, std::move(text)}},
                at}});
        } else if (type == "tool") {
            // One tool part gives at most one item, chosen by its status: an error keeps the whole
            // JSON, "completed" gives the output, anything else gives the call.
            auto tool = lenient::string_value(member(*data, "tool"));
            if (!tool || tool->empty()) continue;
            // Without an id the tool's name stands in, so the item still has a call id.
            std::string call_id = lenient::string_value(member(*data, "id")).value_or(*tool);
            const auto* state = member(*data, "state");
            auto status = lenient::string_value(member(state, "status"));
            if (status == "error") {
                items.push_back(ThreadItem{ThreadItem::Other{"opencode:tool:error", *data, at}});
            } else if (status == "completed") {
                items.push_back(
                    ThreadItem{ThreadItem::FunctionCallOutput{std::move(call_id), output_text(member(state, "output")), at}});
            } else {
                // Reached for every other status and for none at all; a missing input becomes JSON
                // null.
                const auto* input = member(state, "input");
                items.push_back(ThreadItem{
                    ThreadItem::FunctionCall{*tool, input ? *input : nlohmann::json(), std::move(call_id), at}});
            }
        } else {
            // Unknown kinds are kept whole: a type "snapshot" becomes "opencode:snapshot", and a
            // missing type becomes "opencode:".
            items.push_back(ThreadItem{ThreadItem::Other{"opencode:" + type.value_or(""), *data, at}});
        }
    }
    return items;
}

boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> OpencodeAdapter::list_threads(
    std::optional<std::string> cwd) const {
    auto db = db_path();
    if (!db) co_return std::vector<model::ThreadInfo>{};
    // The folder filter runs on the rows afterwards, so the query stays fixed text and paths are
    // compared after normalize_cwd.
    VCO_TRY(auto rows, co_await es::sqlite_json_rows(*db, kListQuery));
    co_return threads_from_rows(rows, cwd, core::utf8_lossy(db->string()));
}

// The folder argument is ignored, since the id alone selects the session.
boost::asio::awaitable<core::Result<std::vector<ThreadItem>>> OpencodeAdapter::read_thread(
    std::string thread_id, std::optional<std::string>) const {
    // The id goes into the query text (sqlite3 takes no bound parameters): one plain name, quoted.
    VCO_TRY_VOID(es::check_thread_id(thread_id));
    auto db = db_path();
    if (!db) co_return std::vector<ThreadItem>{};
    // check_thread_id lets a single quote through, so the quoting matters: a'b becomes 'a''b'.
    const std::string id = es::sql_string_literal(thread_id);
    // Equal times keep the tool's own id order, which follows creation.
    VCO_TRY(auto messages,
            co_await es::sqlite_json_rows(*db, fmt::format("select id, time_created, data from message where session_id = "
                                                        "{} order by time_created asc, id asc",
                                                        id)));
    // This order becomes the order of the thread's items.
    VCO_TRY(auto parts, co_await es::sqlite_json_rows(
                            *db, fmt::format("select id, message_id, time_created, data from part where session_id = "
                                             "{} order by time_created asc, id asc",
                                             id)));
    co_return items_from_rows(messages, parts);
}

boost::asio::awaitable<core::Result<void>> OpencodeAdapter::send_turn(std::string thread_id,
                                                                      std::optional<std::string> cwd,
                                                                      std::vector<model::TurnInputItem> input,
                                                                      Confine confine) const {
    // The input is checked before the id, so a blank turn fails with "empty turn input" whatever
    // the id is; nothing is started until both pass.
    VCO_TRY(std::string prompt, flatten_turn_input(input));
    // The id is the value of --session: one plain name that the tool cannot take for an option of its own
    // ("--session --help" prints the help and exits 0, as if the turn had been sent).
    if (auto ok = es::check_argument_thread_id(thread_id); !ok)
        co_return std::unexpected(std::move(ok.error()).context("opencode.send_turn"));
    std::optional<fs::path> dir;
    if (cwd) dir = fs::path(*cwd);
    // "--" ends the options: a turn such as "-h" is the prompt, not the help flag.
    std::vector<std::string> args{"run", "--session", std::move(thread_id), "--", std::move(prompt)};
    // The limit is spelled out only because `confine` comes after it. A turn that runs past these
    // 300 seconds is killed and reported as a failure.
    co_return co_await spawn_cli_oneshot("opencode", std::move(args), "opencode.send_turn", std::move(dir), kOneShotLimit,
                                         std::move(confine));
}

}  // namespace velmora::adapters
