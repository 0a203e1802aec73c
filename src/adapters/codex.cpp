/*
 * Lists Codex's saved threads, reads one back as thread items, and sends follow-up turns to it.
 * Listing joins the first line of each rollout file with the title and time that
 * session_index.jsonl holds for the same id; reading finds the one rollout of an id and passes its
 * lines through codex_rollout_items. Both go to disk afresh on each call, on the blocking pool, so
 * there is no cached list to keep in step. Sending tries the app-server slot first, and the
 * TurnFate in its error decides whether a command-line run may follow.
 */
#include "adapters/codex.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "adapters/external_sessions.hpp"
#include "adapters/one_shot.hpp"
#include "core/async_runtime.hpp"
#include "core/lenient_json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "discovery/accounts.hpp"

namespace velmora::adapters {

namespace fs = std::filesystem;
namespace es = external_sessions;
namespace cas = codex_app_server;
using nlohmann::json;
using core::lenient::member_or_null;
using core::lenient::string_member;

namespace {

// What the index says of one thread. Either field may be absent on its own: list_rollouts then
// leaves the title unset, or takes the start time as the update time.
struct IndexRecord {
    std::optional<std::string> thread_name;
    std::optional<std::string> updated_at;
};

// Gives list_rollouts its lookup by thread id. The index only adds to what the rollouts say, so a
// thread without a record here is still listed.
std::map<std::string, IndexRecord> read_index(const fs::path& file) {
    std::map<std::string, IndexRecord> index;
    // An unreadable index counts as empty.
    (void)es::for_each_json_line(file, [&index](json&& line) {
        // Records are not merged: {"id":"a","thread_name":"x"} followed by {"id":"a"} leaves "a"
        // with no title.
        auto id = string_member(line, "id");
        if (id && !id->empty()) {
            // A later line for the same id replaces the earlier record whole.
            index[*id] = IndexRecord{string_member(line, "thread_name"), string_member(line, "updated_at")};
        }
        // Keeps the pass going whether or not this line had a usable id, so one odd line does not
        // hide the records after it.
        return true;
    });
    return index;
}

// The listing comes from the rollouts, not from the index: an id that only the index knows gives
// no thread. Without a home folder the list is empty, not an error.
std::vector<model::ThreadInfo> list_rollouts(std::optional<std::string> cwd) {
    auto home = CodexAdapter::codex_home();
    if (!home) return {};
    auto files = es::walk_files_with_suffix(*home / "sessions", ".jsonl");
    auto index = read_index(*home / "session_index.jsonl");
    std::optional<fs::path> wanted;
    if (cwd) wanted = fs::path(*cwd);

    std::vector<model::ThreadInfo> out;
    for (const auto& file : files) {
        // Two things can be missing, the read itself or a first line in it; either way this file
        // alone is passed over.
        auto first = es::read_first_json_line(file);
        if (!first || !*first) continue;
        const json& meta = **first;
        const json* payload_p = core::lenient::member(meta, "payload");
        // An absent "type" compares unequal to the text, so it is skipped like a wrong one. The id
        // and folder come from this first line alone; the conversation is not read for a listing.
        if (string_member(meta, "type") != "session_meta" || !payload_p) continue;
        const json& payload = *payload_p;
        auto id = string_member(payload, "id");
        if (!id || id->empty()) continue;
        // A rollout with no recorded folder is still listed when no folder was asked for; its
        // t.cwd then stays unset instead of becoming an empty path.
        std::string recorded = string_member(payload, "cwd").value_or("");
        if (wanted && !es::cwd_matches(recorded, *wanted)) continue;
        auto started = string_member(payload, "timestamp");

        model::ThreadInfo t;
        t.id = *id;
        auto rec = index.find(*id);
        if (rec != index.end()) t.title = rec->second.thread_name;
        if (!recorded.empty()) t.cwd = recorded;
        t.created_at = started;
        // The index time wins only when the record has one: a thread started at 09:00 with an
        // index time of 11:00 shows 11:00, and with a record that has only a title shows 09:00.
        t.updated_at = rec != index.end() && rec->second.updated_at ? rec->second.updated_at : started;
        t.runtime_kind = "codex";
        t.source_path = core::utf8_lossy(file.string());
        out.push_back(std::move(t));
    }
    // Newest first, compared as text, which follows real time only while the stamps share one
    // format and zone. Threads without a time go last. Two of those compare as equal, which the
    // sort needs for a consistent order, and being stable it leaves them in walk order.
    std::stable_sort(out.begin(), out.end(), [](const model::ThreadInfo& a, const model::ThreadInfo& b) {
        if (!a.updated_at || !b.updated_at) return a.updated_at.has_value() && !b.updated_at.has_value();
        return *a.updated_at > *b.updated_at;
    });
    return out;
}

// The rollout of `id`: its name ends with the id and ".jsonl", and its first line names the same thread. The
// name alone would let a partial id (a uuid's last group) pick some other thread.
bool is_rollout_of(const fs::path& file, const std::string& id) {
    // The name is tested first because it costs no read: only files that pass it are opened.
    if (!file.filename().string().ends_with(id + ".jsonl")) return false;
    auto first = es::read_first_json_line(file);
    if (!first || !*first) return false;
    const json& meta = **first;
    return string_member(meta, "type") == "session_meta" && string_member(member_or_null(meta, "payload"), "id") == id;
}

// Content comes as plain text or as an array of typed elements; anything else gives no parts,
// which response_item takes as nothing to show. Plain text becomes one OutputText part whatever
// the message's role is.
std::vector<model::ContentPart> message_parts(const json& content) {
    using Part = model::ContentPart;
    std::vector<Part> parts;
    if (content.is_string()) {
        parts.push_back(Part{Part::Type::OutputText, content.get<std::string>()});
        return parts;
    }
    if (!content.is_array()) return parts;
    for (const auto& el : content) {
        auto type = string_member(el, "type");
        // Handled before the text lookup, so an image element never turns into a text part; one
        // without a URL is dropped.
        if (type == "input_image") {
            if (auto url = string_member(el, "image_url")) parts.push_back(Part{Part::Type::InputImage, *url});
            continue;
        }
        // With elements {"type":"output_text","text":"a"}, {"type":"input_text","text":"b"} and
        // {"type":"z"}, the result is "a" as OutputText and "b" as InputText; the third has no
        // text and is left out.
        auto text = string_member(el, "text");
        if (!text) continue;
        parts.push_back(Part{type == "output_text" ? Part::Type::OutputText : Part::Type::InputText, *text});
    }
    return parts;
}

// Gives nothing only for a message or reasoning entry with no usable content. Each branch returns,
// so the time can be moved into whichever item is built.
std::optional<model::ThreadItem> response_item(const json& payload, std::optional<std::string> at) {
    using Item = model::ThreadItem;
    auto type = string_member(payload, "type");
    if (type == "message") {
        auto parts = message_parts(member_or_null(payload, "content"));
        if (parts.empty()) return std::nullopt;
        // A message that names no role counts as the assistant's.
        return Item{Item::Message{string_member(payload, "role").value_or("assistant"), std::move(parts), std::move(at)}};
    }
    if (type == "reasoning") {
        std::vector<model::ReasoningSummary> summary;
        const json& list = member_or_null(payload, "summary");
        if (list.is_array())
            for (const auto& el : list)
                if (auto text = string_member(el, "text")) summary.push_back({*text});
        // Reasoning is shown by its summary texts alone; without one there is no item, even if the
        // payload holds other members.
        if (summary.empty()) return std::nullopt;
        return Item{Item::Reasoning{std::move(summary), std::move(at)}};
    }
    // The arguments keep the JSON form they were written in, and are null when absent. The call id
    // is what ties this item to its later output.
    if (type == "function_call")
        return Item{Item::FunctionCall{string_member(payload, "name").value_or(""), member_or_null(payload, "arguments"),
                                       string_member(payload, "call_id"), std::move(at)}};
    if (type == "function_call_output")
        return Item{Item::FunctionCallOutput{string_member(payload, "call_id").value_or(""),
                                             string_member(payload, "output").value_or(""), std::move(at)}};
    // Types not handled above keep their whole payload, so a reader can still see them.
    return Item{Item::Other{type.value_or(""), payload, std::move(at)}};
}

// The first rollout that matches wins and ends the walk. No home folder and no match both give an
// empty thread as a success; only reading the matched file can fail.
core::Result<std::vector<model::ThreadItem>> read_rollout(const std::string& thread_id, const es::ReadLimits& limits) {
    auto home = CodexAdapter::codex_home();
    if (!home) return std::vector<model::ThreadItem>{};
    for (const auto& file : es::walk_files_with_suffix(*home / "sessions", ".jsonl")) {
        if (!is_rollout_of(file, thread_id)) continue;
        return es::read_thread_items(file, codex_rollout_items, limits);
    }
    return std::vector<model::ThreadItem>{};
}

// For log text only. Fractions are cut off, not rounded: 8000 ms gives "8" and 1999 ms gives "1".
std::string whole_seconds(std::chrono::milliseconds d) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// Gives one item at most. An "event_msg" whose payload type is "x" becomes Other "event:x" with
// the payload kept; a "response_item" goes through response_item; other lines, the opening
// "session_meta" among them, give nothing.
std::vector<model::ThreadItem> codex_rollout_items(const json& line) {
    std::vector<model::ThreadItem> items;
    auto type = string_member(line, "type");
    auto at = string_member(line, "timestamp");
    const json& payload = member_or_null(line, "payload");
    if (type == "event_msg") {
        items.push_back(model::ThreadItem{
            model::ThreadItem::Other{"event:" + string_member(payload, "type").value_or(""), payload, std::move(at)}});
    } else if (type == "response_item") {
        if (auto item = response_item(payload, std::move(at))) items.push_back(std::move(*item));
    }
    return items;
}

// Delegates with the default submit limit and read limits, so adapters built this way share one
// slot.
CodexAdapter::CodexAdapter() : CodexAdapter(cas::ClientSlot::process()) {}

CodexAdapter::CodexAdapter(std::shared_ptr<cas::ClientSlot> slot, std::chrono::milliseconds submit_limit,
                           es::ReadLimits limits)
    : StdinToolAdapter("codex"), slot_(std::move(slot)), submit_limit_(submit_limit), limits_(limits) {}

// Looks at every argument, not just the first, so options may stand in front of the subcommand:
// {"--json", "exec"} matches.
bool CodexAdapter::closes_stdin_after_prompt(const SessionContext& ctx) const {
    // "exec" (alias "e") is the one-turn form; the interactive tool keeps reading its input.
    return std::ranges::any_of(ctx.extra_args, [](const std::string& a) { return a == "exec" || a == "e"; });
}

std::optional<fs::path> CodexAdapter::codex_home() { return discovery::codex_home(es::home_dir()); }

// Absent exactly when codex_home() is. A path given back here need not exist.
std::optional<fs::path> CodexAdapter::sessions_root() {
    auto home = codex_home();
    if (!home) return std::nullopt;
    return *home / "sessions";
}

// The lambda can hold cwd by reference because the parameter lives in this coroutine's frame,
// which waits here for the result.
boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> CodexAdapter::list_threads(
    std::optional<std::string> cwd) const {
    // Every listing walks the whole tree: off the runtime threads.
    co_return co_await core::run_blocking([&cwd] { return list_rollouts(cwd); });
}

boost::asio::awaitable<core::Result<std::vector<model::ThreadItem>>> CodexAdapter::read_thread(
    std::string thread_id, std::optional<std::string>) const {
    // A malformed id is an error here, unlike an unknown one, which reads as empty. The folder is
    // ignored, since the id alone picks the rollout.
    VCO_TRY_VOID(es::check_thread_id(thread_id));
    co_return co_await core::run_blocking([this, &thread_id] { return read_rollout(thread_id, limits_); });
}

boost::asio::awaitable<core::Result<void>> CodexAdapter::send_turn(std::string thread_id, std::optional<std::string> cwd,
                                                                   std::vector<model::TurnInputItem> input,
                                                                   Confine confine) const {
    // The id reaches Codex's own lookup of its rollout files and the command line.
    VCO_TRY_VOID(es::check_thread_id(thread_id));
    std::optional<fs::path> dir;
    if (cwd) dir = fs::path(*cwd);
    // The app-server runs outside any sandbox: a confined turn goes to a CLI run of its own inside one.
    if (confine) co_return co_await cli_turn(std::move(thread_id), std::move(dir), input, std::move(confine));

    // The id and folder are passed without a move because the fallback below needs them again.
    auto sent = co_await cas::send_user_turn(*slot_, thread_id, dir, input, submit_limit_);
    if (sent) co_return core::Result<void>{};
    const core::Error& failure = sent.error();
    // A failure of no known fate counts as one the server may have.
    switch (failure.kind_as<cas::TurnFate>().value_or(cas::TurnFate::unconfirmed)) {
        case cas::TurnFate::unconfirmed:
            // The server has the turn and may be running it: sending it again would run it twice.
            spdlog::warn("codex.send_turn: app-server did not confirm the turn; not sending it again{}{}",
                         core::kv("thread_id", thread_id), core::kv("error", failure.full()));
            // The error is given the unconfirmed fate anew, so a failure that came without one
            // also reaches the caller as a turn that must not be repeated blindly.
            co_return core::failf(cas::TurnFate::unconfirmed, "codex.send_turn: app-server did not confirm the turn: {}",
                                  failure.full());
        // This fate leads to a second submission, so the client may report it only for a turn the
        // server has not taken.
        case cas::TurnFate::timed_out:
            spdlog::warn("codex.send_turn: app-server timed out (>{}s); falling back to CLI{}",
                         whole_seconds(submit_limit_), core::kv("thread_id", thread_id));
            break;
        case cas::TurnFate::not_sent:
        case cas::TurnFate::refused:
            spdlog::warn("codex.send_turn: app-server failed; falling back to CLI{}{}", core::kv("thread_id", thread_id),
                         core::kv("error", failure.full()));
            break;
    }

    // A set confine has returned above, so what gets here is unconfined.
    Confine none;
    co_return co_await cli_turn(std::move(thread_id), std::move(dir), input, std::move(none));
}

// The input is a reference into the caller's frame, so the returned awaitable must be awaited
// there, not detached.
boost::asio::awaitable<core::Result<void>> CodexAdapter::cli_turn(std::string thread_id, std::optional<fs::path> dir,
                                                                  const std::vector<model::TurnInputItem>& input,
                                                                  Confine confine) {
    // Input that cannot be flattened to text returns its error here, before any process is
    // started.
    VCO_TRY(std::string text, flatten_turn_input(input));
    // "--": a turn that starts with "-" is the prompt, not an option (codex would print its help and exit 0).
    std::vector<std::string> args = {"exec", "resume", "--", thread_id, std::move(text)};
    co_return co_await spawn_cli_oneshot("codex", std::move(args), "codex.send_turn", std::move(dir), kOneShotLimit,
                                         std::move(confine));
}

}  // namespace velmora::adapters
