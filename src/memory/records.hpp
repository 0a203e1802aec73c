#pragma once
// Project memory ("project_memory/<slug>.json") and session memory ("runtime_sessions/<id>/memory.json"
// with its notepad mirror): the records, their files, and the one writer per file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::memory {

// ---- Project memory ----

struct TechStack {
    std::vector<std::string> languages, frameworks, tooling;
};
struct BuildInfo {
    std::optional<std::string> build_cmd, test_cmd, lint_cmd, format_cmd;
};
struct CodeConventions {
    std::vector<std::string> style_notes, anti_patterns;
};
struct UserDirective {
    std::string id, content, at;
};
struct CustomNote {
    std::string id, content, at;
};
struct HotPath {
    std::string path;
    uint32_t touches = 0;
};
struct SkillTriggers {
    std::vector<std::string> keywords, file_globs;
};
struct CodeExample {
    std::string language, snippet;
};
struct RelatedFile {
    std::string path, reason;
};

struct LearnedSkill {
    std::string skill_id;
    std::string name;
    std::string description;
    SkillTriggers triggers;
    std::string problem_statement;
    std::string root_cause;
    std::string solution;
    std::vector<std::string> caveats;
    std::optional<CodeExample> code_example;
    uint8_t confidence = 0;
    std::string learned_at;
    uint32_t applied_count = 0;
    uint8_t success_rate = 0;
    std::vector<RelatedFile> related_files;
};

struct ProjectMemory {
    std::string project_id;
    std::string project_path;
    std::string last_updated;
    TechStack tech_stack;
    BuildInfo build_info;
    CodeConventions code_conventions;
    std::vector<UserDirective> user_directives;
    std::vector<CustomNote> custom_notes;
    std::vector<HotPath> hot_paths;
    std::vector<LearnedSkill> learned_skills;

    void touch();
    // Merges by name into the first stored skill of that name, else appends; answers the id of the
    // skill that the memory now holds for it.
    std::string add_or_update_skill(LearnedSkill skill);
};

// The first 16 hex digits of SHA-256 over the path text exactly as given.
std::string project_slug(std::string_view project_path);
bool is_slug(std::string_view s);
std::filesystem::path project_memory_path(const std::filesystem::path& base, std::string_view slug);
ProjectMemory detect_project(std::string_view project_path);
// The skills by success rate, highest first, equal rates in file order.
std::vector<LearnedSkill> skills_by_success_rate(const ProjectMemory& m);

std::string to_pretty(const ProjectMemory& m);
nlohmann::ordered_json to_json(const ProjectMemory& m);
nlohmann::ordered_json to_json(const LearnedSkill& s);

// ---- Session memory ----

struct PriorityContext {
    std::vector<std::string> critical_decisions, blocking_issues, important_discoveries, next_steps;
};
struct Subtask {
    std::string id, title, status;
    std::optional<std::string> note;
};
struct LastAction {
    std::string kind, summary, at;
};
struct WorkingMemory {
    std::string current_task;
    std::vector<Subtask> subtasks_completed;
    std::vector<Subtask> subtasks_pending;
    std::optional<LastAction> last_action;
};
struct ManualNote {
    std::string id, content;
    std::vector<std::string> tags;
    std::string at;
};
struct RetryRecord {
    uint32_t attempt = 0;
    std::string reason, at;
};

struct SessionMemory {
    std::string session_id;
    std::string runtime_id;
    std::string project_path;
    std::string created_at;
    std::string updated_at;
    PriorityContext priority_context;
    WorkingMemory working_memory;
    std::vector<ManualNote> manual_notes;
    std::vector<RetryRecord> retry_history;

    static SessionMemory make(std::string session_id, std::string runtime_id, std::string project_path);
    void append_manual_note(std::string content, std::vector<std::string> tags);
};

std::filesystem::path session_memory_dir(const std::filesystem::path& base, std::string_view session_id);
std::filesystem::path memory_json_path(const std::filesystem::path& base, std::string_view session_id);
std::filesystem::path notepad_md_path(const std::filesystem::path& base, std::string_view session_id);

std::string to_pretty(const SessionMemory& m);
nlohmann::ordered_json to_json(const SessionMemory& m);

// ---- Files (blocking; callers run them on the memory pool under the file's lock) ----

// The pool that memory file work runs on: its own, so that a scan filling the shared blocking pool
// cannot hold up a session start.
boost::asio::thread_pool::executor_type memory_pool();

// The lock of one memory file: every load-change-save of that file holds it, so no update is lost.
std::shared_ptr<core::AsyncMutex> file_lock(const std::filesystem::path& path);

// The stored record, or a saved skeleton when there is no file (flag false). A file that is not a
// readable record is kept aside as "<name>.corrupt-<unix ms>" and replaced by a skeleton.
struct LoadedProject {
    ProjectMemory memory;
    bool existed = false;
    std::filesystem::path path;  // where it was read from, and where saves go
};
// The same without a copy, for readers: the record may be shared with other readers.
struct SharedProject {
    std::shared_ptr<const ProjectMemory> memory;
    bool existed = false;
    std::filesystem::path path;
};
core::Result<SharedProject> load_or_create_project_shared_now(const std::filesystem::path& base,
                                                             std::string_view project_path);
core::Result<LoadedProject> load_or_create_project_now(const std::filesystem::path& base, std::string_view project_path);
// Atomic write to `path`; its folder is created first.
core::Result<void> save_project_to(const ProjectMemory& m, const std::filesystem::path& path);
// Into the file of its `project_id`, which must be a slug: never a path made of other file content.
core::Result<void> save_project_now(const ProjectMemory& m, const std::filesystem::path& base);

// No file: nothing. Errors "reading {path}", "parsing memory.json".
core::Result<std::optional<SessionMemory>> load_session_now(const std::filesystem::path& base,
                                                            std::string_view session_id);
// Sets updated_at, then writes memory.json and notepad.md of `session_id` (a UUID) atomically.
core::Result<void> save_session_now(SessionMemory& m, const std::filesystem::path& base, std::string_view session_id);

}  // namespace velmora::memory

VELMORA_DECLARE_READERS(velmora::memory, TechStack, BuildInfo, CodeConventions, UserDirective, CustomNote, HotPath,
                        SkillTriggers, CodeExample, RelatedFile, LearnedSkill, ProjectMemory, PriorityContext,
                        Subtask, LastAction, WorkingMemory, ManualNote, RetryRecord, SessionMemory)
