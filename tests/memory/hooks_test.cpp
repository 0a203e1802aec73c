// The memory steps: start, end, last action, the locked updates, and the road through the runtime.
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "memory/hooks.hpp"
#include "runtime/manager_fixture.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace velmora::memory {
namespace {

namespace asio = boost::asio;
using model::SessionEvent;

class MemoryStepsTest : public runtime::ManagerTest {
protected:
    MemoryService svc{base};
    std::string project = (home.path() / "proj").string();

    std::vector<std::string> types(const std::vector<SessionEvent>& evs) {
        std::vector<std::string> out;
        for (auto& e : evs) out.emplace_back(e.type_name());
        return out;
    }
    ProjectMemory stored() {
        auto text = core::read_file(project_memory_path(base, project_slug(project)));
        return core::json::read_text<ProjectMemory>(text.value_or("")).value_or(ProjectMemory{});
    }
    static std::vector<SessionEvent> fix_of(const std::string& id, std::string error) {
        return {SessionEvent(model::Stderr{id, std::move(error), "t"}), SessionEvent(model::Stdout{id, "Build succeeded", "t"}),
                SessionEvent(model::Completed{id, 0, "t"})};
    }
};

TEST_F(MemoryStepsTest, StartCreatesBothFilesAndReportsWhatItInjected) {
    const auto id = core::uuid_v4();
    auto first = run(svc.start(id, "claude", project, "fix docker"));
    EXPECT_EQ(types(first.result.events), std::vector<std::string>{"memory_loaded"});
    auto& loaded = std::get<model::MemoryLoaded>(first.result.events[0].kinds());
    EXPECT_FALSE(loaded.project_memory_present);
    EXPECT_FALSE(loaded.session_memory_present);
    EXPECT_EQ(first.result.injection, "");
    EXPECT_EQ(first.result.project_memory_slug, project_slug(project));
    EXPECT_TRUE(std::filesystem::exists(project_memory_path(base, project_slug(project))));
    EXPECT_TRUE(std::filesystem::exists(notepad_md_path(base, id)));

    // Skills of the project and the session's own open items come back at the next start.
    auto pm = stored();
    LearnedSkill a, b;
    a.skill_id = "A", a.name = "a", a.success_rate = 70, a.triggers.keywords = {"docker"};
    b.skill_id = "B", b.name = "b", b.success_rate = 90;
    pm.learned_skills = {b, a};
    ASSERT_TRUE(save_project_now(pm, base));
    auto sm = *load_session_now(base, id).value();
    sm.runtime_id = "kept";
    sm.working_memory.subtasks_pending = {{"1", "write", "open", std::nullopt}};
    ASSERT_TRUE(save_session_now(sm, base, id));

    auto again = run(svc.start(id, "claude", project, "fix docker"));
    EXPECT_EQ(types(again.result.events),
              (std::vector<std::string>{"memory_loaded", "memory_injected", "skill_injected", "skill_injected"}));
    auto& l2 = std::get<model::MemoryLoaded>(again.result.events[0].kinds());
    EXPECT_TRUE(l2.project_memory_present && l2.session_memory_present);
    EXPECT_EQ(std::get<model::SkillInjected>(again.result.events[2].kinds()).skill_id, "A");
    EXPECT_EQ(std::get<model::SkillInjected>(again.result.events[3].kinds()).skill_id, "B");
    EXPECT_NE(again.result.injection.find("- [ ] write (open)\n"), std::string::npos);
    EXPECT_EQ(again.session_memory.runtime_id, "kept");
    for (auto& e : again.result.events) EXPECT_EQ(e.at(), again.result.events[0].at());
}

TEST_F(MemoryStepsTest, EndLearnsMergesAndNamesTheStoredSkill) {
    const auto id = core::uuid_v4();
    (void)run(svc.start(id, "shell", project, "build"));
    auto first = run(svc.end(id, project, "build", SessionDigest::of(fix_of(id, "Error: build failed"))));
    ASSERT_EQ(types(first.events), std::vector<std::string>{"skill_extracted"});
    auto pm = stored();
    ASSERT_EQ(pm.learned_skills.size(), 1u);
    EXPECT_EQ(*first.skill_id, pm.learned_skills[0].skill_id);
    EXPECT_NE(pm.last_updated, "");
    auto sm = *load_session_now(base, id).value();
    ASSERT_TRUE(sm.working_memory.last_action);
    EXPECT_EQ(sm.working_memory.last_action->summary, "completed (exit Some(0))");

    // The same error again: merged into the stored skill, and the event names that skill's id.
    auto events = fix_of(id, "Error: build failed");
    events.push_back(SessionEvent(model::SkillExtracted{id, "x", 70, "t"}));
    auto second = run(svc.end(id, project, "build", SessionDigest::of(events)));
    ASSERT_EQ(second.events.size(), 1u);
    auto& ev = std::get<model::SkillExtracted>(second.events[0].kinds());
    pm = stored();
    ASSERT_EQ(pm.learned_skills.size(), 1u);
    EXPECT_EQ(ev.skill_id, pm.learned_skills[0].skill_id);
    EXPECT_EQ(ev.confidence, 70);
    EXPECT_EQ(pm.learned_skills[0].confidence, 80);
    EXPECT_EQ(pm.learned_skills[0].applied_count, 2u);
    EXPECT_EQ(load_session_now(base, id).value()->working_memory.last_action->kind, "completed");
}

// The end steps read the session's log as they go: the skill of its lines, the last action before the memory's own
// events, a line that is not an event passed over; no log: nothing learned.
TEST_F(MemoryStepsTest, TheEndStepsReadTheSessionsLog) {
    const auto id = core::uuid_v4();
    (void)run(svc.start(id, "shell", project, "build"));
    auto events = fix_of(id, "Error: from the log");
    events.push_back(SessionEvent(model::MemoryLoaded{id, true, true, "t"}));
    std::string log;
    for (const auto& e : events) log += model::to_text(e) + "\n";
    log.insert(0, "{not an event\n");
    const auto file = home.path() / "events.jsonl";
    ASSERT_TRUE(core::write_file_atomic(file, log));
    auto produced = run(svc.on_session_end(id, project, "build", file));
    EXPECT_EQ(types(produced), std::vector<std::string>{"skill_extracted"});
    auto pm = stored();
    ASSERT_EQ(pm.learned_skills.size(), 1u);
    EXPECT_EQ(pm.learned_skills[0].problem_statement, "Error: from the log");
    EXPECT_EQ(load_session_now(base, id).value()->working_memory.last_action->kind, "completed");

    const auto other = core::uuid_v4();
    (void)run(svc.start(other, "shell", project, "build"));
    EXPECT_TRUE(run(svc.on_session_end(other, project, "build", home.path() / "none.jsonl")).empty());
    run(svc.record_last_action(other, home.path() / "none.jsonl"));
    EXPECT_FALSE(load_session_now(base, other).value()->working_memory.last_action);
}

TEST_F(MemoryStepsTest, LastActionStepAndTheEventsItPassesOver) {
    const auto id = core::uuid_v4();
    std::vector<SessionEvent> memory_only{SessionEvent(model::MemoryLoaded{id, false, false, "t"})};
    run(svc.record_last_action(id, SessionDigest::of(memory_only)));
    EXPECT_FALSE(std::filesystem::exists(memory_json_path(base, id)));  // no record: nothing created

    (void)run(svc.start(id, "shell", project, ""));
    const auto before = *core::read_file(memory_json_path(base, id));
    run(svc.record_last_action(id, SessionDigest::of(memory_only)));
    EXPECT_EQ(*core::read_file(memory_json_path(base, id)), before);

    auto failed = fix_of(id, "Error: x");
    failed.back() = SessionEvent(model::Failed{id, "boom", "t"});
    failed.push_back(SessionEvent(model::SkillInjected{id, "s", "t"}));
    run(svc.record_last_action(id, SessionDigest::of(failed)));
    auto la = load_session_now(base, id).value()->working_memory.last_action;
    ASSERT_TRUE(la);
    EXPECT_EQ(la->kind, "failed");
    EXPECT_EQ(la->summary, "failed");
    EXPECT_TRUE(stored().learned_skills.empty());
}

TEST_F(MemoryStepsTest, RacingEndStepsAndNotesLoseNoUpdate) {
    const auto id = core::uuid_v4();
    (void)run(svc.start(id, "shell", project, ""));
    constexpr int kEnds = 12;
    std::vector<std::vector<SessionEvent>> inputs;
    for (int i = 0; i < kEnds; ++i) inputs.push_back(fix_of(id, "Error: case " + std::to_string(i)));
    run([](MemoryService& s, std::string sid, std::string proj,
           std::vector<std::vector<SessionEvent>>& in) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        for (size_t i = 0; i + 1 < in.size(); i += 2) {
            auto a = s.end(sid, proj, "", SessionDigest::of(in[i]));
            auto b = s.end(sid, proj, "", SessionDigest::of(in[i + 1]));
            auto n = s.append_manual_note(sid, "note " + std::to_string(i), {});
            co_await (std::move(a) && std::move(b) && std::move(n));
        }
    }(svc, id, project, inputs));
    EXPECT_EQ(stored().learned_skills.size(), size_t(kEnds));
    auto sm = *load_session_now(base, id).value();
    EXPECT_EQ(sm.manual_notes.size(), size_t(kEnds / 2));
    EXPECT_TRUE(sm.working_memory.last_action);
}

