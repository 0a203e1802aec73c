#include <map>
#include <mutex>

#include "core/files.hpp"
#include "core/json.hpp"
#include <mutex>

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "runtime/manager.hpp"
#include "runtime/manager_fixture.hpp"
#include "support/bwrap.hpp"
#include "support/recording_app.hpp"

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using model::SessionEvent;

// Every control operation by name, with its error text or "" on success.
std::string error_of(core::Runtime& rt, RuntimeManager& m, std::string_view op, const std::string& id) {
    auto text = [](const auto& r) { return r ? std::string() : r.error().outermost(); };
    if (op == "send_input") return text(core::block_on(rt, m.send_input(id, "x")));
    if (op == "stop") return text(core::block_on(rt, m.stop_session(id)));
    if (op == "claim") return text(core::block_on(rt, m.claim_session(id, "why")));
    if (op == "release") return text(core::block_on(rt, m.release_session(id)));
    if (op == "retry") return text(core::block_on(rt, m.retry_session(id, nullptr)));
    if (op == "resume") return text(core::block_on(rt, m.resume_session(id, std::nullopt, nullptr)));
    ADD_FAILURE() << "no op " << op;
    return {};
}

// Asks from inside the memory start hook, where the new session is stored but still pending.
class PendingProbe : public MemoryHooks {
public:
    std::weak_ptr<RuntimeManager> mgr;
    std::map<std::string, std::string> seen;  // op -> error

    asio::awaitable<StartHookResult> on_session_start(adapters::SessionContext ctx, std::string) override {
        auto m = mgr.lock();
        auto r = co_await m->retry_session(ctx.session_id, nullptr);
        seen["retry"] = r ? "" : r.error().outermost();
        auto s = co_await m->resume_session(ctx.session_id, std::nullopt, nullptr);
        seen["resume"] = s ? "" : s.error().outermost();
        co_return StartHookResult{};
    }
    asio::awaitable<std::vector<SessionEvent>> on_session_end(std::string, std::string, std::string,
                                                              std::filesystem::path) override {
        co_return std::vector<SessionEvent>{};
    }
    asio::awaitable<void> record_last_action(std::string, std::filesystem::path) override { co_return; }
};

TEST_F(ManagerTest, ControlErrorsByState) {
    auto probe = std::make_shared<PendingProbe>();
    auto m = make({.memory = probe});
    probe->mgr = m;

    auto running = run(m->start_session(shell("sleep 30", ws()), nullptr));
    ASSERT_TRUE(running);
    auto done = run(m->start_session(shell("true", ws()), nullptr));
    ASSERT_TRUE(done);
    finished_events(*m, done->id);
    auto stopping = run(m->start_session(shell("sleep 30", ws()), nullptr));
    ASSERT_TRUE(stopping);
    auto stopped_view = run(m->stop_session(stopping->id));
    ASSERT_TRUE(stopped_view);
    EXPECT_EQ(stopped_view->state, "stopping");
    const std::string unknown = core::uuid_v4();

    // A stop waits at least 2 s for the tool before it kills it, so `stopping` stays in that state
    // for the rows below (nothing slow runs between the stop and them).
    struct Case {
        std::string op, id, error;
    };
    const std::string R = running->id, S = stopping->id, D = done->id;
    std::vector<Case> cases;
    for (auto op : {"send_input", "stop", "claim", "release", "retry", "resume"})
        cases.push_back({op, "not-a-uuid", "invalid session_id: must be a UUID"});
    for (auto op : {"send_input", "stop", "claim", "release"}) {
        cases.push_back({op, unknown, "session " + unknown + " is not running"});
        cases.push_back({op, D, "session " + D + " is not running"});
    }
    cases.push_back({"retry", unknown, "session " + unknown + " not found"});
    cases.push_back({"resume", unknown, "session " + unknown + " not found"});
    cases.push_back({"send_input", R, ""});
    cases.push_back({"send_input", S, "session " + S + " is not accepting input (state=Stopping)"});
    cases.push_back({"retry", R, "cannot retry session " + R + " while in state Running"});
    cases.push_back({"resume", R, "cannot resume session " + R + " while in state Running"});
    cases.push_back({"retry", S, "cannot retry session " + S + " while in state Stopping"});
    cases.push_back({"resume", S, "cannot resume session " + S + " while in state Stopping"});
    cases.push_back({"retry", D, "retry_exhausted: session " + D + " has 0/0 retries"});
    cases.push_back({"claim", S, ""});
    cases.push_back({"release", S, ""});
    cases.push_back({"stop", S, ""});  // already stopping: cancels again without error
    for (auto& c : cases) {
        SCOPED_TRACE(c.op + " " + c.id);
        EXPECT_EQ(error_of(rt, *m, c.op, c.id), c.error);
    }
    EXPECT_EQ(run(m->get_session(S))->state, "stopping");

    // Pending: the record exists but the tool has not started.
    auto pending = run(m->start_session(shell("true", ws()), nullptr));
    ASSERT_TRUE(pending);
    EXPECT_EQ(probe->seen["retry"], "cannot retry session " + pending->id + " while in state Pending");
    EXPECT_EQ(probe->seen["resume"], "cannot resume session " + pending->id + " while in state Pending");

    EXPECT_EQ(finished_events(*m, S).back().type_name(), "stopped");
    run(m->shutdown_all());
    finished_events(*m, R);
}

