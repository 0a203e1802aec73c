/*
 * Starts real child processes through a RuntimeManager and checks what reaches the services
 * plugged into it: memory hooks, event sinks and the sandbox switch. The fakes record calls made
 * on the runtime's threads, and the tests read those records after wait_end has seen the session
 * finish. Text returned by the start hook is followed into the child's output, and the log seen by
 * the end hook must already hold the terminal event. The test with a custom adapter writes
 * runtime_custom.json first and builds the manager afterwards.
 */
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "automation/session_log.hpp"
#include "core/files.hpp"
#include "runtime/manager.hpp"
#include "support/temp_home.hpp"

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using model::SessionEvent;

// The hooks run on the runtime's threads while the test body has its own, so mu guards ends and
// seen; a test takes it before reading them.
class FakeMemory : public MemoryHooks {
public:
    core::Duration delay{0};
    std::string injection = "MEMORY";
    std::mutex mu;
    std::vector<std::string> ends;  // "end:<id>" or "last:<id>"
    std::map<std::string, std::vector<std::string>> seen;  // the types of the logged events each end step got

    // The event in the result is what puts memory_loaded into the log. The injected text is
    // returned separately, so the stored prompt can stay as the caller wrote it.
    asio::awaitable<StartHookResult> on_session_start(adapters::SessionContext ctx, std::string) override {
        if (delay.count()) co_await core::sleep_for(delay);
        StartHookResult r;
        r.injection = injection;
        r.project_memory_slug = "slug";
        r.events.push_back(SessionEvent(model::MemoryLoaded{ctx.session_id, true, false, model::now_rfc3339()}));
        co_return r;
    }
    asio::awaitable<std::vector<SessionEvent>> on_session_end(std::string id, std::string, std::string,
                                                              std::filesystem::path events_file) override {
        // Held across note, which writes seen and takes no lock itself. Nothing is awaited under
        // the lock, so it is released on the thread that took it.
        std::lock_guard l(mu);
        ends.push_back("end:" + id);
        note(id, events_file);
        co_return std::vector<SessionEvent>{};
    }
    asio::awaitable<void> record_last_action(std::string id, std::filesystem::path events_file) override {
        std::lock_guard l(mu);
        // The prefix tells which hook ran: end for a completed session, last for one that failed
        // or was stopped.
        ends.push_back("last:" + id);
        note(id, events_file);
        co_return;
    }
    // The types of the events logged when the end step ran (the step may read its log on a thread of its own).
    void note(const std::string& id, const std::filesystem::path& events_file) {
        // Indexing creates the entry even if the read below fails, so an unreadable log shows up
        // as an empty list of types.
        auto& types = seen[id];
        auto events = automation::session_log::read_events_file(events_file, std::nullopt, std::nullopt);
        if (events)
            for (auto& e : *events) types.emplace_back(e.type_name());
    }
};

class RecordingSink : public model::SessionEventSink {
public:
    explicit RecordingSink(std::string name, std::shared_ptr<std::vector<std::string>> out)
        : name_(std::move(name)), out_(std::move(out)) {}
    asio::awaitable<void> handle(const SessionEvent& e) override {
        std::lock_guard l(mu_);
        out_->push_back(name_ + ":" + std::string(e.type_name()));
        co_return;
    }

private:
    std::string name_;
    std::shared_ptr<std::vector<std::string>> out_;
    std::mutex mu_;
};

// The out pointer must be set before a session gets a sink from here, because the sink writes
// through it without a null check.
class FakeMirror : public CloudMirrorFactory {
public:
    std::shared_ptr<std::vector<std::string>> out;
    model::SessionEventSinkPtr make(const std::string&) override { return std::make_shared<RecordingSink>("mirror", out); }
};

// Members are built in this order and destroyed in reverse: base needs home's path, and rt is gone
// before home is.
class ManagerServicesTest : public ::testing::Test {
protected:
    test_support::TempHome home;
    std::filesystem::path base = home.path() / ".velmora";
    core::Runtime rt{2};
    std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();

