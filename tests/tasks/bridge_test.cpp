// The task bridge: page events, messages in order with their retries, the init-line bind, the final
// report after every earlier message, the bounds of what waits for a slow cloud, and the heartbeat.
#include "tasks/task_bridge.hpp"

#include <atomic>
#include <regex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "cloud/api_client.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"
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

// An hour between beats keeps the heartbeat out of tests that are not about it. Two waits mean
// three attempts for a message: one at once, then one after each wait.
BridgeTiming fast_timing() {
    BridgeTiming t;
    t.heartbeat = std::chrono::hours(1);
    t.retry_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    return t;
}

class BridgeTest : public ::testing::Test {
protected:
    // Uses whatever `sink` points to at the time of the call, so a test that replaces `sink` and
    // calls make() again gets a bridge with an empty record, while an older bridge keeps the old
    // one.
    std::shared_ptr<TaskHttpBridge> make(BridgeTiming timing = fast(), bool with_app = true) {
        return TaskHttpBridge::create(rt.executor(), sink, kTask, "rt-1", "claude", with_app ? app : nullptr, timing);
    }
    static BridgeTiming fast() { return fast_timing(); }
    // Returns once handle() has finished. For an ordinary message that can be before it is sent;
    // for a terminal event it is after the report, which is why the tests feed one before reading
    // the sink.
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
        // Empty when the event has no page event; the payload of such a case is not compared.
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
        // A fatal check, because the block below reads `c.kind` whenever there is a result.
        ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.event.type_name();
        if (got) {
            EXPECT_EQ(got->kind, *c.kind);
            EXPECT_EQ(got->payload, c.payload) << got->payload.dump();
        }
    }
    // A note carries "kind" and the event's own keys, written sorted.
    auto note = task_note(model::ToolCall{kTask, "Bash", json{{"cmd", "ls"}}, "t"});
    ASSERT_TRUE(note);
    // The whole text is compared, not the parsed value, so the order of the keys counts too: args,
    // kind, tool.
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
    // Twenty stdout lines, one stderr line, two notes and the report make 24. SessionStarted adds
    // no call here; it shows only as the first page event.
    ASSERT_EQ(calls.size(), 24u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(calls[i].message.stream, "stdout");
        EXPECT_EQ(calls[i].message.content, "line " + std::to_string(i));
    }
    EXPECT_EQ(calls[20].message.stream, "stderr");
    // This note is plain text with a prefix, while the command note below is a JSON object in text
    // form. Both travel as ordinary messages and keep their place among the output lines.
    EXPECT_EQ(calls[21].message.content, "waiting_for_input: Continue?");
    EXPECT_EQ(calls[22].message.content, R"({"command":"make","kind":"command_running"})");
    EXPECT_EQ(calls[23].op, "report");
    EXPECT_EQ(calls[23].report.status, "completed");
    // A non-zero exit code changes neither the status nor the summary: exit code 3 is still
    // "completed" and "ok", and the code travels in its own field.
    EXPECT_EQ(calls[23].report.result_summary, "ok");
    EXPECT_EQ(calls[23].report.exit_code, 3);

    auto pages = task_events();
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.front()["action"], "started");
    EXPECT_EQ(pages.back()["action"], "completed");
    // Only exit_code comes from the event's own payload; the bridge adds provider, runtime_id and
    // task_id to it.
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
        // A new sink for each case, so that the count of one report below is that case's own. The
        // heartbeat is started only to see the terminal event stop it.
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
    // Exactly as many failures as one message has attempts. "lost" uses up all three, so "kept"
    // succeeds at its first attempt: 3 + 1 = 4 calls. The log then has two retries and one drop.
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
    // Holds both words an init line would have but does not parse, so it must be sent as plain
    // output without a bind.
    feed(*b, out(R"(not json "session_id" "init")"));
    // Valid JSON of the right type and subtype, but the id is a number instead of a string, so
    // this does not bind either.
    feed(*b, out(R"({"type":"system","subtype":"init","session_id":7})"));
    feed(*b, out(init_a));  // this bind fails
    feed(*b, model::Completed{kTask, 0, "t"});  // drains: the failed bind has cleared the flag
    feed(*b, out(init_b));
    // The bind for init_b has succeeded by the time it matters, so this line is sent as a message
    // only. That leaves two binds in all: the failed one for cli-a and the good one for cli-b.
    feed(*b, out(init_a));
    feed(*b, model::Completed{kTask, 0, "t"});
    auto binds = sink->calls("bind");
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[0].cli_session_id, "cli-a");
    EXPECT_EQ(binds[1].cli_session_id, "cli-b");
    // Every line is still sent, the bind ahead of its line.
    auto calls = sink->calls();
    // Two lines that do not bind, then init_a, init_b and init_a again make five messages. In the
    // full record the first two are calls 0 and 1, the bind is call 2 and its line is call 3.
    EXPECT_EQ(sink->calls("message").size(), 5u);
    EXPECT_EQ(calls[2].op, "bind");
    EXPECT_EQ(calls[3].message.content, init_a);
}

