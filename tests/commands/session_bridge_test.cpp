// Page events: notify_frontend, report_bridge_event and the extension-bridge probe.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_app.hpp"
#include "commands/session_commands.hpp"
#include "core/async.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"

namespace velmora::commands {
namespace {

// Checks what happens to events a page sends and how the extension bridge is probed.
// notify_frontend emits through a recording app, report_bridge_event turns envelopes into toasts
// through a callback and writes a log line, and ext_bridge_status asks a fake companion over HTTP.
// The probe tests separate two outcomes: an unreachable or silent companion is a successful "not
// connected", while an answer that cannot be decoded is an error.
TEST(NotifyFrontend, EmitsTheEventThenEchoesItOnTheBridge) {
    test_support::RecordingApp app;
    nlohmann::json payload = {{"a", 1}};
    ASSERT_TRUE(notify_frontend(&app, "custom:ping", payload));
    auto sent = app.emitted();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event, "custom:ping");
    EXPECT_EQ(sent[0].payload, payload);
    EXPECT_EQ(sent[1].event, "velmora://bridge");
    EXPECT_EQ(sent[1].payload["topic"], "notification");
    EXPECT_EQ(sent[1].payload["action"], "legacy-forwarded");
    // Objects of this JSON type compare equal whatever order their keys were written in, so this
    // line checks content only and the raw text is needed for the order.
    EXPECT_EQ(sent[1].payload["payload"], (nlohmann::json{{"event", "custom:ping"}, {"payload", payload}}));
    // The echo's payload keeps "event" before "payload".
    EXPECT_NE(sent[1].payload_text.find(R"("payload":{"event":"custom:ping","payload":{"a":1}})"), std::string::npos);
}

TEST(NotifyFrontend, RefusesANameTheFrameworkCannotCarryAndSendsNothing) {
    // The empty name and "dot.name" are refused like the space and the quote: a dot is not among
    // the four punctuation marks allowed. Each name gets a fresh app, so an event left over from
    // one round cannot hide in the next.
    for (std::string name : {"with space", "", "quote\"", "dot.name"}) {
        test_support::RecordingApp app;
        auto r = notify_frontend(&app, name, nlohmann::json(nullptr));
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().outermost(),
                  "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
        EXPECT_TRUE(app.emitted().empty()) << name;
    }
    // A failed emit of the event itself stops before the echo too.
    test_support::RecordingApp failing;
    failing.set_failing(true);
    EXPECT_FALSE(notify_frontend(&failing, "ok-name", nlohmann::json(1)));
}

// Source, action and timestamp are fixed because the tests vary only the topic and the payload.
shell::BridgeEnvelope envelope(std::string topic, nlohmann::json payload) {
    shell::BridgeEnvelope e;
    e.source = "page";
    e.topic = std::move(topic);
    e.action = "attention";
    e.timestamp = 1;
    e.payload = std::move(payload);
    return e;
}

TEST(ReportBridgeEvent, NotificationEnvelopesBecomeToastsWithTheTitleRules) {
    struct Case {
        std::string topic;
        nlohmann::json payload;
        std::vector<std::string> toasts;
    };
    // A missing or non-string title falls back to "Velmora", but an empty string is kept, which
    // leaves two spaces in "toast  | b". The body must be a non-empty string, the payload an
    // object and the topic "notification"; otherwise no toast is shown.
    const std::vector<Case> cases = {
        {"notification", {{"body", "done"}}, {"toast Velmora | done"}},
        {"notification", {{"title", "x"}, {"body", ""}}, {}},
        {"notification", {{"title", 5}, {"body", "b"}}, {"toast Velmora | b"}},
        {"notification", {{"title", ""}, {"body", "b"}}, {"toast  | b"}},
        {"notification", {{"title", "T"}, {"body", 3}}, {}},
        {"notification", "just text", {}},
        {"task", {{"body", "done"}}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> toasts;
        report_bridge_event([&](std::string_view t, std::string_view b) {
            toasts.push_back("toast " + std::string(t) + " | " + std::string(b));
        }, envelope(c.topic, c.payload));
        EXPECT_EQ(toasts, c.toasts) << c.payload.dump();
    }
    // Without a toast facility nothing is shown and nothing fails.
    report_bridge_event(nullptr, envelope("notification", {{"body", "x"}}));
}

TEST(ReportBridgeEvent, LogsTheRoutingFieldsButNeverThePayload) {
    test_support::LogCapture log;
    report_bridge_event(nullptr, envelope("task", {{"token", "s3cret-value"}}));
    auto lines = log.starting_with("received frontend bridge event");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("topic=task"), std::string::npos);
    EXPECT_NE(lines[0].text.find("source=page"), std::string::npos);
    // Every captured line is searched, not just the bridge one, so a payload printed by another
    // message would fail the test too.
    for (const auto& l : log.lines()) EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
}

class ExtBridge : public ::testing::Test {
protected:
    core::Runtime rt{1};
    test_support::FakeCloud companion;

