/*
 * Runs the memory steps around a session: the start loads the project and session records, picks
 * skills and builds the text to inject; the end stores the last action and may add one learned
 * skill to the project. The logged events reach the end as a digest, built one event at a time.
 * File work runs on the memory pool under the lock of the file concerned, held from load to save
 * so that two steps do not lose each other's change. A project lock and a session lock are not
 * held together here. Start and end log their failures and go on.
 */
#include "memory/hooks.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "automation/session_log.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "memory/injection.hpp"
#include "model/event_rules.hpp"

namespace velmora::memory {

namespace asio = boost::asio;
using model::SessionEvent;

namespace hooks {

// Only the two output kinds are cut to 200 characters; the message of a failure and the reason of
// a stop are kept whole.
std::string summarize_event(const SessionEvent& event) {
    const auto& k = event.kinds();
    if (const auto* o = std::get_if<model::Stdout>(&k)) return std::string(core::utf8_first_chars(o->line, 200));
    if (const auto* o = std::get_if<model::Stderr>(&k)) return std::string(core::utf8_first_chars(o->line, 200));
    // An exit code of 0 reads "completed (exit Some(0))"; an event without a code reads "completed
    // (exit None)".
    if (const auto* c = std::get_if<model::Completed>(&k))
        return c->exit_code ? fmt::format("completed (exit Some({}))", *c->exit_code) : "completed (exit None)";
    if (const auto* f = std::get_if<model::Failed>(&k)) return "failed: " + f->message;
    if (const auto* s = std::get_if<model::Stopped>(&k)) return "stopped: " + s->reason;
    return std::string(event.type_name());
}

}  // namespace hooks

namespace {

// Missing this budget leads to a warning only; the start step is not cut short.
constexpr auto kStartBudget = std::chrono::milliseconds(500);

// Matches by type name, so a new kind of memory event has to be added here, or it would replace
// the session's real last action in the digest.
bool is_memory_kind(const SessionEvent& e) {
    const auto t = e.type_name();
    return t == "memory_loaded" || t == "memory_injected" || t == "skill_injected" || t == "skill_extracted";
}

// Callers await the result at once, so their lambdas may capture locals and parameters by
// reference: the suspended coroutine's frame keeps these alive while the pool thread works.
template <class F>
auto on_pool(F fn) {
    return core::run_blocking_on(memory_pool(), std::move(fn));
}

}  // namespace

void SessionDigest::add(SessionEvent event) {
    // The scan reads the event before the next line moves it away. It also sees the memory's own
    // events, which use up a place in an open error's window though they cannot become the last
    // action.
    skills.add(event);
    if (!is_memory_kind(event)) last_action = std::move(event);
}

// Same result as adding the events one by one from the log; order matters, since the last one
// added wins.
SessionDigest SessionDigest::of(const std::vector<SessionEvent>& events) {
    SessionDigest d;
    for (const auto& e : events) d.add(e);
    return d;
}

MemoryService::MemoryService(std::filesystem::path base, Redactor redact)
    : base_(std::move(base)), redact_(std::move(redact)) {}

// Loading may create the file, so even this read takes the project file's lock. The guard is
// declared after the lock and is therefore destroyed before it.
asio::awaitable<core::Result<LoadedProject>> MemoryService::load_project(std::string project_path) {
    auto lock = file_lock(project_memory_path(base_, project_slug(project_path)));
    auto guard = co_await lock->lock();
    auto r = co_await on_pool([this, &project_path] { return load_or_create_project_now(base_, project_path); });
    co_return r;
}

// Two locked phases, project first and session second, then the events. A failure in either phase
// is logged and replaced by a record held in memory, so the caller gets a usable step in every
// case handled here.
asio::awaitable<StartStep> MemoryService::start(std::string session_id, std::string runtime_id,
                                                std::string project_path, std::string prompt) {
    const auto began = std::chrono::steady_clock::now();
    StartStep step;
    auto& res = step.result;
    res.project_memory_slug = project_slug(project_path);

    bool project_present = false;
    std::shared_ptr<const ProjectMemory> project;
    core::Result<SharedProject> loaded;
    {
        // The block ends the project lock before skills are chosen and before the session lock is
        // taken. The record stays usable after that because it is shared and const.
        auto lock = file_lock(project_memory_path(base_, res.project_memory_slug));
        auto guard = co_await lock->lock();
        loaded = co_await on_pool([this, &project_path] { return load_or_create_project_shared_now(base_, project_path); });
    }
    if (loaded) {
        project = std::move(loaded->memory);
        project_present = loaded->existed;
    } else {
        spdlog::warn("memory: project memory load/create failed{}{}", core::kv("message", "project memory load/create failed"),
                     core::kv("error", loaded.error().full()));
        // Falls back to what can be detected from the path. This record is not saved here, and
        // project_present stays false in the event below.
        project = std::make_shared<const ProjectMemory>(detect_project(project_path));
    }
    auto skills = learner::inject_skills(*project, prompt);

    bool session_present = false;
    {
        auto lock = file_lock(memory_json_path(base_, session_id));
        auto guard = co_await lock->lock();
        auto& mem = step.session_memory;
        // Fills in the step's session memory and injection from the pool thread; nothing else
        // touches them until the await returns.
        auto saved = co_await on_pool([&]() -> core::Result<void> {
            auto got = load_session_now(base_, session_id);
            // The outer test is for a failed load, the inner one for a missing record. Both lead
            // to a new record, which is then saved, and session_present stays false.
            if (got && *got) {
                mem = std::move(**got);
                session_present = true;
            } else {
                mem = SessionMemory::make(session_id, runtime_id, project_path);
            }
            // A loaded record may lack these fields; blanks are filled from the call, while values
            // already stored are kept.
            if (mem.session_id.empty()) mem.session_id = session_id;
            if (mem.runtime_id.empty()) mem.runtime_id = runtime_id;
            if (mem.project_path.empty()) mem.project_path = project_path;
            // Built before the save, so a failed save costs the stored record but not the text
            // given to the session.
            res.injection = injection::format_session_start_injection(mem, skills);
            return save_session_now(mem, base_, session_id);
        });
        if (!saved)
            spdlog::warn("memory: initial session memory save failed{}{}",
                         core::kv("message", "initial session memory save failed"), core::kv("error", saved.error().full()));
    }

    // One timestamp serves all events of this step. Their order is fixed: memory loaded, then
    // memory injected if there is text, then one event for each chosen skill.
    const auto at = model::now_rfc3339();
    res.events.push_back(SessionEvent(model::MemoryLoaded{session_id, project_present, session_present, at}));
    if (!res.injection.empty())
        res.events.push_back(SessionEvent(model::MemoryInjected{session_id, model::memory_injection_summary(res.injection), at}));
    for (const auto& s : skills) res.events.push_back(SessionEvent(model::SkillInjected{session_id, s.skill_id, at}));

    // Counts from the top of the step, so time spent waiting for the two locks and for the pool is
    // included.
    const auto took = std::chrono::steady_clock::now() - began;
    if (took > kStartBudget)
        spdlog::warn("memory: start step missed its budget{}{}", core::kv("session_id", session_id),
                     core::kv("ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    co_return step;
}

// The runtime's kind serves as the runtime id. The session memory in the step is dropped here;
// callers that need it use start directly.
asio::awaitable<runtime::StartHookResult> MemoryService::on_session_start(adapters::SessionContext ctx,
                                                                          std::string kind) {
    auto step = co_await start(ctx.session_id, std::move(kind), ctx.cwd.string(), ctx.prompt);
    co_return std::move(step.result);
}

asio::awaitable<SessionDigest> MemoryService::digest_of(std::filesystem::path events_file) {
    co_return co_await on_pool([&events_file] {
        SessionDigest d;
        // Events may already have been added when the read fails; a new digest is returned so that
        // half a log is not taken for the whole.
        if (!automation::session_log::for_each_event_in_file(events_file, [&d](SessionEvent&& e) { d.add(std::move(e)); }))
            return SessionDigest{};
        return d;
    });
}

// The digest comes by reference and a pointer into it is used on the pool, so the caller must keep
// it alive until this is awaited to its end. Without a last action it returns before taking the
// lock.
asio::awaitable<void> MemoryService::set_last_action(std::string session_id, const SessionDigest& digest,
                                                     bool summarize) {
    if (!digest.last_action) co_return;
    const SessionEvent* ev = &*digest.last_action;
    auto lock = file_lock(memory_json_path(base_, session_id));
    auto guard = co_await lock->lock();
    auto r = co_await on_pool([&]() -> core::Result<void> {
        auto got = load_session_now(base_, session_id);
        if (!got || !*got) return {};  // no record, or one that cannot be read: nothing to update
        auto& mem = **got;
        const std::string kind(ev->type_name());
        // With summarize off, the type name stands in both places and the event's text is not
        // stored.
        mem.working_memory.last_action = LastAction{kind, summarize ? hooks::summarize_event(*ev) : kind, model::now_rfc3339()};
        return save_session_now(mem, base_, session_id);
    });
    // A failed save is logged for the end step only; record_last_action passes false and so fails
    // silently.
    if (!r && summarize)
        spdlog::warn("memory: end session memory save failed{}{}", core::kv("message", "end session memory save failed"),
                     core::kv("error", r.error().full()));
}

// The last action is stored first, under the session lock, which is released when that call
// finishes. The skill is then learned under the project lock. An event comes out only for a skill
// that reached the file.
asio::awaitable<EndStep> MemoryService::end(std::string session_id, std::string project_path, std::string prompt,
                                            SessionDigest digest) {
    EndStep out;
    co_await set_last_action(session_id, digest, true);

    auto lock = file_lock(project_memory_path(base_, project_slug(project_path)));
    auto guard = co_await lock->lock();
    std::optional<LearnedSkill> skill;
    std::string stored_id;
    std::optional<core::Error> load_error, save_error;
    // The pool function returns nothing: it reports through skill, stored_id and the two errors,
    // which are read after the await.
    co_await on_pool([&] {
        auto loaded = load_or_create_project_now(base_, project_path);
        if (!loaded) {
            load_error = std::move(loaded.error());
            return;
        }
        skill = digest.skills.skill(prompt, redact_);
        // Resetting a skill of too low confidence makes it look like no skill at all, so one test
        // after the await covers both.
        if (!skill || skill->confidence < learner::kMinConfidence) {
            skill.reset();
            return;
        }
        auto& mem = loaded->memory;
        // This returned id goes into the event and the result, not the new id the scan gave the
        // skill.
        stored_id = mem.add_or_update_skill(*skill);
        mem.touch();
        // Back to the file it came from: the record's own id never chooses the path.
        if (auto saved = save_project_to(mem, loaded->path); !saved) save_error = std::move(saved.error());
    });
    // Must come before the test for a skill: a failed load leaves the skill empty too, and the
    // warning would be lost.
    if (load_error) {
        spdlog::warn("memory: project memory load at end failed{}{}", core::kv("message", "project memory load at end failed"),
                     core::kv("error", load_error->full()));
        co_return out;
    }
    if (!skill) co_return out;
    if (save_error) {
        spdlog::warn("memory: project memory save failed{}{}", core::kv("message", "project memory save failed"),
                     core::kv("error", save_error->full()));
        co_return out;
    }
    out.events.push_back(SessionEvent(model::SkillExtracted{session_id, stored_id, skill->confidence, model::now_rfc3339()}));
    out.skill_id = stored_id;
    co_return out;
}

asio::awaitable<std::vector<SessionEvent>> MemoryService::on_session_end(std::string session_id, std::string workspace,
                                                                         std::string prompt,
                                                                         std::filesystem::path events_file) {
    auto digest = co_await digest_of(std::move(events_file));
    auto step = co_await end(std::move(session_id), std::move(workspace), std::move(prompt), std::move(digest));
    co_return std::move(step.events);
}

// Reads the log on the pool first, with no lock held, then hands the digest to the overload below.
asio::awaitable<void> MemoryService::record_last_action(std::string session_id, std::filesystem::path events_file) {
    co_await record_last_action(std::move(session_id), co_await digest_of(std::move(events_file)));
}

asio::awaitable<void> MemoryService::record_last_action(std::string session_id, SessionDigest digest) {
    co_await set_last_action(std::move(session_id), digest, false);
}

// Unlike the start and end steps, this returns its errors to the caller. The record comes back
// only after the note was saved, so what the caller shows matches the file.
asio::awaitable<core::Result<SessionMemory>> MemoryService::append_manual_note(std::string session_id,
                                                                               std::string content,
                                                                               std::vector<std::string> tags) {
    auto lock = file_lock(memory_json_path(base_, session_id));
    auto guard = co_await lock->lock();
    auto r = co_await on_pool([&]() -> core::Result<SessionMemory> {
        VTRY(auto got, load_session_now(base_, session_id));
        if (!got) return std::unexpected(core::Error(fmt::format("session memory not found: {}", session_id)));
        got->append_manual_note(std::move(content), std::move(tags));
        VTRY_VOID(save_session_now(*got, base_, session_id));
        return std::move(*got);
    });
    co_return r;
}

}  // namespace velmora::memory