TEST_F(BridgeTest, NoAppNoPageEventsButEverythingElse) {
    auto b = make(fast(), false);
    feed(*b, out("x"));
    feed(*b, model::Completed{kTask, 0, "t"});
    // A terminal event has already been reported, yet this sends a report of its own: one message
    // and two reports make the three calls expected below.
    core::block_on(rt, b->report_failed("again"));
    EXPECT_TRUE(app->emitted().empty());
    EXPECT_EQ(sink->calls().size(), 3u);
}

TEST_F(BridgeTest, ReportFailedStopsHeartbeatReportsAndTellsThePages) {
    auto b = make();
    b->spawn_heartbeat();
    // No terminal event is fed in this test, so report_failed() has to do by itself what one
    // would: stop the heartbeat, send the report and emit the page event.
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
    // By now a message and the report have gone through, so a beat sent at the start would have
    // had time to be recorded. The Completed event has also ended this bridge's heartbeat.
    EXPECT_TRUE(sink->calls("heartbeat").empty());

    // The second half counts beats from zero on a sink of its own.
    sink = std::make_shared<FakeTaskSink>();
    BridgeTiming t = fast();
    t.heartbeat = std::chrono::milliseconds(20);
    auto b = make(t);
    b->spawn_heartbeat();
    b->spawn_heartbeat();  // replaces the first
    sink->fail_heartbeats = 1;  // a failed beat is only logged
    // The failed beat is recorded as well, so reaching three shows that the loop went on after the
    // failure.
    ASSERT_TRUE(test_support::eventually([&] { return sink->calls("heartbeat").size() >= 3; }, std::chrono::seconds(30)));
    b->cancel_heartbeat();
    // Once stopped, no task is left beating: the count stays where it is.
    const auto stopped_at = sink->calls("heartbeat").size();
    // Ten periods of 20 ms. A task left over from the first spawn_heartbeat() would add about ten
    // beats in this time, well past the single one allowed for below.
    core::block_on(rt, core::sleep_for(std::chrono::milliseconds(200)));
    EXPECT_LE(sink->calls("heartbeat").size(), stopped_at + 1);  // one beat may have been in flight
    const auto settled = sink->calls("heartbeat").size();
    core::block_on(rt, core::sleep_for(std::chrono::milliseconds(200)));
    EXPECT_EQ(sink->calls("heartbeat").size(), settled);
    for (auto& c : sink->calls("heartbeat")) EXPECT_EQ(c.task_id, kTask);
}

