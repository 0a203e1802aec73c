// A session's memory and notepad, the user's manual notes, and a project's memory and learned skills.
#include "commands/memory_commands.hpp"

#include <filesystem>

#include "commands/groups.hpp"
#include "commands/records.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "memory/notepad.hpp"
#include "memory/records.hpp"

namespace velmora::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Code points of valid UTF-8 (what the JSON reader hands over); a broken sequence reads as U+FFFD.
template <class F>
bool any_code_point(std::string_view s, F pred) {
    // The step can carry `i` past the end when the last sequence is cut short; the loop test then
    // ends the scan without reading further.
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else if ((b >> 5) == 0x6 && i + 1 < s.size()) {
            // Two-byte sequences must be decoded, since U+0080 to U+009F are written this way: C2
            // 85 gives (2 << 6) | 5 = 0x85, which is_c1_or_del matches.
            cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
            len = 2;
        } else if ((b >> 4) == 0xE) {
            // Three-byte sequences start at U+0800 and four-byte ones at U+10000, above what the
            // predicates here test, so they are skipped whole and keep U+FFFD. A predicate about
            // higher code points would need them decoded first.
            len = 3;
        } else if ((b >> 3) == 0x1E) {
            len = 4;
        }
        if (pred(cp)) return true;
        i += len;
    }
    return false;
}

bool is_c1_or_del(char32_t c) { return c >= 0x7F && c <= 0x9F; }

}  // namespace

// Content is checked before the tags, and the tags in list order, so the page sees one message at
// a time. Nothing is trimmed or altered here; an empty tag list passes.
std::expected<void, std::string> validate_manual_note(std::string_view content, const std::vector<std::string>& tags) {
    if (core::trim_unicode(content).empty()) return std::unexpected("content must not be empty");
    // Counted in bytes, not characters: 4096 two-byte letters make exactly 8192 and still pass.
    if (content.size() > kManualNoteMaxBytes)
        return std::unexpected(fmt::format("content exceeds {} bytes", kManualNoteMaxBytes));
    // Tab and newline are allowed because a note may have several lines; a carriage return (0x0D)
    // is refused, so text with CRLF line ends fails.
    if (any_code_point(content, [](char32_t c) { return (c < 0x20 && c != '\t' && c != '\n') || is_c1_or_del(c); }))
        return std::unexpected("content contains illegal control characters");
    if (tags.size() > kManualNoteMaxTags) return std::unexpected(fmt::format("too many tags (max {})", kManualNoteMaxTags));
    for (const auto& tag : tags) {
        if (core::utf8_char_count(tag) > kManualNoteMaxTagChars)
            return std::unexpected(fmt::format("tag exceeds {} chars: {}", kManualNoteMaxTagChars, tag));
        // Stricter than for the content: a tab or newline is refused in a tag too.
        if (any_code_point(tag, [](char32_t c) { return c < 0x20 || is_c1_or_del(c); }))
            return std::unexpected("tag contains illegal control characters");
    }
    return {};
}

// The text checks come before the file system is touched. The result, not the page's spelling, is
// what load_project derives the project's slug and lock from.
std::expected<std::string, std::string> validate_project_path(std::string_view project_path) {
    if (core::trim_unicode(project_path).empty()) return std::unexpected("project_path must not be empty");
    const fs::path p{std::string(project_path)};
    if (!p.is_absolute()) return std::unexpected("project_path must be absolute");
    // Compares whole components, so `/a/..b` passes and `/a/../b` does not. It has to come before
    // the fallback below, which would otherwise keep a `..` in the path.
    for (const auto& part : p)
        if (part == "..") return std::unexpected("project_path must not contain `..`");
    if (p.relative_path().empty()) return std::unexpected("project_path must not be the filesystem root");
    std::error_code ec;
    // Follows symbolic links, so a link and its target lead to the same project memory. It fails
    // for a folder that does not exist, and the error_code form reports that without throwing.
    fs::path resolved = fs::canonical(p, ec);
    if (ec) resolved = p;
    return core::utf8_lossy(resolved.string());
}

namespace {

// Runs before the id is used to build a file path. The parsed value is dropped; callers go on with
// the text as given.
std::expected<void, std::string> check_session_id(std::string_view id) {
    if (!core::parse_uuid(id)) return std::unexpected("invalid session_id: must be a UUID");
    return {};
}

std::expected<fs::path, std::string> base_dir() {
    auto d = core::config_dir();
    if (!d) return std::unexpected(outer(d.error()));
    return *d;
}

asio::awaitable<std::expected<memory::SharedProject, std::string>> load_project(const Call& c);

}  // namespace