    core::Result<ExtBridgeStatus> probe(std::string url) { return core::block_on(rt, ext_bridge_status(std::move(url))); }
    std::string status_url() const { return companion.url() + "/status"; }
};

TEST_F(ExtBridge, AnswersTheCompanionsFlagWhateverTheStatus) {
    struct Case {
        unsigned status;
        std::string body;
        bool connected;
    };
    // The HTTP status is ignored and only the flag counts: a 500 whose body says true is
    // connected, and a 200 with an empty object is not. Unknown members such as "extra" do no
    // harm.
    for (const Case& c : {Case{200, "{}", false}, Case{500, R"({"connected": true})", true},
                          Case{200, R"({"connected": false, "extra": 1})", false}}) {
        companion.script("GET", "/status", {.status = c.status, .body = c.body});
        auto r = probe(status_url());
        ASSERT_TRUE(r) << c.body << ": " << r.error().full();
        EXPECT_EQ(r->connected, c.connected) << c.body;
    }
    auto reqs = companion.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().path, "/status");
    EXPECT_EQ(to_json(ExtBridgeStatus{true}).dump(), R"({"connected":true})");
}

TEST_F(ExtBridge, AnAnswerThatIsNoStatusObjectFailsTheCommand) {
    // A missing flag reads as false, but these bodies are errors: HTML, an empty body, the same
    // key given twice, and a string where a boolean belongs.
    for (std::string body : {"<html>oops</html>", "", R"({"connected": true, "connected": false})",
                             R"({"connected": "yes"})"}) {
        companion.script("GET", "/status", {.status = 200, .body = body});
        auto r = probe(status_url());
        ASSERT_FALSE(r) << body;
        EXPECT_TRUE(r.error().outermost().starts_with("error decoding response body")) << r.error().full();
    }
}

TEST_F(ExtBridge, NothingListeningOrAClosedConnectionIsNotConnected) {
    // The connection is closed without a response, so there is no body to decode and the result is
    // a plain false, not an error.
    companion.script("GET", "/status", {.drop = true});
    auto dropped = probe(status_url());
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->connected);
    // A port that nothing listens on: the fake's own, once it is gone.
    std::string gone;
    {
        test_support::FakeCloud closed;
        // The address is copied out before the block ends, because the fake that owns the port is
        // destroyed there.
        gone = closed.url() + "/status";
    }
    auto refused = probe(gone);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->connected);
}

TEST_F(ExtBridge, ACompanionThatNeverAnswersIsNotConnected) {
    // The delay only guards against a probe without a bound; the probe gives up long before it.
    companion.script("GET", "/status", {.status = 200, .body = R"({"connected": true})",
                                        .delay = std::chrono::minutes(10)});
    // The scripted body says true, so a false result shows that the probe stopped waiting and did
    // not read the answer. Giving up is reported as success, not as a timeout error.
    auto stalled = probe(status_url());
    ASSERT_TRUE(stalled) << stalled.error().full();
    EXPECT_FALSE(stalled->connected);
}

}  // namespace
}  // namespace velmora::commands
