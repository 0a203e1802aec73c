/*
 * Works out how thread items are presented: a display hint for each item and one status for a
 * whole list. infer_for visits the item's variant, sends calls to call_hint and call outputs to
 * output_hint, and handles the other kinds in place. A call's category, looked up from its tool
 * name, picks both the summary's form and the group key. infer_status_from_items does not use the
 * hints; it pairs calls with outputs by id and looks at the role of the last message.
 */
#include "model/thread_hints.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "core/text.hpp"

namespace velmora::model {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kKelvin = "\u212a";

// The names must be lower case, since category_of lower-cases the name it looks up. All four
// places should be filled: a spare one would be an empty view and match a tool with an empty name.
struct ToolRow {
    std::array<std::string_view, 4> names;
    std::string_view category;
};

// call_hint compares these category strings literally, so a new category also needs a branch
// there; without one its calls get the generic "🔧" summary, though still their own group key.
constexpr std::array<ToolRow, 5> kToolRows{{
    {{"bash", "run", "shell", "execute"}, "bash"},
    {{"read", "view", "openfile", "open_file"}, "read"},
    {{"edit", "write", "multiedit", "apply_patch"}, "edit"},
    {{"webfetch", "web_fetch", "websearch", "web_search"}, "web"},
    {{"grep", "glob", "find", "search"}, "search"},
}};

// Searched as substrings of lower-cased text, so each marker must be lower case; "exit code 1"
// also matches "exit code 127". The array size must equal the number of markers, as an empty
// marker would be found in every output.
constexpr std::array<std::string_view, 7> kErrorMarkers{
    "error:", "traceback", "panic:", "exit code 1", "exit status 1", "command failed", "permission denied",
};

// The whole name must match, ignoring ASCII case: "Bash" gives "bash", but "bash_tool" gives
// "tool". The returned view points at a literal and not at the local copy, so it stays valid.
std::string_view category_of(std::string_view name) {
    const std::string lower = core::ascii_lower(name);
    for (const auto& row : kToolRows)
        if (std::ranges::find(row.names, lower) != row.names.end()) return row.category;
    return "tool";
}

// The first of the two members that is present decides: its string, or empty for any other value.
std::string first_present(const nlohmann::json& args, const char* a, const char* b) {
    if (!args.is_object()) return {};
    for (const char* key : {a, b}) {
        auto it = args.find(key);
        if (it == args.end()) continue;
        // A present key ends the search even when its value is no string: {"file_path": null,
        // "path": "a"} gives an empty string, not "a".
        return it->is_string() ? it->get<std::string>() : std::string{};
    }
    return {};
}

// Here a non-string "command" falls through to "cmd".
std::string command_first_line(const nlohmann::json& args) {
    if (!args.is_object()) return {};
    std::string cmd;
    for (const char* key : {"command", "cmd"}) {
        auto it = args.find(key);
        if (it != args.end() && it->is_string()) {
            cmd = it->get<std::string>();
            break;
        }
    }
    // Cuts at the first line feed and drops the carriage return of a CRLF ending, so "ls\r\npwd"
    // gives "ls".
    if (auto lf = cmd.find('\n'); lf != std::string::npos) {
        cmd.resize(lf);
        if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
    }
    return cmd;
}

DisplayHint hint(DisplayLayer layer, Severity severity, std::string summary, std::optional<std::string> group,
                 bool promote = false) {
    return DisplayHint{layer, severity, std::move(summary), std::move(group), promote};
}

// Bash and read calls get a fixed title, so "open_file" also shows as "Read"; the others show the
// tool's own name. Commands, addresses, queries and patterns are shortened, while file paths are
// kept whole.
DisplayHint call_hint(const ThreadItem::FunctionCall& c) {
    const std::string_view cat = category_of(c.name);
    std::string summary;
    if (cat == "bash")
        summary = fmt::format("▸ Bash · {}", truncate_summary(command_first_line(c.arguments), 60));
    else if (cat == "read")
        summary = fmt::format("▸ Read · {}", first_present(c.arguments, "file_path", "path"));
    else if (cat == "edit")
        summary = fmt::format("✎ {} · {}", c.name, first_present(c.arguments, "file_path", "path"));
    else if (cat == "web")
        summary = fmt::format("🌐 {} · {}", c.name, truncate_summary(first_present(c.arguments, "url", "query"), 60));
    else if (cat == "search")
        summary =
            fmt::format("🔍 {} · {}", c.name, truncate_summary(first_present(c.arguments, "pattern", "query"), 40));
    else
        summary = fmt::format("🔧 {}", c.name);
    return hint(DisplayLayer::Activity, Severity::Info, std::move(summary), std::string(cat));
}

// Counts a last line without a line feed too: "a\nb" and "a\nb\n" both give 2. Empty text counts
// as 1.
size_t line_count(std::string_view s) {
    size_t n = static_cast<size_t>(std::ranges::count(s, '\n'));
    if (s.empty() || s.back() != '\n') ++n;
    return std::max<size_t>(n, 1);
}

// Judges by the text alone, because a FunctionCallOutput carries no exit status. A marker that
// first appears after 2048 characters goes unnoticed.
bool looks_failed(std::string_view output) {
    // Only the head is scanned, so a huge output costs a bounded search.
    std::string head = core::ascii_lower(core::utf8_first_chars(output, 2048));
    // Beyond ASCII only the Kelvin sign lower-cases to a letter the markers use ("k").
    for (size_t at = head.find(kKelvin); at != std::string::npos; at = head.find(kKelvin, at))
        head.replace(at, kKelvin.size(), "k");
    return std::ranges::any_of(kErrorMarkers,
                               [&](std::string_view m) { return head.find(m) != std::string::npos; });
}

// Output normally stays in the Trace layer; output that looks failed moves up to Activity, with
// Error severity and the promote flag set.
DisplayHint output_hint(const ThreadItem::FunctionCallOutput& o) {
    std::string summary = fmt::format("└─ {} 行输出", line_count(o.output));
    if (looks_failed(o.output))
        return hint(DisplayLayer::Activity, Severity::Error, std::move(summary), "output", true);
    return hint(DisplayLayer::Trace, Severity::Info, std::move(summary), "output");
}

}  // namespace

