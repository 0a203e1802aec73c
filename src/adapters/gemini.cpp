#include "adapters/gemini.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <spdlog/spdlog.h>

#include "adapters/external_sessions.hpp"
#include "core/async.hpp"
#include "core/files.hpp"
#include "core/lenient_json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace velmora::adapters {

namespace fs = std::filesystem;
namespace es = external_sessions;
using nlohmann::json;
using core::lenient::member;
using core::lenient::string_member;
using model::ContentPart;
using model::ThreadInfo;
using model::ThreadItem;

namespace {

using core::blank;

std::string message_text(const json& message) {
    const json* c = member(message, "content");
    return c ? es::extract_text(*c) : std::string();
}

// The title a user message gives: its text trimmed (a prompt that came through standard input ends with a
// line feed); none for a blank text, and none for the stand-ins the tool writes as the user's (the context
// it opens every chat with, what its hooks add).
std::optional<std::string> title_text(const json& message) {
    if (string_member(message, "type") != "user") return std::nullopt;
    const std::string text = message_text(message);
    const std::string_view t = core::trim_unicode(text);
    if (t.empty() || t.starts_with("<session_context>") || t.starts_with("<hook_context>")) return std::nullopt;
    return std::string(t);
}

bool is_jsonl(const fs::path& file) { return file.extension() == ".jsonl"; }

// The messages of a chat file in the JSON-lines form, replayed as the tool replays it: a message record
// (one with an "id") adds a message or replaces the one with its id in place; {"$rewindTo": id} drops that
// message and every later one (all of them for an unknown id); {"$set": {...}} updates the chat's metadata,
// and replaces every message when it holds "messages"; a record with "sessionId" and "projectHash" is
// metadata (the first line), with "messages" of its own when the tool rewrote the file whole. `Msg` is what is
// kept of each message.
template <class Msg>
class ChatReplay {
public:
    using Keep = Msg (*)(const json& message);
    explicit ChatReplay(Keep keep) : keep_(keep) {}

    void apply(const json& record) {
        if (!record.is_object()) return;
        if (auto to = string_member(record, "$rewindTo")) return rewind_to(*to);
        if (auto id = string_member(record, "id")) return put(*id, record);
        if (const json* set = member(record, "$set"); set && set->is_object()) {
            if (const json* list = member(*set, "messages"); list && list->is_array()) {
                messages_.clear();
                index_.clear();
                put_all(*list);
            }
            merge(*set);
            return;
        }
        if (string_member(record, "sessionId") && string_member(record, "projectHash")) {
            merge(record);
            if (const json* list = member(record, "messages"); list && list->is_array()) put_all(*list);
        }
    }

    // Every line of `file` applied in turn; false when it cannot be read.
    bool read(const fs::path& file, const es::ReadLimits& limits) {
        auto read = es::for_each_json_line(
            file,
            [this](json&& record) {
                apply(record);
                return true;
            },
            limits);
        return read.has_value();
    }

    // Without the tool's metadata the file is not a chat of this form.
    bool has_metadata() const { return string_member(meta_, "sessionId") && string_member(meta_, "projectHash"); }
    const json& meta() const { return meta_; }
    const std::vector<std::pair<std::string, Msg>>& messages() const { return messages_; }

private:
    void put(const std::string& id, const json& message) {
        auto [it, fresh] = index_.try_emplace(id, messages_.size());
        if (fresh)
            messages_.emplace_back(id, keep_(message));
        else
            messages_[it->second].second = keep_(message);
    }
    void put_all(const json& list) {
        for (const auto& m : list)
            if (auto id = string_member(m, "id")) put(*id, m);
    }
    void rewind_to(const std::string& id) {
        auto it = index_.find(id);
        const size_t from = it == index_.end() ? 0 : it->second;
        for (size_t i = from; i < messages_.size(); ++i) index_.erase(messages_[i].first);
        messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(from), messages_.end());
    }
    void merge(const json& fields) {
        for (const auto& [key, value] : fields.items())
            if (key != "messages") meta_[key] = value;
    }

    Keep keep_;
    json meta_ = json::object();
    std::vector<std::pair<std::string, Msg>> messages_;
    std::unordered_map<std::string, size_t> index_;
};

json keep_whole(const json& message) { return message; }

// The older form, one JSON object for the whole chat; absent when it cannot be read, is past the size bound
// or is not JSON.
std::optional<json> read_one_object(const fs::path& file, const es::ReadLimits& limits) {
    if (auto size = es::check_file_size(file, limits); !size) {
        spdlog::warn("gemini: chat file not read{}", core::kv("error", size.error().full()));
        return std::nullopt;
    }
    auto bytes = core::read_file_bounded(file, limits.max_file_bytes);
    if (!bytes) {
        spdlog::warn("gemini: chat file not read{}", core::kv("error", bytes.error().full()));
        return std::nullopt;
    }
    auto v = core::lenient::parse(core::utf8_lossy(*bytes), file.string());
    if (!v) return std::nullopt;
    return std::move(*v);
}

