/*
 * Reads Copilot's saved sessions, one folder each under the session root, into thread listings and
 * thread items. A listing takes id, folder, title and times from workspace.yaml and the state from
 * the end of events.jsonl; reading a thread decodes that same log row by row. The static functions
 * do the blocking file work, and the two coroutines run them on the blocking pool. Missing files
 * and folders count as nothing to show, not as errors.
 */
#include "adapters/copilot.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "adapters/external_sessions.hpp"
#include "core/async_runtime.hpp"
#include "core/files.hpp"
#include "core/lenient_json.hpp"
#include "core/text.hpp"

namespace velmora::adapters {

namespace fs = std::filesystem;
namespace es = external_sessions;
using model::ContentPart;
using model::ThreadItem;
using core::lenient::member;
using core::lenient::output_text;
using core::lenient::string_member;

namespace {

// Takes off one matching pair of quotes and leaves escapes inside as written: "a b" in quotes
// gives a b, while a lone quote or a mismatched pair stays whole. The size test keeps a single
// quote from counting as both ends. The result is a view into the argument.
std::string_view unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

// Reads only top-level "key: value" lines, not YAML in general. Unknown keys are ignored, and a
// key given twice keeps its last value.
CopilotWorkspace parse_copilot_workspace(std::string_view text) {
    CopilotWorkspace ws;
    size_t start = 0;
    // Ends once start passes the size: "id: a" has 5 characters, so end is 5, start becomes 6 and
    // the loop stops. A final newline only adds one empty line, which is skipped.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Trailing white space off (a "\r" with it); what the line begins with is kept.
        std::string_view trimmed = core::trim_unicode(line);
        if (trimmed.empty()) continue;
        // trimmed is a view into line, so its end minus line's start is the length to keep: for "
        // a \r" that is 2 + 1 = 3, leaving "  a". The indent has to survive because the next test
        // tells nested lines by it.
        line = line.substr(0, static_cast<size_t>(trimmed.data() + trimmed.size() - line.data()));
        if (line.front() == ' ' || line.front() == '\t') continue;  // nested content
        // Only the first colon splits, so created_at: 2025-01-02T03:04:05Z keeps the colons of its
        // time.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = core::trim_unicode(line.substr(0, colon));
        // Trimmed before unquoting, so the quotes are at the ends to be found; blanks inside them
        // are kept.
        std::string value(unquote(core::trim_unicode(line.substr(colon + 1))));
        if (key == "id")
            ws.id = std::move(value);
        else if (key == "cwd")
            ws.cwd = std::move(value);
        else if (key == "summary")
            ws.summary = std::move(value);
        else if (key == "created_at")
            ws.created_at = std::move(value);
        else if (key == "updated_at")
            ws.updated_at = std::move(value);
    }
    return ws;
}

// COPILOT_HOME stands in for the whole ".copilot" folder: /data/cp gives /data/cp/session-state. A
// blank value counts as unset. The folder need not exist.
std::optional<fs::path> CopilotAdapter::sessions_root() {
    if (const char* h = std::getenv("COPILOT_HOME")) {
        std::string_view v = core::trim_unicode(h);
        if (!v.empty()) return fs::path(std::string(v)) / "session-state";
    }
    auto home = es::home_dir();
    if (!home) return std::nullopt;
    return *home / ".copilot" / "session-state";
}

// Absent when there is no log or it cannot be read; "running" when the log has neither an error
// nor an end row. With session.error followed later by session.end, the backward read meets the
// end first and gives "completed".
std::optional<std::string> CopilotAdapter::session_state(const fs::path& events_file) {
    std::error_code ec;
    if (!fs::exists(events_file, ec)) return std::nullopt;
    // The log's last rows decide: read from its end.
    std::string state = "running";
    auto read = es::for_each_json_line_backward(events_file, [&state](nlohmann::json&& row) {
        auto type = string_member(row, "type");
        if (type == "session.error")
            state = "failed";
        else if (type == "session.end")
            state = "completed";
        else
            return true;
        // Stops at the first deciding row from the end, so older rows cannot overwrite the state.
        return false;
    });
    if (!read) return std::nullopt;
    return state;
}

// Gives one item per row, or none for a message without text.
std::vector<ThreadItem> CopilotAdapter::decode_event(const nlohmann::json& row) {
    auto at = string_member(row, "timestamp");
    std::string type = string_member(row, "type").value_or("");
    const nlohmann::json* data_p = member(row, "data");
    // Null when the row has no "data", so the lookups below need no separate case. The pointers
    // member() gives for it point into this local copy and are used before it goes.
    const nlohmann::json data = data_p ? *data_p : nlohmann::json();

    auto message = [&](std::string role, ContentPart::Type part) -> std::vector<ThreadItem> {
        auto content = string_member(data, "content");
        if (!content || content->empty()) return {};
        return {ThreadItem{ThreadItem::Message{std::move(role), {ContentPart{part, std::move(*content)}}, at}}};
    };

    if (type == "user.message") return message("user", ContentPart::Type::InputText);
    // Both row names stand for the assistant's side and decode alike.
    if (type == "agent.message" || type == "assistant.message") return message("assistant", ContentPart::Type::OutputText);
    if (type == "tool.call") {
        const auto* args = member(data, "args");
        return {ThreadItem{ThreadItem::FunctionCall{string_member(data, "name").value_or(""),
                                                    args ? *args : nlohmann::json(), string_member(data, "id"), at}}};
    }
    if (type == "tool.result") {
        // "call_id" wins whenever it is there, even when it is not text.
        const char* key = member(data, "call_id") ? "call_id" : "id";
        // With "call_id": 7 and "id": "a" the result's id is empty, not "a".
        return {ThreadItem{ThreadItem::FunctionCallOutput{string_member(data, key).value_or(""),
                                                          output_text(member(data, "output")), at}}};
    }
    // Other rows are kept whole under a prefixed type; a row without a type becomes "copilot:".
    return {ThreadItem{ThreadItem::Other{"copilot:" + type, data, at}}};
}

// Has no way to fail: a session that cannot be read is left out, and a root that cannot be opened
// gives an empty list.
std::vector<model::ThreadInfo> CopilotAdapter::list_threads_now(const std::optional<std::string>& cwd) {
    std::vector<model::ThreadInfo> out;
    auto root = sessions_root();
    if (!root) return out;
    std::error_code ec;
    if (!fs::is_directory(*root, ec)) return out;
    fs::directory_iterator it(*root, ec);
    if (ec) return out;
    // increment(ec) reports an error where ++ would throw; the sessions gathered up to then are
    // still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path dir = it->path();
        std::error_code fe;
        if (!it->is_directory(fe) || fe) continue;
        // Bounded to 1,048,576 bytes; a failed read skips this session alone.
        auto bytes = core::read_file_bounded(dir / "workspace.yaml", 1024 * 1024);
        if (!bytes) continue;
        CopilotWorkspace ws = parse_copilot_workspace(core::utf8_lossy(*bytes));
        // read_thread_now uses the id as a folder name, so a listed thread can be opened only
        // where this id equals its folder's name.
        if (ws.id.empty()) continue;
        // Filtered before session_state runs, so the event logs of other folders are not opened.
        if (cwd && !es::cwd_matches(ws.cwd, fs::path(*cwd))) continue;

        model::ThreadInfo t;
        t.id = ws.id;
        // A blank summary leaves the title unset; any other is kept untrimmed.
        if (!core::trim_unicode(ws.summary).empty()) t.title = ws.summary;
        if (!ws.cwd.empty()) t.cwd = ws.cwd;
        t.created_at = ws.created_at;
        t.updated_at = ws.updated_at ? ws.updated_at : ws.created_at;
        t.archived = false;
        t.runtime_kind = "copilot";
        t.source_path = core::utf8_lossy(dir.string());
        t.state = session_state(dir / "events.jsonl");
        out.push_back(std::move(t));
    }
    // Newest first by the text as written; sessions without a time last.
    std::stable_sort(out.begin(), out.end(), [](const model::ThreadInfo& a, const model::ThreadInfo& b) {
        // Two sessions without a time compare as equal, so they stay in directory order.
        if (!a.updated_at || !b.updated_at) return a.updated_at.has_value() && !b.updated_at.has_value();
        return *a.updated_at > *b.updated_at;
    });
    return out;
}