std::string ContentPart::flatten_text(const std::vector<ContentPart>& parts) {
    std::string out;
    for (const auto& p : parts) {
        // An image part keeps its address in text, which would otherwise end up in the message's
        // summary.
        if (p.type == ContentPart::Type::InputImage) continue;
        if (!out.empty()) out.push_back('\n');
        out += p.text;
    }
    return out;
}

// Trimming comes first, so line breaks at the ends vanish instead of turning into spaces. A CRLF
// inside becomes two spaces. The ellipsis comes on top of the limit: with max 60, a text of 61
// characters becomes 60 plus "…".
std::string truncate_summary(std::string_view text, size_t max) {
    std::string s(core::trim_unicode(text));
    std::ranges::replace(s, '\n', ' ');
    std::ranges::replace(s, '\r', ' ');
    if (core::utf8_char_count(s) <= max) return s;
    std::string out(core::utf8_first_chars(s, max));
    out += kEllipsis;
    return out;
}

DisplayHint DisplayHint::infer_for(const ThreadItem& item) {
    return std::visit(
        [](const auto& v) -> DisplayHint {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ThreadItem::Message>) {
                // The limit of 80 applies before the user prefix is added, so that prefix is never
                // cut. A message with only images has an empty summary and gets no prefix.
                std::string t = truncate_summary(ContentPart::flatten_text(v.content), 80);
                if (v.role == "user" && !t.empty()) t = fmt::format("👤 {}", t);
                return hint(DisplayLayer::Primary, Severity::Info, std::move(t), std::nullopt);
            } else if constexpr (std::is_same_v<T, ThreadItem::Reasoning>) {
                size_t n = 0;
                for (const auto& s : v.summary) n += core::utf8_char_count(s.text);
                return hint(DisplayLayer::Activity, Severity::Info, fmt::format("💭 思考 · {} chars", n), "reasoning");
            } else if constexpr (std::is_same_v<T, ThreadItem::FunctionCall>) {
                return call_hint(v);
            } else if constexpr (std::is_same_v<T, ThreadItem::FunctionCallOutput>) {
                return output_hint(v);
            } else {
                // This last branch takes ThreadItem::Other. The "event:" prefix keeps its group
                // keys apart from the tool categories, "output" and "reasoning".
                return hint(DisplayLayer::Trace, Severity::Info, v.kind, "event:" + v.kind);
            }
        },
        item.value);
}

EnvelopedThreadItem EnvelopedThreadItem::from_item(ThreadItem item) {
    // The hint has to be worked out before the next line moves the item away.
    DisplayHint d = DisplayHint::infer_for(item);
    return EnvelopedThreadItem{std::move(item), std::move(d)};
}

std::vector<EnvelopedThreadItem> envelop_all(std::vector<ThreadItem> items) {
    std::vector<EnvelopedThreadItem> out;
    out.reserve(items.size());
    for (auto& item : items) out.push_back(EnvelopedThreadItem::from_item(std::move(item)));
    return out;
}

ThreadIdentity ThreadIdentity::fallback() { return ThreadIdentity{"fallback", 0}; }

// An unanswered call outranks the last message: a user message, then call "a" without output,
// gives Executing; once the output for "a" follows, the same list gives Thinking, as the user's
// message is still the last one.
ThreadStatus infer_status_from_items(const std::vector<ThreadItem>& items) {
    if (items.empty()) return ThreadStatus::Waiting;
    std::set<std::string, std::less<>> open;
    std::optional<std::string_view> last_role;
    for (const auto& item : items) {
        if (auto* m = std::get_if<ThreadItem::Message>(&item.value)) {
            last_role = m->role;
        } else if (auto* c = std::get_if<ThreadItem::FunctionCall>(&item.value)) {
            // A call without an id can't be paired with an output, so it is not counted as open;
            // otherwise the thread would stay Executing for good.
            if (c->call_id) open.insert(*c->call_id);
        } else if (auto* o = std::get_if<ThreadItem::FunctionCallOutput>(&item.value)) {
            // Outputs close only calls listed before them, and an unknown id is ignored. Calls
            // that share an id count once, so a single output closes them.
            if (auto it = open.find(o->call_id); it != open.end()) open.erase(it);
        }
    }
    if (!open.empty()) return ThreadStatus::Executing;
    if (last_role == "user") return ThreadStatus::Thinking;
    return ThreadStatus::Waiting;
}

}  // namespace velmora::model