// The chat as one object of the older form, whichever form the file has; absent when it cannot be read.
std::optional<json> read_session(const fs::path& file, const es::ReadLimits& limits) {
    if (!is_jsonl(file)) return read_one_object(file, limits);
    if (auto size = es::check_file_size(file, limits); !size) {
        spdlog::warn("gemini: chat file not read{}", core::kv("error", size.error().full()));
        return std::nullopt;
    }
    ChatReplay<json> chat(keep_whole);
    if (!chat.read(file, limits)) return std::nullopt;
    // The tool falls back to the older form for a file without its metadata line.
    if (!chat.has_metadata()) return read_one_object(file, limits);
    json session = chat.meta();
    json list = json::array();
    for (const auto& [id, message] : chat.messages()) list.push_back(message);
    session["messages"] = std::move(list);
    return session;
}

// What listing needs of one chat.
struct ChatSummary {
    std::optional<std::string> id;
    std::optional<std::string> title;
    std::optional<std::string> start;
    std::optional<std::string> last;
};

ChatSummary summary_of(const json& meta) {
    return {string_member(meta, "sessionId"), std::nullopt, string_member(meta, "startTime"),
            string_member(meta, "lastUpdated")};
}

// Listing keeps only each message's title, so a long chat costs little memory.
std::optional<ChatSummary> summarize(const fs::path& file, const es::ReadLimits& limits) {
    if (is_jsonl(file)) {
        ChatReplay<std::optional<std::string>> chat(title_text);
        if (!chat.read(file, limits)) return std::nullopt;
        if (chat.has_metadata()) {
            ChatSummary s = summary_of(chat.meta());
            for (const auto& [id, title] : chat.messages())
                if ((s.title = title)) break;
            return s;
        }
    }
    auto session = read_one_object(file, limits);
    if (!session) return std::nullopt;
    ChatSummary s = summary_of(*session);
    if (const json* messages = member(*session, "messages"); messages && messages->is_array())
        for (const auto& m : *messages)
            if ((s.title = title_text(m))) break;
    return s;
}

// A session outside the workspace is left out; one without a known project root never is.
bool in_workspace(const std::optional<std::string>& root, const std::optional<std::string>& workspace) {
    return !workspace || !root || es::cwd_matches(*root, fs::path(*workspace));
}

std::vector<ThreadInfo> scan_sessions(const std::optional<std::string>& workspace, const es::ReadLimits& limits) {
    std::vector<ThreadInfo> out;
    for (const auto& file : GeminiAdapter::session_files()) {
        auto chat = summarize(file, limits);
        if (!chat || !chat->id || chat->id->empty()) continue;
        auto root = GeminiAdapter::project_root_for_session(file);
        if (!in_workspace(root, workspace)) continue;
        ThreadInfo t;
        t.id = std::move(*chat->id);
        t.title = std::move(chat->title);
        t.cwd = root;
        t.created_at = std::move(chat->start);
        t.updated_at = chat->last ? std::move(chat->last) : t.created_at;
        t.runtime_kind = "gemini";
        t.source_path = core::utf8_lossy(file.string());
        out.push_back(std::move(t));
    }
    std::stable_sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) {
        if (!a.updated_at || !b.updated_at) return a.updated_at.has_value() && !b.updated_at.has_value();
        return *a.updated_at > *b.updated_at;
    });
    // The same chat saved twice (side by side, or in the older form beside the lines the tool continues it in
    // once resumed) is listed once: the newest.
    std::unordered_set<std::string> seen;
    std::erase_if(out, [&seen](const ThreadInfo& t) { return !seen.insert(t.id).second; });
    return out;
}

void decode_message(const json& m, std::vector<ThreadItem>& items) {
    const auto at = string_member(m, "timestamp");
    const bool user = string_member(m, "type") == "user";

    std::string text = message_text(m);
    if (!blank(text)) {
        ContentPart part{user ? ContentPart::Type::InputText : ContentPart::Type::OutputText, std::move(text)};
        items.push_back(ThreadItem{ThreadItem::Message{user ? "user" : "assistant", {std::move(part)}, at}});
    }

    if (const json* thoughts = member(m, "thoughts"); thoughts && thoughts->is_array()) {
        ThreadItem::Reasoning r;
        for (const auto& th : *thoughts) {
            auto desc = string_member(th, "description");
            if (!desc) continue;
            std::string_view d = core::trim_unicode(*desc);
            if (d.empty()) continue;
            r.summary.push_back({std::string(d)});
            // The time of the first described thought that has one (its own, else the message's).
            if (!r.at) {
                r.at = string_member(th, "timestamp");
                if (!r.at) r.at = at;
            }
        }
        if (!r.summary.empty()) items.push_back(ThreadItem{std::move(r)});
    }

    if (const json* calls = member(m, "toolCalls"); calls && calls->is_array()) {
        for (const auto& call : *calls) {
            auto name = string_member(call, "name");
            if (!name || name->empty()) continue;
            auto id = string_member(call, "id");
            const json* args = member(call, "args");
            items.push_back(ThreadItem{ThreadItem::FunctionCall{*name, args ? *args : json(nullptr), id, at}});
            const json* results = member(call, "result");
            if (!results || !results->is_array()) continue;
            for (const auto& r : *results) {
                const json* fr = member(r, "functionResponse");
                const json* resp = fr ? member(*fr, "response") : nullptr;
                auto output = resp ? string_member(*resp, "output") : std::nullopt;
                if (!output || output->empty()) continue;
                items.push_back(ThreadItem{ThreadItem::FunctionCallOutput{id.value_or(*name), std::move(*output), at}});
            }
        }
    }
}

