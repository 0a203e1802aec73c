// The task bridge: page events, messages in order with their retries, the init-line bind, the final
// report after every earlier message, and the heartbeat.
#include "tasks/task_bridge.hpp"

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app.hpp"
#include "tasks/fakes.hpp"
#include "tasks/task_events.hpp"

namespace velmora::tasks {
namespace {

using nlohmann::json;
using test::FakeTaskSink;

const std::string kTask = "0f8fad5b-d9cb-469f-a165-70867728950e";

model::SessionEvent out(std::string line) { return model::Stdout{kTask, std::move(line), "t"}; }

class BridgeTest : public ::testing::Test {
protected:
    std::shared_ptr<TaskHttpBridge> make(BridgeTiming timing = fast(), bool with_app = true) {
        return TaskHttpBridge::create(rt.executor(), sink, kTask, "rt-1", "claude", with_app ? app : nullptr, timing);
    }
    static BridgeTiming fast() {
        BridgeTiming t;
        t.heartbeat = std::chrono::hours(1);
        t.retry_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
        return t;
    }
    void feed(TaskHttpBridge& b, model::SessionEvent e) { core::block_on(rt, b.handle(e)); }
    std::vector<json> task_events() const {
        std::vector<json> v;
        for (auto& e : app->emitted())
            if (e.payload["topic"] == "task") v.push_back(e.payload);
        return v;
    }

    core::Runtime rt{2};
    std::shared_ptr<FakeTaskSink> sink = std::make_shared<FakeTaskSink>();
    std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();
};

TEST(TaskPageEvents, KindsAndPayloads) {
    struct Case {
        model::SessionEvent event;
        std::optional<std::string> kind;
        json payload;
    };
    const std::vector<Case> cases = {
        {out("hi"), "log", {{"stream", "stdout"}, {"line", "hi"}}},
        {model::Stderr{kTask, "oops", "t"}, "log", {{"stream", "stderr"}, {"line", "oops"}}},
        {model::Completed{kTask, std::nullopt, "t"}, "completed", {{"exit_code", nullptr}}},
        {model::Completed{kTask, 3, "t"}, "completed", {{"exit_code", 3}}},
        {model::Stopped{kTask, "user", "t"}, "cancelled", {{"reason", "user"}}},
        {model::ConcurrencyRejected{kTask, "claude", 2, "t"}, "concurrency-rejected", {{"runtime_kind", "claude"}, {"limit", 2}}},
        {model::PrCreated{kTask, "u", std::nullopt, "t"}, "pr-created", {{"url", "u"}, {"number", nullptr}}},
        {model::ApprovalRequested{}, std::nullopt, {}},
        {model::DriverChanged{kTask, "human", "r", "t"}, std::nullopt, {}},
    };
    for (auto& c : cases) {
        auto got = task_page_event(c.event);
        ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.event.type_name();
        if (got) {
            EXPECT_EQ(got->kind, *c.kind);
            EXPECT_EQ(got->payload, c.payload) << got->payload.dump();
        }
    }
    // A note carries "kind" and the event's own keys, written sorted.
    auto note = task_note(model::ToolCall{kTask, "Bash", json{{"cmd", "ls"}}, "t"});
    ASSERT_TRUE(note);
    EXPECT_EQ(note->dump(), R"({"args":{"cmd":"ls"},"kind":"tool_call","tool":"Bash"})");
    EXPECT_FALSE(task_note(out("x")));
    EXPECT_FALSE(task_note(model::SessionStarted{}));
}

TEST_F(BridgeTest, MessagesInOrderThenTheReportAfterThem) {
    auto b = make();
    feed(*b, model::SessionStarted{kTask, "", "claude", "/w", "p", "t"});
    for (int i = 0; i < 20; ++i) feed(*b, out("line " + std::to_string(i)));
    feed(*b, model::Stderr{kTask, "warn", "t"});
    feed(*b, model::WaitingForInput{kTask, "Continue?", "t"});
    feed(*b, model::CommandRunning{kTask, "make", "t"});
    feed(*b, model::Completed{kTask, 3, "t"});

    // The report waited for every message queued before it.
    auto calls = sink->calls();
    ASSERT_EQ(calls.size(), 24u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(calls[i].message.stream, "stdout");
        EXPECT_EQ(calls[i].message.content, "line " + std::to_string(i));
    }
    EXPECT_EQ(calls[20].message.stream, "stderr");
    EXPECT_EQ(calls[21].message.content, "waiting_for_input: Continue?");
    EXPECT_EQ(calls[22].message.content, R"({"command":"make","kind":"command_running"})");
    EXPECT_EQ(calls[23].op, "report");
    EXPECT_EQ(calls[23].report.status, "completed");
    EXPECT_EQ(calls[23].report.result_summary, "ok");
    EXPECT_EQ(calls[23].report.exit_code, 3);

    auto pages = task_events();
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.front()["action"], "started");
    EXPECT_EQ(pages.back()["action"], "completed");
    EXPECT_EQ(pages.back()["payload"], (json{{"exit_code", 3}, {"provider", "claude"}, {"runtime_id", "rt-1"}, {"task_id", kTask}}));
}

TEST_F(BridgeTest, FinalReportsByTerminalKind) {
    struct Case {
        model::SessionEvent event;
        std::string status;
        std::optional<std::string> summary;
    };
    for (auto& c : std::vector<Case>{{model::Failed{kTask, "boom", "t"}, "failed", "boom"},
                                     {model::Stopped{kTask, "user stop", "t"}, "cancelled", "user stop"},
                                     {model::Completed{kTask, std::nullopt, "t"}, "completed", "ok"}}) {
        sink = std::make_shared<FakeTaskSink>();
        auto b = make();
        b->spawn_heartbeat();
        feed(*b, c.event);
        EXPECT_FALSE(b->heartbeat_running());
        auto reports = sink->calls("report");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].report.status, c.status);
        EXPECT_EQ(reports[0].report.result_summary, c.summary);
        EXPECT_FALSE(reports[0].report.exit_code);
    }
}