namespace handlers {

// Reads only: a session without stored memory is an error, not an empty notepad. Markdown and JSON
// are made from the same load, so they agree.
asio::awaitable<Answer> runtime_get_notepad(const Call& c) {
    CMD_TRY(auto args, c.arg<RuntimeMemorySessionArgs>("args"));
    CMD_TRY_VOID(check_session_id(args.session_id));
    CMD_TRY(fs::path base, base_dir());
    const std::string id = args.session_id;
    // Declared before `guard`, so it is destroyed after it and the mutex outlives its own release.
    auto lock = memory::file_lock(memory::memory_json_path(base, id));
    auto guard = co_await lock->lock();
    // Captures copies because it runs on the memory pool, away from this coroutine's frame.
    auto load = [base, id] { return memory::load_session_now(base, id); };
    auto got = co_await core::run_blocking_on(memory::memory_pool(), std::move(load));
    if (!got) co_return std::unexpected(outer(got.error()));
    // Two layers: the outer result holds a failed load, the inner one is empty when there is
    // nothing stored for the id.
    if (!*got) co_return std::unexpected(fmt::format("session memory for {} not found", id));
    ordered_json out;
    out["markdown"] = memory::render_markdown(**got);
    out["json"] = memory::to_json(**got);
    co_return out;
}

// Adds one note to an existing session memory and answers the whole updated memory. All checks on
// the arguments finish before the lock is taken, so a refused note never waits for the file.
asio::awaitable<Answer> runtime_save_notepad_manual_note(const Call& c) {
    CMD_TRY(auto args, c.arg<RuntimeMemoryManualNoteArgs>("args"));
    CMD_TRY_VOID(check_session_id(args.session_id));
    std::vector<std::string> tags = args.tags.value_or(std::vector<std::string>{});
    CMD_TRY_VOID(validate_manual_note(args.content, tags));
    CMD_TRY(fs::path base, base_dir());
    const std::string id = args.session_id;
    // The same lock as the session's own memory steps: a note never loses to another note or to the end step.
    auto lock = memory::file_lock(memory::memory_json_path(base, id));
    // Held across load, append and save. Released in between, a second writer could load the old
    // notes and its save would drop this one.
    auto guard = co_await lock->lock();
    // `mutable` lets the body move the captured content and tags into the note. Its error is
    // already plain text, since a failed load, a missing session and a failed save all end here.
    auto append = [base, id, content = std::move(args.content), tags = std::move(tags)]() mutable
        -> std::expected<memory::SessionMemory, std::string> {
            auto got = memory::load_session_now(base, id);
            if (!got) return std::unexpected(outer(got.error()));
            if (!*got) return std::unexpected(fmt::format("session memory for {} not found", id));
            (*got)->append_manual_note(std::move(content), std::move(tags));
            // A failed save answers the error instead of the changed memory, so the page is not
            // shown a note that was not stored.
            if (auto r = memory::save_session_now(**got, base, id); !r) return std::unexpected(outer(r.error()));
            return std::move(**got);
        };
    auto saved = co_await core::run_blocking_on(memory::memory_pool(), std::move(append));
    if (!saved) co_return std::unexpected(std::move(saved).error());
    co_return memory::to_json(*saved);
}

}  // namespace handlers

namespace {

// The shared first half of both project commands: read the argument, settle the path, then load
// under the project's lock. Each failing step returns its text, which the callers pass on
// unchanged.
asio::awaitable<std::expected<memory::SharedProject, std::string>> load_project(const Call& c) {
    auto args = c.arg<RuntimeMemoryProjectArgs>("args");
    if (!args) co_return std::unexpected(std::move(args).error());
    auto resolved = validate_project_path(args->project_path);
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    auto base = base_dir();
    if (!base) co_return std::unexpected(std::move(base).error());
    const fs::path b = *base;
    const std::string path = *resolved;
    // Keyed by the slug of the resolved path, so calls that spell one existing folder differently
    // wait for each other.
    auto lock = memory::file_lock(memory::project_memory_path(b, memory::project_slug(path)));
    auto guard = co_await lock->lock();
    // Unlike a session, a project without memory gets one here, so the first request for a new
    // folder succeeds.
    auto load = [b, path] { return memory::load_or_create_project_shared_now(b, path); };
    auto got = co_await core::run_blocking_on(memory::memory_pool(), std::move(load));
    if (!got) co_return std::unexpected(outer(got.error()));
    co_return std::move(*got);
}

}  // namespace

namespace handlers {

// Answers an array in the order skills_by_success_rate yields; with no skills it is `[]`, not
// null.
asio::awaitable<Answer> runtime_list_learned_skills(const Call& c) {
    auto project = co_await load_project(c);
    if (!project) co_return std::unexpected(std::move(project).error());
    ordered_json out = ordered_json::array();
    for (const auto& s : memory::skills_by_success_rate(*project->memory)) out.push_back(memory::to_json(s));
    co_return out;
}

asio::awaitable<Answer> runtime_get_project_memory(const Call& c) {
    auto project = co_await load_project(c);
    if (!project) co_return std::unexpected(std::move(project).error());
    co_return memory::to_json(*project->memory);
}

}  // namespace handlers

}  // namespace velmora::commands