// A cloud that takes connections and never answers, until it is destroyed.
class HangingCloud {
public:
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    size_t accepted() const { return accepted_.load(); }

private:
    // The socket is a parameter and so lives in the coroutine's frame: the connection stays open,
    // unanswered, for as long as the wait below lasts. The count goes up first, since the tests
    // take it as the sign that a request is under way.
    boost::asio::awaitable<void> hold(boost::asio::ip::tcp::socket socket) {
        ++accepted_;
        boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        // With as_tuple a cancelled wait comes back as an error code instead of an exception, so
        // the coroutine simply ends.
        co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)socket;
    }
    // Declared before the server, whose handler counts in it: members are built in this order and
    // destroyed in reverse, so the counter outlives the server.
    std::atomic<size_t> accepted_{0};
    test_support::LoopbackServer server_{
        [this](boost::asio::ip::tcp::socket s, size_t) { return hold(std::move(s)); }};
};

// The config is shared with the client, which follows the change on later requests; this is how a
// test moves a live bridge from one cloud to another. The write guard is held until the coroutine
// ends.
boost::asio::awaitable<void> set_server(cloud::SharedConfig c, std::string url) {
    auto g = co_await c->write();
    g->server_url = std::move(url);
}

boost::asio::awaitable<void> set_token(shell::SharedAuthSession s) {
    auto g = co_await s->write();
    g->token = "tok-1";
}

// The bridge over the real client, against local sockets: one that answers, one that hangs.
class BridgeOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        config = std::make_shared<core::AsyncRwLock<shell::AppConfig>>();
        auto session = shell::session::new_shared_auth_session();
        // Address and token are in place before the client is created from the same two shared
        // objects.
        point_at(cloud.url());
        core::block_on(rt, set_token(session));
        auto c = cloud::ApiClient::create_with(config, session, shell::ProxyMode::None, std::nullopt);
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // use `api` without checking it.
        ASSERT_TRUE(c) << c.error().full();
        api = *c;
    }
    void point_at(std::string url) { core::block_on(rt, set_server(config, std::move(url))); }
    std::shared_ptr<TaskHttpBridge> make(BridgeTiming timing) {
        // No app is passed, so these tests see only what goes over HTTP.
        return TaskHttpBridge::create(rt.executor(), api, kTask, "rt-1", "claude", nullptr, timing);
    }
    void feed(TaskHttpBridge& b, model::SessionEvent e) { core::block_on(rt, b.handle(e)); }
    // What reached the answering cloud, in order: "stdout:line", "note:...", "bind:id", "report:status".
    std::vector<std::string> received() const {
        std::vector<std::string> got;
        const std::string prefix = "/api/tasks/" + kTask + "/";
        for (const auto& r : cloud.requests()) {
            // Requests outside this task's routes are left out, and so is any route other than the
            // three below. The expected lists therefore hold only messages, binds and reports.
            if (!r.path.starts_with(prefix)) continue;
            const std::string route = r.path.substr(prefix.size());
            const json body = json::parse(r.body, nullptr, false);
            if (route == "messages") got.push_back(body.value("stream", "") + ":" + body.value("content", ""));
            if (route == "session") got.push_back("bind:" + body.value("cli_session_id", ""));
            if (route == "report") got.push_back("report:" + body.value("status", ""));
        }
        return got;
    }

    // Declared first, so the temporary home is in place before the runtime and the client are made
    // and goes away only after them.
    test_support::TempHome home;
    core::Runtime rt{2};
    test_support::FakeCloud cloud;
    cloud::SharedConfig config;
    std::shared_ptr<cloud::ApiClient> api;
};