TEST_F(ManagerTest, InputIsEncodedAndQueuedForTheTool) {
    auto m = make();
    auto s = run(m->start_session(shell("read a; read b; read c; echo \"[$a][$b][$c]\"", ws()), nullptr));
    ASSERT_TRUE(s);
    // One letter gets its line feed; a text that ends with one is sent as it is.
    for (auto text : {"x", "y\n", "z"}) ASSERT_TRUE(run(m->send_input(s->id, text))) << text;
    EXPECT_EQ(lines_of(finished_events(*m, s->id), "stdout"), (std::vector<std::string>{"[x][y][z]"}));
}

class RecordingSink : public model::SessionEventSink {
public:
    asio::awaitable<void> handle(const SessionEvent& e) override {
        std::lock_guard l(mu);
        if (auto* d = std::get_if<model::DriverChanged>(&e.kinds())) seen.push_back(d->driver + "/" + d->reason);
        co_return;
    }
    std::mutex mu;
    std::vector<std::string> seen;
};

TEST_F(ManagerTest, ClaimAndReleaseGoThroughTheFullFanOut) {
    auto m = make();
    auto app = std::make_shared<test_support::RecordingApp>();
    auto sink = std::make_shared<RecordingSink>();
    auto s = run(m->start_session_with_sink(shell("sleep 30", ws()), app, sink));
    ASSERT_TRUE(s);
    ASSERT_TRUE(run(m->claim_session(s->id, "first")));
    ASSERT_TRUE(run(m->claim_session(s->id, "second")));
    EXPECT_EQ(m->claim_reason(s->id), "second");
    ASSERT_TRUE(run(m->release_session(s->id)));
    EXPECT_EQ(m->claim_reason(s->id), std::nullopt);
    // A release without a claim is no error and still tells everyone.
    ASSERT_TRUE(run(m->release_session(s->id)));

    const std::vector<std::string> expected{"human/first", "human/second", "agent/manual", "agent/manual"};
    {
        std::lock_guard l(sink->mu);
        EXPECT_EQ(sink->seen, expected);
    }
    std::vector<std::string> pages;
    for (auto& e : app->emitted())
        if (e.payload.value("action", "") == "driver_changed") {
            auto& p = e.payload["payload"];
            pages.push_back(p.value("driver", "") + "/" + p.value("reason", ""));
        }
    EXPECT_EQ(pages, expected);
    ASSERT_TRUE(run(m->stop_session(s->id)));
    std::vector<std::string> log;
    for (auto& e : finished_events(*m, s->id))
        if (auto* d = std::get_if<model::DriverChanged>(&e.kinds())) {
            EXPECT_EQ(d->session_id, s->id);
            log.push_back(d->driver + "/" + d->reason);
        }
    EXPECT_EQ(log, expected);
}