std::vector<ThreadItem> find_and_decode(const std::string& thread_id, const std::optional<std::string>& workspace,
                                        const es::ReadLimits& limits) {
    for (const auto& file : GeminiAdapter::session_files()) {
        // The id first, reading little; the whole chat only for the file that holds it.
        auto chat = summarize(file, limits);
        if (!chat || chat->id.value_or("") != thread_id) continue;
        if (!in_workspace(GeminiAdapter::project_root_for_session(file), workspace)) continue;
        auto session = read_session(file, limits);
        if (!session) continue;
        return GeminiAdapter::decode_session(*session);
    }
    return {};
}

}  // namespace

namespace {

constexpr std::string_view kPromptOption = "--prompt=";

}  // namespace

bool GeminiAdapter::command_carries_prompt(const SessionContext& ctx) const {
    // In the option's "=" form a prompt that begins with "-" is still the option's value.
    return !ctx.in_pane && !ctx.prompt.empty() && kPromptOption.size() + ctx.prompt.size() < kMaxArgumentBytes;
}

core::Result<CommandSpec> GeminiAdapter::build_command(const SessionContext& ctx) const {
    auto cmd = build_stdin_command(kind(), ctx);
    if (command_carries_prompt(ctx)) cmd.arg(std::string(kPromptOption) + ctx.prompt);
    return cmd;
}

std::optional<fs::path> GeminiAdapter::tmp_root() {
    auto home = es::home_dir();
    if (!home) return std::nullopt;
    return *home / ".gemini" / "tmp";
}

std::optional<fs::path> GeminiAdapter::history_root() {
    auto home = es::home_dir();
    if (!home) return std::nullopt;
    return *home / ".gemini" / "history";
}

std::optional<std::string> GeminiAdapter::project_root_for_session(const fs::path& session_file) {
    fs::path chats = session_file.parent_path();
    if (chats.empty() || chats == session_file) return std::nullopt;
    fs::path project = chats.parent_path();
    if (project.empty() || project == chats) return std::nullopt;
    auto bytes = core::read_file_bounded(project / ".project_root", 64 * 1024);
    if (!bytes) return std::nullopt;
    std::string_view t = core::trim_unicode(*bytes);
    if (t.empty()) return std::nullopt;
    return core::utf8_lossy(t);
}

std::vector<fs::path> GeminiAdapter::session_files() {
    std::vector<fs::path> out;
    for (const auto& root : {tmp_root(), history_root()}) {
        if (!root) continue;
        // Both forms in one walk, so that they come newest first together.
        for (auto& p : es::walk_files_with_suffix(*root, "")) {
            if (!p.filename().string().starts_with("session-")) continue;
            if (p.extension() != ".json" && p.extension() != ".jsonl") continue;
            if (p.parent_path().filename() != "chats") continue;
            out.push_back(std::move(p));
        }
    }
    return out;
}

std::vector<ThreadItem> GeminiAdapter::decode_session(const json& session) {
    std::vector<ThreadItem> items;
    const json* messages = member(session, "messages");
    if (!messages || !messages->is_array()) return items;
    for (const auto& m : *messages) decode_message(m, items);
    return items;
}

boost::asio::awaitable<core::Result<std::vector<ThreadInfo>>> GeminiAdapter::list_threads(
    std::optional<std::string> cwd) const {
    co_return co_await core::run_blocking([this, &cwd] { return scan_sessions(cwd, limits_); });
}

boost::asio::awaitable<core::Result<std::vector<ThreadItem>>> GeminiAdapter::read_thread(
    std::string thread_id, std::optional<std::string> cwd) const {
    // The id is compared with what the files say, never made into a path.
    co_return co_await core::run_blocking(
        [this, &thread_id, &cwd] { return find_and_decode(thread_id, cwd, limits_); });
}

}  // namespace velmora::adapters