// While the cloud hangs, what waits for it stays within its bounds: the oldest messages go, and where they
// went one note says how many. The bind and its init line stay, however old.
TEST_F(BridgeOverHttp, AHangingCloudCostsTheOldestMessagesAndANoteSaysHowMany) {
    auto hanging = std::make_unique<HangingCloud>();
    point_at(hanging->url());
    BridgeTiming t = fast_timing();
    t.max_queued = 5;
    // Long enough that the report waits for the whole queue; with a short wait it could go out
    // ahead of the messages whose order is checked here.
    t.report_wait = std::chrono::hours(1);
    auto b = make(t);
    feed(*b, out("line 0"));
    ASSERT_TRUE(test_support::eventually([&] { return hanging->accepted() > 0; }, std::chrono::seconds(60)));
    // Line 0 is in flight; everything else waits.
    const std::string init = R"({"type":"system","subtype":"init","session_id":"cli-a"})";
    for (int i = 1; i <= 10; ++i) feed(*b, out("line " + std::to_string(i)));
    feed(*b, out(init));
    for (int i = 11; i <= 20; ++i) feed(*b, out("line " + std::to_string(i)));
    feed(*b, model::WaitingForInput{kTask, "Continue?", "t"});
    EXPECT_EQ(b->queued_messages(), 6u);  // five, and the init line

    // The cloud answers again: line 0 fails where it hung and goes again.
    point_at(cloud.url());
    // Only after the address has changed: the broken connection starts the retries, which are a
    // millisecond apart and would be used up on the old address.
    hanging.reset();
    feed(*b, model::Completed{kTask, 0, "t"});
    const std::vector<std::string> expected = {
        "stdout:line 0",
        R"(note:{"dropped":10,"kind":"messages_dropped"})",
        "bind:cli-a",
        "stdout:" + init,
        R"(note:{"dropped":6,"kind":"messages_dropped"})",
        "stdout:line 17",
        "stdout:line 18",
        "stdout:line 19",
        "stdout:line 20",
        "note:waiting_for_input: Continue?",
        "report:completed",
    };
    EXPECT_EQ(received(), expected);
    EXPECT_EQ(b->queued_messages(), 0u);
}

// The bytes bound the queue too; a single line longer than the whole bound still goes out.
TEST_F(BridgeOverHttp, TheByteBoundDropsByContentSize) {
    auto hanging = std::make_unique<HangingCloud>();
    point_at(hanging->url());
    BridgeTiming t = fast_timing();
    t.max_queued_bytes = 100;
    t.report_wait = std::chrono::hours(1);
    auto b = make(t);
    feed(*b, out("first"));
    ASSERT_TRUE(test_support::eventually([&] { return hanging->accepted() > 0; }, std::chrono::seconds(60)));
    // Two lines of 40 bytes fit into 100; the third makes 120, so the "a" line goes. The 500-byte
    // line below then pushes out "b" and "c" and stays alone, which gives one queued message and
    // three dropped.
    for (char c : std::string("abc")) feed(*b, out(std::string(40, c)));
    const std::string long_line(500, 'z');
    feed(*b, out(long_line));
    EXPECT_EQ(b->queued_messages(), 1u);
    point_at(cloud.url());
    hanging.reset();
    feed(*b, model::Completed{kTask, 0, "t"});
    const std::vector<std::string> expected = {"stdout:first", R"(note:{"dropped":3,"kind":"messages_dropped"})",
                                               "stdout:" + long_line, "report:completed"};
    EXPECT_EQ(received(), expected);
}

// The final report waits for the messages before it only so long: with a line hanging, it goes out ahead
// of the line behind it, and the session's end is not held up.
TEST_F(BridgeOverHttp, TheFinalReportWaitsOnlySoLong) {
    test_support::LogCapture log;
    // Only the first message meets this ten-minute delay. It is far longer than the 50 ms the
    // report waits, so the report cannot be held back until the answer comes.
    cloud.script("POST", "/api/tasks/" + kTask + "/messages", {200, "{}", std::chrono::minutes(10)});
    BridgeTiming t = fast_timing();
    t.report_wait = std::chrono::milliseconds(50);
    auto b = make(t);
    b->spawn_heartbeat();
    feed(*b, out("stuck"));
    feed(*b, out("behind"));
    // "stuck" has to be at the cloud before the session stops, or the report could be the first
    // request to arrive.
    ASSERT_TRUE(cloud.wait_for_requests(1));
    feed(*b, model::Stopped{kTask, "user stop", "t"});
    EXPECT_FALSE(b->heartbeat_running());
    // "behind" is missing because messages go one at a time and the one before it has no answer
    // yet. The report does not stand in that line.
    EXPECT_EQ(received(), (std::vector<std::string>{"stdout:stuck", "report:cancelled"}));
    EXPECT_EQ(log.starting_with("task_bridge: report sent ahead of the messages still queued").size(), 1u);

    // The same for a session that could not start.
    core::block_on(rt, b->report_failed("start: no such tool"));
    EXPECT_EQ(received(), (std::vector<std::string>{"stdout:stuck", "report:cancelled", "report:failed"}));
}