TEST_F(ManagerTest, RetryBudgetAndResumeOfAFinishedShellSession) {
    auto m = make();
    auto app = std::make_shared<test_support::RecordingApp>();
    // Prints the id it was given and waits for one line, so each new session is live when its event goes out.
    auto a = shell("echo \"prior=$VELMORA_PRIOR_SESSION_ID\"; read x; exit 1", ws());
    a.max_retries = 2;
    a.env = std::map<std::string, std::string>{{"KEEP", "1"}, {"VELMORA_PRIOR_SESSION_ID", "stale"}};
    auto finish = [&](const std::string& id) {
        EXPECT_TRUE(run(m->send_input(id, "go")));
        return finished_events(*m, id);
    };
    auto first = run(m->start_session(a, nullptr));
    ASSERT_TRUE(first);
    finish(first->id);

    auto retried = run(m->retry_session(first->id, app));
    ASSERT_TRUE(retried) << retried.error().full();
    EXPECT_NE(retried->id, first->id);
    EXPECT_EQ(retried->retry_count, 1u);
    EXPECT_EQ(retried->max_retries, 2u);
    EXPECT_EQ(retried->parent_session_id, first->id);
    EXPECT_EQ(retried->prompt, a.prompt);
    EXPECT_EQ(lines_of(finish(retried->id), "stdout"), (std::vector<std::string>{"prior=" + first->id}));
    auto meta = core::read_file(base / "runtime_sessions" / retried->id / "meta.json");
    ASSERT_TRUE(meta);
    auto rec = core::json::read_text<model::Session>(*meta);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->env, (std::map<std::string, std::string>{{"KEEP", "1"}, {"VELMORA_PRIOR_SESSION_ID", first->id}}));

    // The finished record is not changed by a retry: retrying it again starts another first retry.
    auto again = run(m->retry_session(first->id, app));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->retry_count, 1u);
    finish(again->id);

    auto second = run(m->retry_session(retried->id, app));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->retry_count, 2u);
    finish(second->id);
    auto over = run(m->retry_session(second->id, app));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().outermost(), "retry_exhausted: session " + second->id + " has 2/2 retries");
    EXPECT_EQ(over.error().kind_as<Refusal>(), Refusal::retry_exhausted);

    // A resume needs no budget, starts at 0 and takes the override or the old prompt.
    auto resumed = run(m->resume_session(second->id, std::string("echo resumed; read x"), app));
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->retry_count, 0u);
    EXPECT_EQ(resumed->max_retries, 2u);
    EXPECT_EQ(resumed->parent_session_id, second->id);
    EXPECT_EQ(lines_of(finish(resumed->id), "stdout"), (std::vector<std::string>{"resumed"}));
    auto plain = run(m->resume_session(first->id, std::nullopt, nullptr));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->prompt, a.prompt);
    EXPECT_EQ(lines_of(finish(plain->id), "stdout"), (std::vector<std::string>{"prior=" + first->id}));

    // retry_scheduled and session_resumed reach the pages, never the session log.
    std::vector<std::string> pages;
    for (auto& e : app->emitted()) {
        auto action = e.payload.value("action", "");
        auto& p = e.payload["payload"];
        if (action == "retry_scheduled")
            pages.push_back(action + ":" + p.value("session_id", "") + ":" + std::to_string(p.value("retry_count", 0)));
        if (action == "session_resumed")
            pages.push_back(action + ":" + p.value("session_id", "") + ":" + p.value("parent_session_id", ""));
    }
    EXPECT_EQ(pages, (std::vector<std::string>{"retry_scheduled:" + retried->id + ":1",
                                               "retry_scheduled:" + again->id + ":1",
                                               "retry_scheduled:" + second->id + ":2",
                                               "session_resumed:" + resumed->id + ":" + second->id}));
    for (auto& e : logged(retried->id)) EXPECT_NE(e.type_name(), "retry_scheduled");

    // The new sessions' own output reaches the pages that asked for them.
    std::map<std::string, std::vector<std::string>> live;
    for (auto& e : app->emitted())
        if (e.payload.value("action", "") == "stdout") {
            auto& p = e.payload["payload"];
            live[p.value("session_id", "")].push_back(p.value("line", ""));
        }
    EXPECT_EQ(live[retried->id], (std::vector<std::string>{"prior=" + first->id}));
    EXPECT_EQ(live[resumed->id], (std::vector<std::string>{"resumed"}));
    EXPECT_FALSE(live.contains(first->id));
    EXPECT_FALSE(live.contains(plain->id));
}