    std::shared_ptr<RuntimeManager> make(RuntimeServices s) {
        return core::block_on(rt, RuntimeManager::create(rt.executor(), base, std::move(s)));
    }
    // Polls up to 1000 times with 20 ms pauses, so about 20 seconds. A timeout marks the test
    // failed but lets it go on with an empty list.
    std::vector<SessionEvent> wait_end(RuntimeManager& m, const std::string& id) {
        for (int i = 0; i < 1000; ++i) {
            auto ev = core::block_on(rt, automation::session_log::read_events(base, id));
            // A terminal event can be on disk while the manager is still running its end steps, so
            // the live handle must be gone too. The emptiness check has to precede back().
            if (ev && !ev->empty() && !m.live_handle(id) && ev->back().is_terminal()) return *ev;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "did not end";
        return {};
    }
    std::vector<std::string> stdout_lines(const std::vector<SessionEvent>& evs) {
        std::vector<std::string> out;
        for (auto& e : evs)
            if (auto* o = std::get_if<model::Stdout>(&e.kinds())) out.push_back(o->line);
        return out;
    }
};

TEST_F(ManagerServicesTest, MemoryBlockGoesInFrontOfAToolPromptButNeverIntoAShellScript) {
    ASSERT_TRUE(core::create_dirs(base));
    ASSERT_TRUE(core::write_file_atomic(base / "runtime_custom.json",
                                        R"({"adapters":[{"kind":"cat","name":"Cat","command":"cat"}]})"));
    auto m = make({.memory = memory});
    // The program cat prints its input, so the injected text comes out as a line of its own before
    // the prompt. A shell prompt is the script itself, where a leading MEMORY would be run as a
    // command.
    struct Case { std::string kind, prompt; std::vector<std::string> out; } cases[] = {
        {"custom:cat", "task", {"MEMORY", "task"}},
        {"shell", "echo task", {"task"}},
    };
    for (auto& c : cases) {
        CreateSessionArgs a{.runtime_kind = c.kind, .workspace_path = (home.path() / "ws").string(), .prompt = c.prompt};
        // The program cat runs until its input ends; with stdin left open the session would not
        // finish.
        a.close_stdin_after_prompt = true;
        auto s = core::block_on(rt, m->start_session(a, nullptr));
        ASSERT_TRUE(s) << s.error().full();
        EXPECT_TRUE(s->memory_loaded);
        EXPECT_EQ(s->project_memory_slug, "slug");
        auto evs = wait_end(*m, s->id);
        EXPECT_EQ(stdout_lines(evs), c.out) << c.kind;
        ASSERT_GE(evs.size(), 2u);
        EXPECT_EQ(evs[0].type_name(), "session_started");
        EXPECT_EQ(evs[1].type_name(), "memory_loaded");
        auto& started = std::get<model::SessionStarted>(evs[0].kinds());
        EXPECT_EQ(started.prompt, c.prompt);  // never the injected one
        EXPECT_EQ(core::block_on(rt, m->get_session(s->id))->prompt, c.prompt);
    }
    std::lock_guard l(memory->mu);
    EXPECT_EQ(memory->ends.size(), 2u);
    EXPECT_EQ(memory->ends[0].substr(0, 4), "end:");
}

TEST_F(ManagerServicesTest, SlowMemoryHookIsAbandonedAfterItsBudget) {
    memory->delay = 3s;
    auto m = make({.memory = memory});
    CreateSessionArgs a{.runtime_kind = "shell", .workspace_path = (home.path() / "ws").string(), .prompt = "exit 1"};
    auto t0 = std::chrono::steady_clock::now();
    auto s = core::block_on(rt, m->start_session(a, nullptr));
    ASSERT_TRUE(s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);  // hang guard: well under the hook's delay
    EXPECT_FALSE(s->memory_loaded);
    EXPECT_FALSE(s->project_memory_slug);
    auto evs = wait_end(*m, s->id);
    for (auto& e : evs) EXPECT_NE(e.type_name(), "memory_loaded");
    std::lock_guard l(memory->mu);
    // Giving up on the start hook does not cancel the end step: exit 1 fails the session, so
    // exactly one last entry is expected.
    EXPECT_EQ(memory->ends, (std::vector<std::string>{"last:" + s->id}));
}

TEST_F(ManagerServicesTest, SinkChoiceCallerFirstThenMirror) {
    auto out = std::make_shared<std::vector<std::string>>();
    auto mirror = std::make_shared<FakeMirror>();
    mirror->out = out;
    auto m = make({.mirror = mirror});
    auto caller = std::make_shared<RecordingSink>("caller", out);
    // With cloud unset the choice is the manager's: the mirror comes after the caller's sink, or
    // stands alone if there is none.
    struct Case { std::optional<std::string> task; std::optional<bool> cloud; bool with_caller; std::vector<std::string> seen; } cases[] = {
        {{}, {}, true, {"caller:session_started", "mirror:session_started"}},
        {{}, {}, false, {"mirror:session_started"}},
        {"task", true, true, {"caller:session_started"}},
        {{}, false, false, {}},
    };
    for (auto& c : cases) {
        out->clear();
        CreateSessionArgs a{.runtime_kind = "shell", .workspace_path = (home.path() / "ws").string(), .prompt = ":"};
        a.task_id = c.task;
        a.cloud_mirror = c.cloud;
        auto s = c.with_caller ? core::block_on(rt, m->start_session_with_sink(a, nullptr, caller))
                               : core::block_on(rt, m->start_session(a, nullptr));
        ASSERT_TRUE(s);
        wait_end(*m, s->id);
        // Later events of the session land in the same list, so just its beginning is compared:
        // two entries for the first row. The min keeps the range inside a shorter list.
        std::vector<std::string> started(out->begin(), out->begin() + std::min<size_t>(out->size(), c.seen.size()));
        EXPECT_EQ(started, c.seen);
    }
}

TEST_F(ManagerServicesTest, SandboxAskedWithoutAWrapperRefusesToRunUnsandboxed) {
    auto m = make({});
    CreateSessionArgs a{.runtime_kind = "shell", .workspace_path = (home.path() / "ws").string(), .prompt = "echo hi"};
    a.sandbox = true;
    auto s = core::block_on(rt, m->start_session(a, nullptr));
    ASSERT_FALSE(s);
    // The refusal still leaves a trace: the start returns an error, yet its session is listed as
    // failed.
    auto list = core::block_on(rt, m->list_sessions(std::nullopt));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].state, "failed");
}