// A block of output reaches the bridge as it was read: every line's page event and message as handle() makes
// them from the line's own event, in the same order, the events among the lines in their places.
TEST_F(BridgeTest, ABlockOfLinesIsWhatItsLinesWouldBeOneByOne) {
    const std::string init = R"({"type":"system","subtype":"init","session_id":"cli-a"})";
    std::vector<model::LogEntry> output;
    // Each newline ends a line, so the two at the end give one empty line and no further one: four
    // lines in all. The quotes and the backslash need escaping in the envelope.
    output.emplace_back(model::OutputLines{kTask, false, "t1", "first\n" + init + "\n\"quoted\" \\ back\n\n"});
    output.emplace_back(model::SessionEvent(model::CommandRunning{kTask, "make", "t2"}));
    // The flag marks stderr. A control byte and a two-byte UTF-8 character test the escaping: both
    // paths must write them alike.
    output.emplace_back(model::OutputLines{kTask, true, "t3", "warn\x01 \xc3\xa9\n"});
    output.emplace_back(model::SessionEvent(model::Completed{kTask, 0, "t4"}));
    const std::vector<model::SessionEvent> one_by_one = {
        out("first"), out(init), out("\"quoted\" \\ back"), out(""),
        model::CommandRunning{kTask, "make", "t2"}, model::Stderr{kTask, "warn\x01 \xc3\xa9", "t3"},
        model::Completed{kTask, 0, "t4"}};

    // The line-by-line bridge gets its own sink and app, so the two records can be compared call
    // by call.
    auto by_line_sink = std::make_shared<FakeTaskSink>();
    auto by_line_app = std::make_shared<test_support::RecordingApp>();
    auto by_line = TaskHttpBridge::create(rt.executor(), by_line_sink, kTask, "rt-1", "claude", by_line_app, fast());
    // A copy, since the time is changed below: out() stamps "t", while the lines of the first
    // block carry "t1". Without the change the envelopes could differ in their time alone.
    for (auto e : one_by_one) {
        // The per-line path's events carry their block's time.
        if (auto* o = std::get_if<model::Stdout>(&e.kinds())) o->at = "t1";
        core::block_on(rt, by_line->handle(e));
    }
    auto b = make();
    core::block_on(rt, b->handle_output(output));

    const auto calls = sink->calls(), expected_calls = by_line_sink->calls();
    ASSERT_EQ(calls.size(), expected_calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].op, expected_calls[i].op) << i;
        EXPECT_EQ(calls[i].message.stream, expected_calls[i].message.stream) << i;
        EXPECT_EQ(calls[i].message.content, expected_calls[i].message.content) << i;
        EXPECT_EQ(calls[i].cli_session_id, expected_calls[i].cli_session_id) << i;
    }
    // The envelopes byte for byte, but for the moment each was made.
    const auto texts = [](const test_support::RecordingApp& a) {
        // Replaces only the number of the "timestamp" member; all other text, key order and
        // escapes included, has to match.
        static const std::regex kTimestamp("\"timestamp\":[0-9]+");
        std::vector<std::string> v;
        for (const auto& e : a.emitted()) v.push_back(std::regex_replace(e.payload_text, kTimestamp, "\"timestamp\":0"));
        return v;
    };
    EXPECT_EQ(texts(*app), texts(*by_line_app));
    // Seven page events, one for each event in the list, the empty line and the command included.
    EXPECT_EQ(task_events().size(), one_by_one.size());
}

}  // namespace
}  // namespace velmora::tasks