TEST_F(ManagerTest, FailedStartInsideARetryLeavesTheFinishedRecordAlone) {
    auto m = make();
    auto a = shell("exit 1", ws());
    a.max_retries = 1;
    auto first = run(m->start_session(a, nullptr));
    ASSERT_TRUE(first);
    finished_events(*m, first->id);
    auto r = run(m->resume_session(first->id, std::string("   "), nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "shell adapter requires a non-empty prompt");
    auto view = run(m->get_session(first->id));
    EXPECT_EQ(view->state, "failed");
    EXPECT_EQ(view->retry_count, 0u);

    // Refused by the kind's limit while the budget allows it: the kind tells the caller which.
    ASSERT_TRUE(run(m->limits().set("shell", 1)));
    auto busy = run(m->start_session(shell("sleep 30", ws()), nullptr));
    ASSERT_TRUE(busy);
    auto refused = run(m->retry_session(first->id, nullptr));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), "concurrency_limit_reached: kind=shell limit=1");
    EXPECT_EQ(refused.error().kind_as<Refusal>(), Refusal::concurrency_limit_reached);
    EXPECT_EQ(run(m->get_session(first->id))->retry_count, 0u);
    ASSERT_TRUE(run(m->limits().set("shell", 0)));

    auto retried = run(m->retry_session(first->id, nullptr));
    ASSERT_TRUE(retried);
    finished_events(*m, retried->id);
    run(m->shutdown_all());
    finished_events(*m, busy->id);
}

// Marks the command it wraps, so the script shows whether it ran inside.
class MarkingSandbox : public SandboxWrapper {
public:
    core::Result<std::string> wrap(adapters::CommandSpec& cmd, const std::string& profile,
                                   const std::filesystem::path&, const std::string&,
                                   const std::filesystem::path&, const std::string&) override {
        cmd.env("INSIDE", profile);
        return profile;
    }
};

TEST_F(ManagerTest, RetryAndResumeOfASandboxedSessionStayInItsSandbox) {
    auto m = make({.sandbox = std::make_shared<MarkingSandbox>()});
    auto a = shell("echo \"inside=$INSIDE\"; exit 1", ws());
    a.max_retries = 1;
    a.sandbox = true;
    a.sandbox_profile = "strict";
    auto first = run(m->start_session(a, nullptr));
    ASSERT_TRUE(first);
    EXPECT_EQ(lines_of(finished_events(*m, first->id), "stdout"), (std::vector<std::string>{"inside=strict"}));
    auto retried = run(m->retry_session(first->id, nullptr));
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->sandbox_profile, "strict");
    EXPECT_EQ(lines_of(finished_events(*m, retried->id), "stdout"), (std::vector<std::string>{"inside=strict"}));
    auto resumed = run(m->resume_session(first->id, std::nullopt, nullptr));
    ASSERT_TRUE(resumed);
    EXPECT_EQ(lines_of(finished_events(*m, resumed->id), "stdout"), (std::vector<std::string>{"inside=strict"}));

    // A session that ran outside stays outside.
    auto plain = run(m->start_session(shell("echo \"inside=$INSIDE\"", ws()), nullptr));
    ASSERT_TRUE(plain);
    finished_events(*m, plain->id);
    auto again = run(m->resume_session(plain->id, std::nullopt, nullptr));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sandbox_profile, std::nullopt);
    EXPECT_EQ(lines_of(finished_events(*m, again->id), "stdout"), (std::vector<std::string>{"inside="}));
}