TEST_F(BridgeTest, RetriesThenDropsAndGoesOn) {
    test_support::LogCapture log;
    auto b = make();
    sink->fail_messages = 3;
    feed(*b, out("lost"));
    feed(*b, out("kept"));
    feed(*b, model::Completed{kTask, 0, "t"});
    auto msgs = sink->calls("message");
    ASSERT_EQ(msgs.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(msgs[i].message.content, "lost");
    EXPECT_EQ(msgs[3].message.content, "kept");
    EXPECT_EQ(log.starting_with("task_bridge: send_task_message failed, retrying").size(), 2u);
    EXPECT_EQ(log.starting_with("task_bridge: send_task_message failed after retries, dropping").size(), 1u);
}

TEST_F(BridgeTest, InitLineBindsOnceAndAgainAfterAFailedBind) {
    auto b = make();
    const std::string init_a = R"({"type":"system","subtype":"init","session_id":"cli-a"})";
    const std::string init_b = R"({"type":"system","subtype":"init","session_id":"cli-b"})";
    sink->fail_binds = 1;
    feed(*b, out(R"(not json "session_id" "init")"));
    feed(*b, out(R"({"type":"system","subtype":"init","session_id":7})"));
    feed(*b, out(init_a));  // this bind fails
    feed(*b, model::Completed{kTask, 0, "t"});  // drains: the failed bind has cleared the flag
    feed(*b, out(init_b));
    feed(*b, out(init_a));
    feed(*b, model::Completed{kTask, 0, "t"});
    auto binds = sink->calls("bind");
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[0].cli_session_id, "cli-a");
    EXPECT_EQ(binds[1].cli_session_id, "cli-b");
    // Every line is still sent, the bind ahead of its line.
    auto calls = sink->calls();
    EXPECT_EQ(sink->calls("message").size(), 5u);
    EXPECT_EQ(calls[2].op, "bind");
    EXPECT_EQ(calls[3].message.content, init_a);
}

TEST_F(BridgeTest, NoAppNoPageEventsButEverythingElse) {
    auto b = make(fast(), false);
    feed(*b, out("x"));
    feed(*b, model::Completed{kTask, 0, "t"});
    core::block_on(rt, b->report_failed("again"));
    EXPECT_TRUE(app->emitted().empty());
    EXPECT_EQ(sink->calls().size(), 3u);
}

TEST_F(BridgeTest, ReportFailedStopsHeartbeatReportsAndTellsThePages) {
    auto b = make();
    b->spawn_heartbeat();
    core::block_on(rt, b->report_failed("start: no such tool"));
    EXPECT_FALSE(b->heartbeat_running());
    auto reports = sink->calls("report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].report.status, "failed");
    EXPECT_EQ(reports[0].report.result_summary, "start: no such tool");
    EXPECT_FALSE(reports[0].report.exit_code);
    auto pages = task_events();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0]["action"], "failed");
    EXPECT_EQ(pages[0]["payload"]["reason"], "start_failed");
    EXPECT_EQ(pages[0]["payload"]["message"], "start: no such tool");
    // A payload member of the same name wins over the bridge's own.
    b->emit_task_bridge("log", json{{"task_id", "other"}});
    EXPECT_EQ(task_events().back()["payload"]["task_id"], "other");
}

TEST_F(BridgeTest, HeartbeatEveryPeriodNotAtOnceAndOnlyOneTask) {
    auto slow = make();  // one hour: nothing goes out at the start
    slow->spawn_heartbeat();
    feed(*slow, out("round trip"));
    feed(*slow, model::Completed{kTask, 0, "t"});
    EXPECT_TRUE(sink->calls("heartbeat").empty());

    sink = std::make_shared<FakeTaskSink>();
    BridgeTiming t = fast();
    t.heartbeat = std::chrono::milliseconds(20);
    auto b = make(t);
    b->spawn_heartbeat();
    b->spawn_heartbeat();  // replaces the first
    sink->fail_heartbeats = 1;  // a failed beat is only logged
    ASSERT_TRUE(test_support::eventually([&] { return sink->calls("heartbeat").size() >= 3; }, std::chrono::seconds(30)));
    b->cancel_heartbeat();
    // Once stopped, no task is left beating: the count stays where it is.
    const auto stopped_at = sink->calls("heartbeat").size();
    core::block_on(rt, core::sleep_for(std::chrono::milliseconds(200)));
    EXPECT_LE(sink->calls("heartbeat").size(), stopped_at + 1);  // one beat may have been in flight
    const auto settled = sink->calls("heartbeat").size();
    core::block_on(rt, core::sleep_for(std::chrono::milliseconds(200)));
    EXPECT_EQ(sink->calls("heartbeat").size(), settled);
    for (auto& c : sink->calls("heartbeat")) EXPECT_EQ(c.task_id, kTask);
}

}  // namespace
}  // namespace velmora::tasks
