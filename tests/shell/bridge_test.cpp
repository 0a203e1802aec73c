// The bridge envelope.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/time.hpp"
#include "shell/bridge.hpp"
#include "support/recording_app.hpp"

namespace velmora::shell {
namespace {

// Emits two events through a recording app and checks the text that came out. Key order shows only
// in the raw payload_text, so the fixed part before the timestamp and the payload after it are
// matched as text, while the timestamp itself is read from the parsed form.
TEST(Bridge, EmitWrapsPayloadInEnvelopeWithKeysInOrder) {
    test_support::RecordingApp app;
    const uint64_t before = core::now_unix_millis();
    bridge::emit_native(&app, "pty", "exit", nlohmann::json{{"ptyId", "p1"}});
    // A null payload must still produce the key: the reader tested below rejects an envelope with
    // no payload field but accepts a null one.
    bridge::emit_native(&app, "auth", "cleared", nullptr);
    const auto sent = app.emitted();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event, "velmora://bridge");
    EXPECT_TRUE(sent[0].payload_text.starts_with(R"({"version":1,"source":"native","topic":"pty","action":"exit","timestamp":)"))
        << sent[0].payload_text;
    EXPECT_TRUE(sent[0].payload_text.ends_with(R"(,"payload":{"ptyId":"p1"}})")) << sent[0].payload_text;
    // Only a lower bound is possible, and equality is allowed because both clock reads can fall in
    // the same millisecond.
    EXPECT_GE(sent[0].payload["timestamp"].get<uint64_t>(), before);
    EXPECT_TRUE(sent[1].payload.contains("payload"));
    EXPECT_TRUE(sent[1].payload["payload"].is_null());
}

// Emitting is fire and forget: a failing app and a null app pointer both have to return normally
// to the caller. Reaching the last line is half the test; the other half is that the failed emit
// left no record.
TEST(Bridge, EmitFailureAndMissingAppAreSwallowed) {
    test_support::RecordingApp app;
    app.set_failing(true);
    bridge::emit_native(&app, "pty", "data", nlohmann::json::object());
    bridge::emit_native(nullptr, "pty", "data", nlohmann::json::object());
    EXPECT_TRUE(app.emitted().empty());
}

TEST(Bridge, EnvelopeReader) {
    const std::string good = R"({"version":1,"source":"frontend","topic":"notification","action":"focus_attention","timestamp":5,"payload":{"title":"t"},"extra":[1]})";
    const struct {
        std::string text;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {good, nullptr},
        {R"({"version":1,"source":"f","topic":"t","action":"a","timestamp":0,"payload":null})", nullptr},
        {R"(["1"])", "invalid type"},
        {R"({"version":256,"source":"f","topic":"t","action":"a","timestamp":0,"payload":null})", "invalid value: integer `256`, expected u8"},
        {R"({"version":1,"source":"f","topic":"t","action":"a","timestamp":-1,"payload":null})", "invalid value: integer `-1`, expected u64"},
        {R"({"version":1,"source":"f","topic":"t","action":"a","timestamp":0})", "missing field `payload`"},
        {R"({"version":1,"source":"f","topic":"t","topic":"u","action":"a","timestamp":0,"payload":1})", "duplicate field `topic`"},
        {R"({"version":1,"source":7,"topic":"t","action":"a","timestamp":0,"payload":1})", "expected a string"},
    };
    // Each text is valid JSON, so parse has to succeed and the refusal has to come from read. This
    // holds for the repeated topic too, which means the parsed document still carries both keys.
    // 256 is one more than a u8 can hold.
    for (const auto& c : cases) {
        auto doc = core::json::parse(c.text);
        ASSERT_TRUE(doc) << c.text;
        auto env = BridgeEnvelope::read(*doc);
        if (!c.error) {
            EXPECT_TRUE(env) << c.text << " -> " << env.error().full();
        } else {
            ASSERT_FALSE(env) << c.text;
            EXPECT_NE(env.error().full().find(c.error), std::string::npos) << env.error().full();
        }
    }
    // The parsed document is a temporary that ends with this statement, so the envelope must not
    // depend on it afterwards.
    auto env = BridgeEnvelope::read(*core::json::parse(good));
    ASSERT_TRUE(env);
    EXPECT_EQ(env->source, "frontend");
    EXPECT_EQ(env->payload, (nlohmann::json{{"title", "t"}}));
    // The timestamp is the largest u64, 2^64 - 1, and must come out as plain digits without
    // turning negative or into floating point. Envelope keys keep their fixed order, while the
    // payload's z and a come out sorted.
    EXPECT_EQ(core::json::compact(BridgeEnvelope{1, "native", "pty", "exit", 18446744073709551615ull,
                                                 nlohmann::json{{"z", 1}, {"a", nullptr}}}
                                      .to_json()),
              R"({"version":1,"source":"native","topic":"pty","action":"exit","timestamp":18446744073709551615,)"
              R"("payload":{"a":null,"z":1}})");
    auto bad = BridgeEnvelope::read(*core::json::parse(R"(["1"])"));
    ASSERT_FALSE(bad);
    // An array is read by position, so its first element is taken as the version. Column 4 is the
    // closing quote of "1", the last character of the refused value.
    EXPECT_EQ(bad.error().full(), R"(invalid type: string "1", expected u8 at line 1 column 4)");
    // Round trip through the writer.
    auto back = BridgeEnvelope::read(*core::json::parse(core::json::compact(env->to_json())));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *env);
}

}  // namespace
}  // namespace velmora::shell
