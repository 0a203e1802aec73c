/*
 * Launches the claude tool, reads its live output and reads the transcripts it keeps below
 * .claude/projects in the home folder. For a launch, the session's options are put together and
 * our settings folded into them before the shared helper builds the command. For transcripts,
 * project_dirs picks the folders, thread_of sums up one file for the listing and decode_row turns
 * one row into items for reading. The static "_now" functions do this file work in the calling
 * thread, and the coroutines wrap them in core::run_blocking. A further turn is a separate
 * one-shot run of the tool that resumes the thread by its id.
 */
#include "adapters/claude.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "adapters/external_sessions.hpp"
#include "adapters/one_shot.hpp"
#include "core/async_runtime.hpp"
#include "core/files.hpp"
#include "core/lenient_json.hpp"
#include "core/text.hpp"

namespace velmora::adapters {

namespace fs = std::filesystem;
namespace lenient = core::lenient;
using nlohmann::json;
using lenient::string_member;
using model::ContentPart;
using model::ThreadInfo;
using model::ThreadItem;

namespace {

// A thread's id is its file name without this suffix: thread_of cuts it off and read_thread_now
// puts it back, so both must use the same one.
constexpr std::string_view kTranscriptSuffix = ".jsonl";

// Null when there is no such text. The result points into `obj` and must not outlive it.
const std::string* text_member(const json& obj, std::string_view key) {
    return lenient::string_ptr(lenient::member(obj, key));
}

// A tool call's "input" as given, null when absent.
json input_of(const json& block) { return lenient::member_or_null(block, "input"); }

// The conversation rows. The tool also writes bookkeeping rows (request blobs, attachments, queue
// operations), some with copies of the messages it sent; they are not the conversation.
bool is_conversation_row(const json& row) {
    // A row without a type passes as well; decode_row still drops it when it has no message
    // object.
    const std::string* type = text_member(row, "type");
    return type == nullptr || *type == "user" || *type == "assistant";
}

// "-srv-app" stands for /srv/app: lossy, since "-" also stood for every other character.
std::optional<std::string> cwd_from_folder_name(const fs::path& dir) {
    // "-home-my-app" gives /home/my/app even if the folder was /home/my-app. That is why thread_of
    // uses the result only when no row it read names a folder.
    std::string name = dir.filename().string();
    if (!core::is_valid_utf8(name) || !name.starts_with('-')) return std::nullopt;
    std::replace(name.begin(), name.end(), '-', '/');
    return name;
}

// A "user" row's text: its content when that is a text, else the "text" of the first element of its content
// list that has one; nullptr for any other row.
const std::string* user_text(const json& row) {
    // A blank text is returned like any other, and the caller decides what it means. A user row
    // that holds only tool results without a "text" of their own gives nullptr, so the search for
    // a title goes on past it.
    const std::string* type = text_member(row, "type");
    if (!type || *type != "user") return nullptr;
    const json* content = lenient::member(lenient::member(row, "message"), "content");
    if (!content) return nullptr;
    if (content->is_string()) return content->get_ptr<const std::string*>();
    if (!content->is_array()) return nullptr;
    for (const auto& el : *content)
        if (const std::string* text = text_member(el, "text")) return text;
    return nullptr;
}

// Listing reads the rows from the start only until the title, the first time and the folder are known, and
// the last time from the end: a transcript may be hundreds of megabytes.
std::optional<ThreadInfo> thread_of(const fs::path& file, const std::optional<std::string>& fallback_cwd,
                                    const external_sessions::ReadLimits& limits) {
    const std::string name = file.filename().string();
    // `read_to_end` stays true unless the callback stops early; while it is true, `last_time` has
    // seen the rows up to the end and no second pass is needed.
    bool any_row = false, title_known = false, read_to_end = true;
    ThreadInfo t;
    std::optional<std::string> last_time;
    auto front = external_sessions::for_each_json_line(
        file,
        [&](json&& row) {
            any_row = true;
            if (!title_known) {
                // The first user row with a text decides; a blank text gives no title. The prompt came through
                // standard input with its line feed: the title has no white space around it.
                if (const std::string* text = user_text(row)) {
                    // Set before the blank check, so that a blank first prompt leaves the thread
                    // untitled and a later message does not become its title.
                    title_known = true;
                    std::string_view trimmed = core::trim_unicode(*text);
                    if (!trimmed.empty()) t.title = std::string(trimmed);
                }
            }
            // The first row that carries a time: the tool opens a transcript with rows that carry none.
            auto time = string_member(row, "timestamp");
            // Copies the time, since the next line moves it away; the two lines cannot change
            // places.
            if (!t.created_at) t.created_at = time;
            if (time) last_time = std::move(time);
            if (!t.cwd) t.cwd = string_member(row, "cwd");
            // Stops only when all three are settled. A transcript in which no row names a folder
            // is therefore read through to its end, title or not.
            if (title_known && t.created_at && t.cwd) {
                read_to_end = false;
                return false;
            }
            return true;
        },
        limits);
    if (!front || !any_row) return std::nullopt;  // unreadable counts as empty

    if (read_to_end) {
        t.updated_at = std::move(last_time);
    } else {
        // Starts at the last row and goes on while rows carry no time, so `updated_at` is the time
        // nearest the end. Returning true asks for another row, as in the forward pass.
        auto back = external_sessions::for_each_json_line_backward(
            file,
            [&](json&& row) {
                t.updated_at = string_member(row, "timestamp");
                return !t.updated_at;
            },
            limits);
        if (!back) return std::nullopt;
    }
    // The listing hands over only files that end in the suffix, so the subtraction cannot wrap:
    // "big.jsonl" gives "big".
    t.id = name.substr(0, name.size() - kTranscriptSuffix.size());
    // When the rows carry no time at all both fields stay empty, and list_threads_now sorts the
    // thread last.
    if (!t.updated_at) t.updated_at = t.created_at;
    if (!t.cwd) t.cwd = fallback_cwd;
    t.runtime_kind = "claude";
    t.source_path = core::utf8_lossy(file.string());
    return t;
}

// 1 MiB, the bound for reading a settings file; a value given as inline JSON is not measured
// against it.
constexpr size_t kSettingsArgLimit = 1024 * 1024;

// A --settings value (inline JSON or a file, as the tool takes either) with ours folded in, inline.
core::Result<std::string> settings_with_ours(const std::string& value, const fs::path& cwd, std::string_view path) {
    std::string text = value;
    // A value whose first character after white space is "{" is taken as inline JSON, anything
    // else as a file name.
    if (!core::trim_unicode(value).starts_with('{')) {
        fs::path file(value);
        // A relative name is resolved against the folder the session will run in, not the one this
        // process runs in: "s.json" with cwd /srv/app is read from /srv/app/s.json.
        if (file.is_relative() && !cwd.empty()) file = cwd / file;
        auto read = core::read_file_bounded(file, kSettingsArgLimit);
        if (!read) return std::unexpected(std::move(read).error().context(fmt::format("--settings {}", value)));
        text = std::move(*read);
    }
    // With exceptions off, malformed text parses to a discarded value, which is not an object
    // either; broken JSON and a plain list thus end in the same error.
    json settings = json::parse(text, nullptr, false);
    if (!settings.is_object()) return core::failf("--settings {}: not a JSON object", value);
    const json ours = our_settings(path);
    // Replaces whatever value the given settings had for this key.
    settings[std::string(kKeepHooksOnKey)] = false;
    // Creates a null member when the settings have no "env"; the next line turns that, or a value
    // of another type, into an empty object.
    json& env = settings["env"];
    if (!env.is_object()) env = json::object();
    // Merges key by key: {"env":{"FOO":"1","PATH":"/x"}} keeps FOO and gets our PATH.
    for (const auto& [k, v] : ours["env"].items()) env[k] = v;
    return settings.dump();
}

// Without a home folder there is no root; project_dirs then finds no folders, and listing gives an
// empty result, not an error.
std::optional<fs::path> projects_root() {
    auto home = external_sessions::home_dir();
    if (!home) return std::nullopt;
    return *home / ".claude" / "projects";
}

std::optional<fs::path> opt_path(const std::optional<std::string>& cwd) {
    if (!cwd) return std::nullopt;
    return fs::path(*cwd);
}

}  // namespace

// The LD_ names are variables of the dynamic loader. They are listed here so that
// settings_with_ours overwrites the values a given settings file has for them, just as it does for
// PATH.
json our_settings(std::string_view path) {
    return {{std::string(kKeepHooksOnKey), false},
            {"env", {{"PATH", path}, {"LD_PRELOAD", ""}, {"LD_AUDIT", ""}, {"LD_LIBRARY_PATH", ""}}}};
}

// The session's own entry is taken as it stands; this process's PATH counts only when it is not
// empty, and the fixed list comes last.
std::string run_path(const std::map<std::string, std::string>& env) {
    if (auto it = env.find("PATH"); it != env.end()) return it->second;
    if (const char* p = std::getenv("PATH"); p && *p) return p;
    return "/usr/local/bin:/usr/bin:/bin";
}

core::Result<std::vector<std::string>> with_our_settings(std::vector<std::string> args, const fs::path& cwd,
                                                         std::string_view path) {
    // Options end at "--": what follows is the prompt.
    const auto end = std::find(args.begin(), args.end(), "--");
    // The loop changes arguments in place and never adds or removes one, so `end` remains valid
    // until the insert after it.
    bool given = false;
    for (auto it = args.begin(); it != end; ++it) {
        // Points either at the separate argument after "--settings" or at `inline_value`, the part
        // after "=". Comparing the address further down tells which form has to be written back.
        std::string* value = nullptr;
        std::string inline_value;
        if (*it == "--settings" && it + 1 != end) value = &*++it;
        else if (it->starts_with("--settings=")) {
            // 11 is the length of "--settings=".
            inline_value = it->substr(11);
            value = &inline_value;
        }
        if (!value) continue;
        // Each occurrence is rewritten, so ours are in effect whichever one the tool goes by. One
        // value that cannot be read or parsed fails the whole call, and no arguments are returned.
        auto kept = settings_with_ours(*value, cwd, path);
        if (!kept) return std::unexpected(std::move(kept).error().context("keeping the hooks on"));
        if (value == &inline_value) *it = "--settings=" + *kept;
        else *value = std::move(*kept);
        given = true;
    }
    // Inserting at `end` keeps the pair in front of "--": {"-p", "--", "fix"} becomes {"-p",
    // "--settings", the JSON, "--", "fix"}. Without a "--" the pair goes last.
    if (!given) args.insert(end, {"--settings", our_settings(path).dump()});
    return args;
}

core::Result<CommandSpec> ClaudeAdapter::build_command(const SessionContext& ctx) const {
    std::optional<std::string> mcp;
    // An empty value counts as none, here and for the resume id, so that neither option is given
    // an empty argument.
    if (auto it = ctx.env.find(std::string(kMcpConfigEnv)); it != ctx.env.end() && !it->second.empty())
        mcp = it->second;
    std::optional<std::string> resume;
    if (ctx.resume_session_id && !ctx.resume_session_id->empty()) resume = ctx.resume_session_id;
    SessionContext copy = ctx;
    // The list is built anew with our options in front. The session's own arguments may contain
    // "--", and options placed after it would be read as part of the prompt.
    copy.extra_args.clear();
    if (mcp) copy.extra_args.insert(copy.extra_args.end(), {"--mcp-config", *mcp});
    if (resume) copy.extra_args.insert(copy.extra_args.end(), {"--resume", *resume});
    copy.extra_args.insert(copy.extra_args.end(), ctx.extra_args.begin(), ctx.extra_args.end());
    // Runs after the session's arguments are in, so that a "--settings" among them is found and
    // merged. An error here ends the launch before any command exists.
    VTRY(copy.extra_args, with_our_settings(std::move(copy.extra_args), ctx.cwd, run_path(ctx.env)));
    return build_stdin_command("claude", copy);
}

bool ClaudeAdapter::closes_stdin_after_prompt(const SessionContext& ctx) const {
    // The last "--input-format" given counts, as the tool reads its options.
    std::string_view format = "text";
    // `format` views into these strings, which the context keeps alive for the whole call.
    const auto& a = ctx.extra_args;
    for (size_t i = 0; i < a.size(); ++i) {
        // Taking the value with ++i keeps it from being examined as an option itself; an option
        // with nothing after it changes nothing.
        if (a[i] == "--input-format" && i + 1 < a.size()) format = a[++i];
        else if (a[i].starts_with("--input-format=")) format = std::string_view(a[i]).substr(15);
    }
    // With stream-json further messages may follow the prompt on the same input, so it has to stay
    // open. For {"--input-format", "stream-json"} this gives false, and without the option the
    // format is text and it gives true.
    return format != "stream-json";
}

std::vector<SessionEventPartial> ClaudeAdapter::parse_line(uint8_t stream, std::string_view line) const {
    // A cheap test that spares plain text lines the JSON parse. Here and below, a line without the
    // expected shape goes to the default parser and is not lost.
    if (line.empty() || line.front() != '{') return model::default_parse_line(stream, line);
    auto parsed = lenient::parse(line, "claude stream line");
    if (!parsed) return model::default_parse_line(stream, line);
    const json& v = *parsed;
    const std::string* type = text_member(v, "type");
    if (!type) return model::default_parse_line(stream, line);
    // A well-formed row of another type yields no events at all; it is not passed to the default
    // parser.
    if (*type != "user" && *type != "assistant") return {};
    auto msg = v.find("message");
    if (msg == v.end() || !msg->is_object()) return model::default_parse_line(stream, line);
    auto content = msg->find("content");
    if (content == msg->end() || !content->is_array()) return model::default_parse_line(stream, line);

    std::vector<SessionEventPartial> out;
    for (const auto& block : *content) {
        const std::string* block_type = text_member(block, "type");
        // Only tool calls become events. A message of one text and two named tool calls gives two
        // events, and one with text alone gives an empty list.
        if (!block_type || *block_type != "tool_use") continue;
        std::string name = string_member(block, "name").value_or("");
        if (name.empty()) continue;
        out.push_back(model::partial::ToolCall{std::move(name), input_of(block)});
    }
    return out;
}

// With a folder the result has at most one entry, the folder under its encoded name; without one
// it is each project folder. A missing or unreadable root gives an empty list, which callers
// cannot tell from having no projects.
std::vector<fs::path> ClaudeAdapter::project_dirs(const std::optional<fs::path>& cwd) {
    auto root = projects_root();
    if (!root) return {};
    std::error_code ec;
    if (cwd) {
        const std::string name = external_sessions::claude_encode_project_path(*cwd);
        if (name.empty()) return {};  // the projects folder itself is no project's folder
        fs::path candidate = *root / name;
        // This check follows symbolic links, whereas the scan below looks at the entry itself and
        // passes over links to folders.
        if (fs::is_directory(candidate, ec)) return {candidate};
        return {};
    }
    std::vector<fs::path> out;
    fs::directory_iterator it(*root, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error part-way ends the scan but keeps the folders found so far.
        if (ec) break;
        std::error_code fe;
        auto st = it->symlink_status(fe);
        if (!fe && fs::is_directory(st)) out.push_back(it->path());
    }
    return out;
}

// Keeps the order of the blocks and joins neighbouring texts: text A, text B, a tool call, text C
// gives one message with A and B, the call, then a message with C. Rows outside the conversation
// or without message content give no items; a row with content gives at least one.
std::vector<ThreadItem> ClaudeAdapter::decode_row(const json& row) {
    std::vector<ThreadItem> items;
    if (!row.is_object() || !is_conversation_row(row)) return items;
    auto msg = row.find("message");
    if (msg == row.end() || !msg->is_object()) return items;
    auto content = msg->find("content");
    if (content == msg->end()) return items;

    const std::optional<std::string> at = string_member(row, "timestamp");
    const std::string role = string_member(*msg, "role").value_or("");
    const auto part_type = role == "user" ? ContentPart::Type::InputText : ContentPart::Type::OutputText;
    std::vector<ContentPart> pending;
    auto flush = [&] {
        if (pending.empty()) return;
        items.push_back(ThreadItem{ThreadItem::Message{role, std::move(pending), at}});
        // A moved-from vector has no specified content, so it is cleared before the next message
        // collects its parts.
        pending.clear();
    };

    if (content->is_string()) {
        pending.push_back(ContentPart{part_type, content->get<std::string>()});
    } else if (content->is_array()) {
        for (const auto& block : *content) {
            const std::string block_type = string_member(block, "type").value_or("");
            if (block_type == "text") {
                // Texts only gather here; leaving out the flush is what lets the next text block
                // join the same message.
                if (const auto* text = text_member(block, "text")) pending.push_back(ContentPart{part_type, *text});
                continue;
            }
            // Closes the message gathered so far before the item of this block is added; otherwise
            // the text would land after a call that followed it.
            flush();
            if (block_type == "tool_use") {
                items.push_back(ThreadItem{ThreadItem::FunctionCall{string_member(block, "name").value_or(""),
                                                                    input_of(block), string_member(block, "id"), at}});
            } else if (block_type == "tool_result") {
                std::string output;  // none without "content"
                // A text or a list goes through extract_text; another kind of value, such as an
                // object or a number, is kept as compact JSON.
                if (auto result = block.find("content"); result != block.end())
                    output = result->is_string() || result->is_array()
                                 ? external_sessions::extract_text(*result)
                                 : lenient::compact(*result);
                items.push_back(ThreadItem{ThreadItem::FunctionCallOutput{
                    string_member(block, "tool_use_id").value_or(""), std::move(output), at}});
            } else {
                // A block of another type is kept whole and labelled with its type: "image"
                // becomes "claude:image".
                items.push_back(ThreadItem{ThreadItem::Other{"claude:" + block_type, block, at}});
            }
        }
    }
    // Texts at the end of the content have no later block to close their message.
    flush();
    // Reached when the content is neither text nor list, is an empty list, or has only text blocks
    // without a text. The whole row is kept so that it still shows up in the thread.
    if (items.empty())
        items.push_back(ThreadItem{ThreadItem::Other{"claude:" + string_member(row, "type").value_or(""), row, at}});
    return items;
}

core::Result<std::vector<ThreadInfo>> ClaudeAdapter::list_threads_now(const std::optional<std::string>& cwd,
                                                                      const external_sessions::ReadLimits& limits) {
    std::vector<ThreadInfo> threads;
    for (const auto& dir : project_dirs(opt_path(cwd))) {
        const auto fallback_cwd = cwd_from_folder_name(dir);
        // A folder that cannot be listed fails the whole listing, while a single transcript that
        // cannot be read is only left out, as thread_of gives nothing for it.
        VTRY(auto files, external_sessions::list_files_with_suffix(dir, kTranscriptSuffix));
        for (const auto& file : files)
            if (auto t = thread_of(file, fallback_cwd, limits)) threads.push_back(std::move(*t));
    }
    // Newest first by the time texts as written; threads without one last.
    std::stable_sort(threads.begin(), threads.end(), [](const ThreadInfo& a, const ThreadInfo& b) {
        // A thread without a time never goes before another, and equal times give false both ways,
        // as the sort requires. Comparing texts works for times in one format:
        // "2025-06-01T00:00:00.000Z" sorts ahead of "2025-01-01T00:00:00.000Z". Ties keep the
        // order in which they were found.
        if (!a.updated_at) return false;
        return !b.updated_at || *a.updated_at > *b.updated_at;
    });
    return threads;
}

// An id that fails the check and an id without a transcript both give an empty thread, not an
// error; an error means that a file was found but could not be read.
core::Result<std::vector<ThreadItem>> ClaudeAdapter::read_thread_now(const std::string& thread_id,
                                                                    const std::optional<std::string>& cwd,
                                                                    const external_sessions::ReadLimits& limits) {
    // The id is a file name and nothing more.
    if (!external_sessions::check_thread_id(thread_id)) return std::vector<ThreadItem>{};
    const std::string file_name = thread_id + std::string(kTranscriptSuffix);
    // Two layers of result: an empty optional means no such file, an error inside it means the
    // file is there but reading failed. Only the first leads to the wider search, so a failed read
    // is reported and not covered up by it.
    auto search = [&](const std::optional<fs::path>& dir) -> std::optional<core::Result<std::vector<ThreadItem>>> {
        for (const auto& folder : project_dirs(dir)) {
            const fs::path file = folder / file_name;
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) continue;
            // The first folder that has the file decides; later ones are not looked at.
            return external_sessions::read_thread_items(file, decode_row, limits);
        }
        return std::nullopt;
    };
    // A folder that moved leaves its transcripts under the old project folder: look everywhere then.
    if (auto found = search(opt_path(cwd))) return std::move(*found);
    // Without a folder the first search has already gone through all projects, and a second would
    // only repeat it.
    if (cwd) {
        if (auto found = search(std::nullopt)) return std::move(*found);
    }
    return std::vector<ThreadItem>{};
}

