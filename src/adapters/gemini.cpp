#include "adapters/gemini.hpp"

#include <algorithm>

#include "adapters/external_sessions.hpp"
#include "core/async.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace velmora::adapters {

namespace fs = std::filesystem;
namespace es = external_sessions;
using nlohmann::json;
using es::member;
using es::string_member;
using model::ContentPart;
using model::ThreadInfo;
using model::ThreadItem;

namespace {

bool blank(std::string_view s) { return core::trim_unicode(s).empty(); }

std::string message_text(const json& message) {
    const json* c = member(message, "content");
    return c ? es::extract_text(*c) : std::string();
}

// The session file parsed; absent when it cannot be read or is not JSON.
std::optional<json> read_session(const fs::path& file) {
    auto bytes = core::read_file(file);
    if (!bytes) return std::nullopt;
    json v = json::parse(core::utf8_lossy(*bytes), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// A session outside the workspace is left out; one without a known project root never is.
bool in_workspace(const std::optional<std::string>& root, const std::optional<std::string>& workspace) {
    return !workspace || !root || es::cwd_matches(*root, fs::path(*workspace));
}

std::optional<std::string> title_of(const json& session) {
    const json* messages = member(session, "messages");
    if (!messages || !messages->is_array()) return std::nullopt;
    for (const auto& m : *messages) {
        if (string_member(m, "type") != "user") continue;
        std::string text = message_text(m);
        if (!blank(text)) return text;
    }
    return std::nullopt;
}

std::vector<ThreadInfo> scan_sessions(const std::optional<std::string>& workspace) {
    std::vector<ThreadInfo> out;
    for (const auto& file : GeminiAdapter::session_files()) {
        auto session = read_session(file);
        if (!session) continue;
        auto id = string_member(*session, "sessionId");
        if (!id || id->empty()) continue;
        auto root = GeminiAdapter::project_root_for_session(file);
        if (!in_workspace(root, workspace)) continue;
        ThreadInfo t;
        t.id = std::move(*id);
        t.title = title_of(*session);
        t.cwd = root;
        t.created_at = string_member(*session, "startTime");
        t.updated_at = string_member(*session, "lastUpdated");
        if (!t.updated_at) t.updated_at = t.created_at;
        t.runtime_kind = "gemini";
        t.source_path = core::utf8_lossy(file.string());
        out.push_back(std::move(t));
    }
    std::stable_sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) {
        if (!a.updated_at || !b.updated_at) return a.updated_at.has_value() && !b.updated_at.has_value();
        return *a.updated_at > *b.updated_at;
    });
    // The same chat saved twice side by side is listed once.
    out.erase(std::unique(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.id == b.id; }),
              out.end());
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

std::vector<ThreadItem> find_and_decode(const std::string& thread_id, const std::optional<std::string>& workspace) {
    for (const auto& file : GeminiAdapter::session_files()) {
        auto session = read_session(file);
        if (!session) continue;
        if (string_member(*session, "sessionId").value_or("") != thread_id) continue;
        if (!in_workspace(GeminiAdapter::project_root_for_session(file), workspace)) continue;
        return GeminiAdapter::decode_session(*session);
    }
    return {};
}

}  // namespace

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
    auto bytes = core::read_file(project / ".project_root");
    if (!bytes) return std::nullopt;
    std::string_view t = core::trim_unicode(*bytes);
    if (t.empty()) return std::nullopt;
    return core::utf8_lossy(t);
}

std::vector<fs::path> GeminiAdapter::session_files() {
    std::vector<fs::path> out;
    for (const auto& root : {tmp_root(), history_root()}) {
        if (!root) continue;
        for (auto& p : es::walk_files_with_suffix(*root, ".json")) {
            if (!p.filename().string().starts_with("session-")) continue;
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
    co_return co_await core::run_blocking([&cwd] { return scan_sessions(cwd); });
}

boost::asio::awaitable<core::Result<std::vector<ThreadItem>>> GeminiAdapter::read_thread(
    std::string thread_id, std::optional<std::string> cwd) const {
    // The id is compared with what the files say, never made into a path.
    co_return co_await core::run_blocking([&thread_id, &cwd] { return find_and_decode(thread_id, cwd); });
}

}  // namespace velmora::adapters