core::Result<std::vector<ThreadItem>> CopilotAdapter::read_thread_now(const std::string& thread_id,
                                                                     const es::ReadLimits& limits) {
    // An id that is not one plain folder name names no session.
    if (!es::check_thread_id(thread_id)) return std::vector<ThreadItem>{};
    auto root = sessions_root();
    if (!root) return std::vector<ThreadItem>{};
    // The id becomes part of a path here, which is why it has to be checked first.
    const fs::path events = *root / thread_id / "events.jsonl";
    std::error_code ec;
    if (!fs::exists(events, ec)) return std::vector<ThreadItem>{};
    return es::read_thread_items(events, decode_event, limits);
}

boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> CopilotAdapter::list_threads(
    std::optional<std::string> cwd) const {
    // By reference: the parameters live in this frame across the wait. The listing cannot fail, so the pool hands
    // back the plain list: a Result moved through the hand-over gave g++ 12 a false -Wmaybe-uninitialized (Release).
    auto threads = co_await core::run_blocking([&cwd] { return list_threads_now(cwd); });
    // The plain list becomes a successful Result here.
    co_return threads;
}

// The folder is ignored: the id alone leads to the session's log.
boost::asio::awaitable<core::Result<std::vector<ThreadItem>>> CopilotAdapter::read_thread(
    std::string thread_id, std::optional<std::string>) const {
    co_return co_await core::run_blocking(
        [this, &thread_id]() -> core::Result<std::vector<ThreadItem>> { return read_thread_now(thread_id, limits_); });
}

}  // namespace velmora::adapters