TEST_F(MemoryStepsTest, CorruptProjectFileAtEndIsKeptAndTheRecordSavedWhereItWasRead) {
    const auto id = core::uuid_v4();
    const auto file = project_memory_path(base, project_slug(project));
    // A project id that points outside: the learned skill still lands in the file it came from.
    test_support::write_text(file, R"({"project_id": "../../../outside"})");
    auto r = run(svc.end(id, project, "", SessionDigest::of(fix_of(id, "Error: y"))));
    EXPECT_EQ(r.events.size(), 1u);
    EXPECT_EQ(stored().learned_skills.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(base.parent_path().parent_path() / "outside.json"));
    EXPECT_FALSE(std::filesystem::exists(base / "outside.json"));
}

TEST_F(MemoryStepsTest, StartDoesNotWaitForTheSharedBlockingPool) {
    // Fill the shared pool with jobs that hold on until the start step is through. A holder that gives up
    // first means the step waited for the pool. The holders share their state with the test rather than
    // point into its frame, and the release comes on every way out: holders still queued when the test ends
    // (the pool runs them at exit) find a released flag that is still there.
    struct Hold {
        std::atomic<bool> release{false};
        std::atomic<int> holding{0}, gave_up{0}, done{0};
    };
    auto hold = std::make_shared<Hold>();
    struct Release {
        std::shared_ptr<Hold> h;
        ~Release() { h->release = true; }
    } on_exit{hold};
    constexpr int kJobs = 16;
    for (int i = 0; i < kJobs; ++i)
        core::spawn_detached(rt.executor(), [](std::shared_ptr<Hold> h) -> asio::awaitable<void> {
            auto job = [h] {
                ++h->holding;
                if (!test_support::eventually([&h] { return h->release.load(); }, std::chrono::seconds(20))) ++h->gave_up;
                --h->holding;
                ++h->done;
            };
            co_await core::run_blocking(std::move(job));
        }(hold), "hold");
    ASSERT_TRUE(eventually([&] { return hold->holding.load() > 0; }));
    auto step = run(svc.start(core::uuid_v4(), "shell", project, ""));
    EXPECT_EQ(hold->gave_up.load(), 0);  // the shared pool was still held when the step finished
    hold->release = true;
    EXPECT_EQ(types(step.result.events), std::vector<std::string>{"memory_loaded"});
    EXPECT_TRUE(eventually([&] { return hold->done.load() == kJobs; }, std::chrono::seconds(60)));
}