// A start that continues a session (a task that resumes one, a child of one) runs under the confining
// sandbox of the session it continues, or of one that worked in its folder when the one it continues is
// not known here; whatever it asks for itself. A new session chooses its own.
TEST_F(ManagerTest, ContinuingAConfinedSessionRunsInItsSandbox) {
    namespace fs = std::filesystem;
    auto m = make({.sandbox = std::make_shared<MarkingSandbox>()});
    const fs::path sub = fs::path(ws()) / "sub";
    const fs::path beside = home.path() / "beside";
    fs::create_directories(sub);
    fs::create_directories(beside);
    auto boxed = shell("echo \"inside=$INSIDE\"", ws());
    boxed.sandbox = true;
    boxed.sandbox_profile = "linux-bwrap";
    auto first = run(m->start_session(boxed, nullptr));
    ASSERT_TRUE(first);
    finished_events(*m, first->id);
    auto plain_beside = run(m->start_session(shell("true", beside.string()), nullptr));
    ASSERT_TRUE(plain_beside);
    finished_events(*m, plain_beside->id);

    struct Case {
        std::string name;
        std::string folder;
        std::optional<std::string> prior, parent, asked;
        std::string inside;
    };
    const std::vector<Case> cases = {
        // Each in a folder of its own: a confined run there would confine the next one too.
        {"a task resuming it, elsewhere", (home.path() / "a").string(), first->id, std::nullopt, std::nullopt,
         "linux-bwrap"},
        {"a child of it", (home.path() / "b").string(), std::nullopt, first->id, std::nullopt, "linux-bwrap"},
        {"asking for no sandbox", (home.path() / "c").string(), first->id, std::nullopt, "none", "linux-bwrap"},
        {"resuming a session not known here, in its folder", sub.string(), "elsewhere-1", std::nullopt, std::nullopt,
         "linux-bwrap"},
        {"resuming an unconfined one in its folder", ws(), plain_beside->id, std::nullopt, std::nullopt, "linux-bwrap"},
        {"resuming an unconfined one elsewhere", beside.string(), plain_beside->id, std::nullopt, std::nullopt, ""},
        {"a new session in its folder", ws(), std::nullopt, std::nullopt, std::nullopt, ""},
        {"a new session asking for its own", ws(), std::nullopt, std::nullopt, "strict", "strict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.folder);
        auto a = shell("echo \"inside=$INSIDE\"", c.folder);
        a.prior_session_id = c.prior;
        a.parent_session_id = c.parent;
        if (c.asked) {
            a.sandbox = true;
            a.sandbox_profile = c.asked;
        }
        auto s = run(m->start_session(a, nullptr));
        ASSERT_TRUE(s) << s.error().full();
        EXPECT_EQ(lines_of(finished_events(*m, s->id), "stdout"), (std::vector<std::string>{"inside=" + c.inside}));
        EXPECT_EQ(run(m->get_session(s->id))->sandbox_profile.value_or(""), c.inside);
    }
}

// In the real profile, a file that runs code later and that did not exist when the session started can be made by
// the agent (a mount over it would leave a file in the user's folder): the session's end names each one, in the
// session's output and the log, and the agent's write to one that existed was refused.
TEST_F(ManagerTest, ASandboxedAgentsRunLaterFilesAreNamedAtTheEnd) {
    if (auto why = test_support::bwrap_unavailable()) GTEST_SKIP() << *why;
    std::filesystem::create_directories(std::filesystem::path(ws()) / ".vscode");
    auto m = make({.sandbox = os_sandbox()});
    auto a = shell("echo '{}' > .mcp.json; mkdir -p .claude && echo '{}' > .claude/settings.json; "
                   "{ echo x > .vscode/tasks.json; } 2>/dev/null || echo refused",
                   ws());
    a.sandbox = true;
    a.sandbox_profile = "linux-bwrap";
    auto s = run(m->start_session(a, nullptr));
    ASSERT_TRUE(s) << s.error().full();
    const auto evs = finished_events(*m, s->id);
    EXPECT_EQ(lines_of(evs, "stdout"), (std::vector<std::string>{"refused"}));
    std::vector<std::string> want;
    for (const char* f : {".mcp.json", ".claude/settings.json"})
        want.push_back("velmora: the sandboxed agent made " + (std::filesystem::path(ws()) / f).string() +
                       "; it is the agent's, review it before a program outside the sandbox loads it");
    EXPECT_EQ(lines_of(evs, "stderr"), want);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(ws()) / ".vscode/tasks.json"));
}

}  // namespace
}  // namespace velmora::runtime