boost::asio::awaitable<core::Result<std::vector<ThreadInfo>>> ClaudeAdapter::list_threads(
    std::optional<std::string> cwd) const {
    // The lambda may refer to `cwd` because the parameter lives in this coroutine's frame, which
    // stays in place until the awaited work is done. The adapter itself must live that long too.
    co_return co_await core::run_blocking([this, &cwd] { return list_threads_now(cwd, limits_); });
}

boost::asio::awaitable<core::Result<std::vector<ThreadItem>>> ClaudeAdapter::read_thread(
    std::string thread_id, std::optional<std::string> cwd) const {
    co_return co_await core::run_blocking(
        [this, &thread_id, &cwd] { return read_thread_now(thread_id, cwd, limits_); });
}

boost::asio::awaitable<core::Result<void>> ClaudeAdapter::send_turn(std::string thread_id,
                                                                    std::optional<std::string> cwd,
                                                                    std::vector<model::TurnInputItem> input,
                                                                    Confine confine) const {
    // The input becomes one text first; if that fails, the turn ends before any program is
    // started.
    VCO_TRY(std::string text, flatten_turn_input(input));
    // The id goes to the tool as the value of --resume: one plain name, and never one the tool could
    // take for an option of its own.
    if (auto ok = external_sessions::check_argument_thread_id(thread_id); !ok)
        co_return std::unexpected(std::move(ok.error()).context("claude.send_turn"));
    // "--" ends the options: a turn such as "- fix the tests" is the prompt, not a flag.
    std::vector<std::string> args{"--settings", our_settings(run_path({})).dump(), "--resume", thread_id, "-p", "--",
                                  std::move(text)};
    // These arguments are all made here, so our settings go in directly, without the merge that
    // build_command needs. run_path gets an empty map and so uses this process's PATH. The tool
    // runs in the thread's folder when one is given, and `confine` goes along to the helper that
    // starts it.
    co_return co_await spawn_cli_oneshot("claude", std::move(args), "claude.send_turn", opt_path(cwd), kOneShotLimit,
                                         std::move(confine));
}

}  // namespace velmora::adapters