// The end steps read the log back: whatever the outcome, what they get ends with the terminal event,
// with no wait of their own (the log writer says when it is on disk).
TEST_F(ManagerServicesTest, EndStepsReadTheLogWithItsTerminalEvent) {
    auto m = make({.memory = memory});
    // A sleep of 300 seconds outlasts wait_end, so that case depends on the stop. The exec
    // replaces the shell with sleep, leaving one process to signal and no child behind it.
    struct Case {
        std::string prompt;
        bool stop;
        std::string terminal, step;
    } cases[] = {
        {"echo one; echo two", false, "completed", "end:"},
        {"echo one; exit 3", false, "failed", "last:"},
        {"echo one; exec sleep 300", true, "stopped", "last:"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        CreateSessionArgs a{.runtime_kind = "shell", .workspace_path = (home.path() / "ws").string(), .prompt = c.prompt};
        auto s = core::block_on(rt, m->start_session(a, nullptr));
        ASSERT_TRUE(s) << s.error().full();
        if (c.stop) {
            // Stopped once it runs: its first line is logged.
            auto printed = [&] {
                auto ev = core::block_on(rt, automation::session_log::read_events(base, s->id));
                return ev && !stdout_lines(*ev).empty();
            };
            for (int i = 0; i < 1000 && !printed(); ++i) std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(core::block_on(rt, m->stop_session(s->id)));
        }
        (void)wait_end(*m, s->id);
        std::lock_guard l(memory->mu);
        // Read with no further wait, so the hook must have made its entry by the time the live
        // handle is gone.
        ASSERT_EQ(memory->ends.back(), c.step + s->id);
        const auto& types = memory->seen[s->id];
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), "session_started");
        EXPECT_EQ(types.back(), c.terminal);
    }
}

}  // namespace
}  // namespace velmora::runtime
