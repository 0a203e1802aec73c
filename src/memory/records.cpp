/*
 * Keeps project and session memory as JSON files and gives out the locks that order work on them.
 * A project load goes from path to slug to file, then takes the parsed record from a small cache
 * if the file's stamp still matches, or else parses the file and remembers it; with no usable
 * record it saves a fresh one. Saves go through write_now, and project saves refresh the cache
 * afterwards. Session memory is not cached, and its save also writes the notepad. The load and
 * save functions take no file lock themselves: a caller must hold file_lock across a whole
 * load-change-save.
 */
#include "memory/records.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/ids.hpp"
#include "core/record.hpp"
#include "core/threads.hpp"
#include "core/time.hpp"
#include "memory/notepad.hpp"

namespace velmora::memory {

VELMORA_RECORD(TechStack, field(languages), field(frameworks), field(tooling), fields_default)
VELMORA_RECORD(BuildInfo, field(build_cmd), field(test_cmd), field(lint_cmd), field(format_cmd), fields_default)
VELMORA_RECORD(CodeConventions, field(style_notes), field(anti_patterns), fields_default)
VELMORA_RECORD(UserDirective, field(id), field(content), field(at), fields_default)
VELMORA_RECORD(CustomNote, field(id), field(content), field(at), fields_default)
VELMORA_RECORD(HotPath, field(path), field(touches), fields_default)
VELMORA_RECORD(SkillTriggers, field(keywords), field(file_globs), fields_default)
VELMORA_RECORD(CodeExample, field(language), field(snippet), fields_default)
VELMORA_RECORD(RelatedFile, field(path), field(reason), fields_default)
VELMORA_RECORD(LearnedSkill, field(skill_id), field(name), field(description), field(triggers),
               field(problem_statement), field(root_cause), field(solution), field(caveats), field(code_example),
               field(confidence), field(learned_at), field(applied_count), field(success_rate), field(related_files),
               fields_default)
VELMORA_RECORD(ProjectMemory, field(project_id), field(project_path), field(last_updated), field(tech_stack),
               field(build_info), field(code_conventions), field(user_directives), field(custom_notes),
               field(hot_paths), field(learned_skills), fields_default)
VELMORA_RECORD(PriorityContext, field(critical_decisions), field(blocking_issues), field(important_discoveries),
               field(next_steps), fields_default)
VELMORA_RECORD(Subtask, field(id), field(title), field(status), field(note), fields_default)
VELMORA_RECORD(LastAction, field(kind), field(summary), field(at), fields_default)
VELMORA_RECORD(WorkingMemory, field(current_task), field(subtasks_completed), field(subtasks_pending),
               field(last_action), fields_default)
VELMORA_RECORD(ManualNote, field(id), field(content), field(tags), field(at), fields_default)
VELMORA_RECORD(RetryRecord, field(attempt), field(reason), field(at), fields_default)
VELMORA_RECORD(SessionMemory, field(session_id), field(runtime_id), field(project_path), field(created_at),
               field(updated_at), field(priority_context), field(working_memory), field(manual_notes),
               field(retry_history), fields_default)

// The nested records' writers are used only through the outer records'.
nlohmann::ordered_json to_json(const TechStack&);
nlohmann::ordered_json to_json(const BuildInfo&);
nlohmann::ordered_json to_json(const CodeConventions&);
nlohmann::ordered_json to_json(const UserDirective&);
nlohmann::ordered_json to_json(const CustomNote&);
nlohmann::ordered_json to_json(const HotPath&);
nlohmann::ordered_json to_json(const SkillTriggers&);
nlohmann::ordered_json to_json(const CodeExample&);
nlohmann::ordered_json to_json(const RelatedFile&);
nlohmann::ordered_json to_json(const PriorityContext&);
nlohmann::ordered_json to_json(const Subtask&);
nlohmann::ordered_json to_json(const LastAction&);
nlohmann::ordered_json to_json(const WorkingMemory&);
nlohmann::ordered_json to_json(const ManualNote&);
nlohmann::ordered_json to_json(const RetryRecord&);
VELMORA_ORDERED_WRITERS(TechStack, BuildInfo, CodeConventions, UserDirective, CustomNote, HotPath, SkillTriggers,
                        CodeExample, RelatedFile, PriorityContext, Subtask, LastAction, WorkingMemory, ManualNote,
                        RetryRecord, LearnedSkill, ProjectMemory, SessionMemory)

// ---- Project memory ----

void ProjectMemory::touch() { last_updated = core::now_rfc3339(); }

// On a match only the count, confidence, time and triggers change. The stored id, description,
// problem and solution stay, and the incoming id is dropped, so a caller must go on with the
// returned id rather than the one it passed in.
std::string ProjectMemory::add_or_update_skill(LearnedSkill skill) {
    for (auto& s : learned_skills) {
        if (s.name != skill.name) continue;
        // Stops at the largest value, since one more step would wrap the count to 0.
        if (s.applied_count < std::numeric_limits<uint32_t>::max()) ++s.applied_count;
        // A repeat raises the confidence by 10, with growth ending at 90: stored 60 with incoming
        // 60 gives 70, stored 85 gives 90. Only an incoming confidence above the grown value takes
        // its place. The sum is made in unsigned, and both inputs to the maximum fit in 8 bits, so
        // the cast loses nothing.
        const unsigned grown = std::min<unsigned>(s.confidence, 80) + 10;
        s.confidence = static_cast<uint8_t>(std::max<unsigned>(skill.confidence, grown));
        s.learned_at = std::move(skill.learned_at);
        s.triggers = std::move(skill.triggers);
        return s.skill_id;
    }
    learned_skills.push_back(std::move(skill));
    // Read from the stored element, because `skill` has been moved from by now.
    return learned_skills.back().skill_id;
}

std::string project_slug(std::string_view project_path) { return core::short_key(project_path); }

bool is_slug(std::string_view s) {
    // Upper-case digits are refused as well. With only these characters let through, a slug cannot
    // hold a separator or a dot when it becomes a file name.
    return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::filesystem::path project_memory_path(const std::filesystem::path& base, std::string_view slug) {
    return base / "project_memory" / (std::string(slug) + ".json");
}

// Fills in the identity and the time only; the project's folder is not looked at, and the lists
// and commands start empty.
ProjectMemory detect_project(std::string_view project_path) {
    ProjectMemory m;
    m.project_id = project_slug(project_path);
    m.project_path = std::string(project_path);
    m.last_updated = core::now_rfc3339();
    return m;
}

std::vector<LearnedSkill> skills_by_success_rate(const ProjectMemory& m) {
    // Sorts a copy, so the order in the memory itself stays. add_or_update_skill depends on that
    // order when it picks the first skill of a name.
    auto out = m.learned_skills;
    std::stable_sort(out.begin(), out.end(),
                     [](const LearnedSkill& a, const LearnedSkill& b) { return a.success_rate > b.success_rate; });
    return out;
}

std::string to_pretty(const ProjectMemory& m) { return core::json::pretty(to_json(m)); }

// ---- Session memory ----

SessionMemory SessionMemory::make(std::string session_id, std::string runtime_id, std::string project_path) {
    SessionMemory m;
    m.session_id = std::move(session_id);
    m.runtime_id = std::move(runtime_id);
    m.project_path = std::move(project_path);
    m.created_at = core::now_rfc3339();
    // Copied instead of reading the clock again, so a new session has two equal times until its
    // first save.
    m.updated_at = m.created_at;
    return m;
}

void SessionMemory::append_manual_note(std::string content, std::vector<std::string> tags) {
    // The values follow the member order of ManualNote, so reordering that struct would mix up its
    // strings. updated_at is left alone here; save_session_now sets it.
    manual_notes.push_back(ManualNote{core::uuid_v4(), std::move(content), std::move(tags), core::now_rfc3339()});
}

std::filesystem::path session_memory_dir(const std::filesystem::path& base, std::string_view session_id) {
    return base / "runtime_sessions" / std::string(session_id);
}
std::filesystem::path memory_json_path(const std::filesystem::path& base, std::string_view session_id) {
    return session_memory_dir(base, session_id) / "memory.json";
}
std::filesystem::path notepad_md_path(const std::filesystem::path& base, std::string_view session_id) {
    return session_memory_dir(base, session_id) / "notepad.md";
}

std::string to_pretty(const SessionMemory& m) { return core::json::pretty(to_json(m)); }

// ---- Files ----

boost::asio::thread_pool::executor_type memory_pool() { return core::threads::memory(); }

// The map holds weak pointers, so a lock lives as long as some caller keeps the returned pointer,
// and callers that overlap get the same one. A caller must therefore hold on to the pointer while
// it uses the mutex.
std::shared_ptr<core::AsyncMutex> file_lock(const std::filesystem::path& path) {
    // Guards the map only, for the length of the lookup; it is not the lock of a file.
    static std::mutex mu;
    static std::unordered_map<std::string, std::weak_ptr<core::AsyncMutex>> locks;
    std::lock_guard l(mu);
    // Expired entries are swept once the map has grown past 256. Live ones stay, so it can be
    // larger than that. The sweep comes before `slot` is taken, so it cannot erase the entry that
    // the reference points to.
    if (locks.size() > 256)
        std::erase_if(locks, [](const auto& kv) { return kv.second.expired(); });
    // Normalized by text alone: "a/./b" and "a/b" share a lock, but a relative path and its
    // absolute form do not, nor do two links to one file. The slot is empty for a new path and
    // expired for an old one, and both give null below.
    auto& slot = locks[path.lexically_normal().string()];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<core::AsyncMutex>();
        slot = lock;
    }
    return lock;
}

namespace {

core::Result<void> write_now(const std::filesystem::path& path, std::string_view text) {
    (void)core::create_dirs(path.parent_path());
    // Mode 0600 lets only the owner read and write the file.
    auto w = core::write_file_atomic(path, text, 0600);
    if (!w) return std::unexpected(std::move(w.error()).context(fmt::format("writing {}", path.string())));
    return {};
}

bool exists_now(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    // An error counts as no file, and nothing is thrown. Links are followed, so a link to a
    // missing target is absent here.
    return !ec && std::filesystem::exists(std::filesystem::status(path, ec));
}

}  // namespace

namespace {

// The parsed project memory of each file, kept while the file is unchanged: a large memory is
// parsed once, not at every session start. A file is the same while its stamp is; every write of ours
// is a rename, so it gets a new inode.
struct CachedProject {
    core::FileStamp identity;
    // Shared and const: a reader keeps its record even after the entry is replaced or dropped, and
    // no reader can change what another sees.
    std::shared_ptr<const ProjectMemory> memory;
};

constexpr size_t kCachedProjects = 16;
// Needed besides the file locks, because work on two different files may reach the cache at the
// same time.
std::mutex cache_mu;
std::unordered_map<std::string, CachedProject> cache;

std::shared_ptr<const ProjectMemory> cached(const std::filesystem::path& path, const core::FileStamp& id) {
    std::lock_guard l(cache_mu);
    auto it = cache.find(path.string());
    // An entry with another stamp is a miss but is not removed; the next remember for that path
    // replaces it.
    if (it == cache.end() || it->second.identity != id) return nullptr;
    return it->second.memory;
}

void remember(const std::filesystem::path& path, std::shared_ptr<const ProjectMemory> m) {
    // Taken before the mutex, so that other threads do not wait on the file system.
    auto id = core::stamp_of(path);
    std::lock_guard l(cache_mu);
    if (!id.exists) {
        cache.erase(path.string());
        return;
    }
    // Only a path not yet held needs room. The entry dropped is whichever the map lists first, not
    // the oldest; losing it costs one more parse.
    if (cache.size() >= kCachedProjects && !cache.contains(path.string())) cache.erase(cache.begin());
    cache.insert_or_assign(path.string(), CachedProject{id, std::move(m)});
}

}  // namespace

core::Result<void> save_project_to(const ProjectMemory& m, const std::filesystem::path& path) {
    VTRY_VOID(write_now(path, to_pretty(m)));
    // After the write, so the stamp is that of the new file. The cache gets its own copy, since
    // the caller may go on changing `m`.
    remember(path, std::make_shared<const ProjectMemory>(m));
    return {};
}

core::Result<void> save_project_now(const ProjectMemory& m, const std::filesystem::path& base) {
    if (!is_slug(m.project_id)) return std::unexpected(core::Error(fmt::format("invalid project id {:?}", m.project_id)));
    return save_project_to(m, project_memory_path(base, m.project_id));
}

core::Result<SharedProject> load_or_create_project_shared_now(const std::filesystem::path& base,
                                                             std::string_view project_path) {
    const auto slug = project_slug(project_path);
    SharedProject out;
    out.path = project_memory_path(base, slug);
    core::remove_stale_temp_files(out.path);
    if (exists_now(out.path)) {
        // Stamped before the read and compared again after it. If the file is replaced in between,
        // the record is still returned but not cached, so old content is never kept under a new
        // stamp.
        auto id = core::stamp_of(out.path);
        if (auto hit = id.exists ? cached(out.path, id) : nullptr) {
            out.memory = std::move(hit);
            out.existed = true;
        } else {
            auto text = core::read_file(out.path);
            // A file that cannot be read is an error and stays where it is; only one that was read
            // but not parsed is set aside for a skeleton.
            if (!text)
                return std::unexpected(std::move(text.error()).context(fmt::format("reading {}", out.path.string())));
            auto parsed = core::json::read_text<ProjectMemory>(*text);
            if (parsed) {
                out.memory = std::make_shared<const ProjectMemory>(std::move(*parsed));
                out.existed = true;
                if (id.exists && core::stamp_of(out.path) == id) remember(out.path, out.memory);
            } else {
                spdlog::warn("memory: project_memory.json corrupt — creating fresh skeleton{}{}",
                             core::kv("path", out.path.string()), core::kv("error", parsed.error().full()));
                // Must succeed before going on, because the save below would otherwise overwrite
                // the only copy. `existed` stays false, which leads on to the fresh record.
                if (auto kept = core::keep_aside(out.path); !kept) return std::unexpected(std::move(kept.error()));
            }
        }
        if (out.existed) {
            // The repair of a missing identity reaches the file with the next save only.
            if (out.memory->project_id.empty() || out.memory->project_path.empty()) {
                // The record may sit in the cache and with other readers, so the repair is made on
                // a copy. The cached one keeps its gap and is repaired again at each load until a
                // save.
                auto repaired = std::make_shared<ProjectMemory>(*out.memory);
                if (repaired->project_id.empty()) repaired->project_id = slug;
                if (repaired->project_path.empty()) repaired->project_path = std::string(project_path);
                out.memory = std::move(repaired);
            }
            return out;
        }
    }
    auto fresh = std::make_shared<const ProjectMemory>(detect_project(project_path));
    // Saved before it is returned, which also caches it, so a second load finds the file and
    // reports it as existing.
    if (auto saved = save_project_to(*fresh, out.path); !saved) return std::unexpected(std::move(saved.error()));
    out.memory = std::move(fresh);
    return out;
}

core::Result<LoadedProject> load_or_create_project_now(const std::filesystem::path& base,
                                                       std::string_view project_path) {
    VTRY(auto shared, load_or_create_project_shared_now(base, project_path));
    // Copies the record out of the shared one, so the caller may change it freely.
    return LoadedProject{*shared.memory, shared.existed, std::move(shared.path)};
}

core::Result<std::optional<SessionMemory>> load_session_now(const std::filesystem::path& base,
                                                            std::string_view session_id) {
    auto path = memory_json_path(base, session_id);
    core::remove_stale_temp_files(path);
    std::error_code ec;
    // symlink_status does not follow a link, so a link to a missing target goes on to the read and
    // its error instead of counting as no session.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)) || ec) return std::optional<SessionMemory>();
    auto text = core::read_file(path);
    if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("reading {}", path.string())));
    auto parsed = core::json::read_text<SessionMemory>(*text);
    // Unlike project memory, a session file that does not parse is left in place and reported,
    // with no skeleton made.
    if (!parsed) return std::unexpected(std::move(parsed.error()).context("parsing memory.json"));
    return std::optional<SessionMemory>(std::move(*parsed));
}

core::Result<void> save_session_now(SessionMemory& m, const std::filesystem::path& base, std::string_view session_id) {
    // Set before either text is made, so both files carry the same time. The caller's record keeps
    // the new time even if the save then fails.
    m.updated_at = core::now_rfc3339();
    // Checked before the id becomes a folder name, so a bad one creates nothing.
    if (!core::parse_uuid(session_id))
        return std::unexpected(core::Error(fmt::format("invalid session id {:?}", std::string(session_id))));
    VTRY_VOID(write_now(memory_json_path(base, session_id), to_pretty(m)));
    // The record comes first and the mirror second: if this write fails, the error is returned
    // although memory.json already holds the new state.
    return write_now(notepad_md_path(base, session_id), render_markdown(m));
}

}  // namespace velmora::memory

// Stands outside the namespace, which is its first argument, and lists the same records as the
// declaration at the end of the header.
VELMORA_DEFINE_READERS(velmora::memory, TechStack, BuildInfo, CodeConventions, UserDirective, CustomNote, HotPath,
                       SkillTriggers, CodeExample, RelatedFile, LearnedSkill, ProjectMemory, PriorityContext,
                       Subtask, LastAction, WorkingMemory, ManualNote, RetryRecord, SessionMemory)