TEST_F(MemoryStepsTest, SessionThatLearnedTeachesTheNextOneThroughTheRuntime) {
    auto mem = std::make_shared<MemoryService>(base);
    auto m = make({.memory = mem});
    auto a = shell("echo 'Error: build failed' >&2; echo 'Build succeeded'", ws());
    auto s1 = run(m->start_session(a, nullptr));
    ASSERT_TRUE(s1) << s1.error().full();
    EXPECT_TRUE(s1->memory_loaded);
    EXPECT_EQ(s1->project_memory_slug, project_slug(ws()));
    auto learned = first_logged<model::SkillExtracted>(s1->id);
    EXPECT_EQ(learned.confidence, 70);
    auto pm = core::json::read_text<ProjectMemory>(*core::read_file(project_memory_path(base, project_slug(ws()))));
    ASSERT_TRUE(pm);
    ASSERT_EQ(pm->learned_skills.size(), 1u);
    EXPECT_EQ(pm->learned_skills[0].name, "Error: build failed");
    EXPECT_EQ(learned.skill_id, pm->learned_skills[0].skill_id);

    auto s2 = run(m->start_session(shell("echo build again", ws()), nullptr));
    ASSERT_TRUE(s2);
    auto evs = finished_events(*m, s2->id);
    ASSERT_GE(evs.size(), 4u);
    EXPECT_EQ(types({evs.begin(), evs.begin() + 4}),
              (std::vector<std::string>{"session_started", "memory_loaded", "memory_injected", "skill_injected"}));
    EXPECT_EQ(std::get<model::SkillInjected>(evs[3].kinds()).skill_id, learned.skill_id);
    EXPECT_TRUE(std::get<model::MemoryLoaded>(evs[1].kinds()).project_memory_present);
    EXPECT_EQ(runtime::lines_of(evs, "stdout"), std::vector<std::string>{"build again"});  // a shell script gets no block
}

}  // namespace
}  // namespace velmora::memory
