/*
 * Feeds raw text frames through read_frame and dispatch_command and compares the acknowledgement
 * text exactly, with a fake runner behind the commands. dispatch_text is the shared path: it
 * parses, dispatches on a runtime of its own, then gathers both the returned acknowledgement and
 * what was sent through the channel. The Dedup tests need no runner: they call begin, complete and
 * abort in a set order, and each expectation depends on the calls before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "daemon/dedup.hpp"
#include "daemon/frames.hpp"

namespace velmora::daemon {
namespace {

// Answers every action with `value`, or with an error whose chain has two lines; records what it got.
class FakeRunner : public ActionRunner {
public:
    // The action is recorded before either failure, so a failing call counts too. The throws flag
    // is looked at before fail, and as this is a coroutine the exception comes out where the
    // result is awaited.
    boost::asio::awaitable<core::Result<nlohmann::json>> run(SessionAction a) override {
        actions.push_back(a);
        if (throws) throw std::runtime_error("exploded");
        if (fail) co_return std::unexpected(core::Error("inner cause").context("outer line"));
        co_return value;
    }
    std::vector<SessionAction> actions;
    // nlohmann::json keeps object keys sorted, so this is written out as a, then b, with y before
    // z inside a.
    nlohmann::json value = nlohmann::json{{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}};
    bool fail = false;
    bool throws = false;
};

// A command can answer in two ways: with the acknowledgement dispatch_command returns, or with
// items sent through the channel. A ping uses only the second, so its ack stays empty.
struct Outcome {
    std::optional<std::string> ack;  // the acknowledgement's text
    size_t pongs = 0;
};

Outcome dispatch_text(std::string text, FakeRunner& runner) {
    core::Runtime rt(1);
    auto frame = read_frame(text);
    EXPECT_TRUE(frame) << text << ": " << frame.error().full();
    auto [tx, rx] = core::make_unbounded_channel<Outbound>();
    auto ack = core::block_on(rt, dispatch_command(std::move(*frame), runner, tx));
    Outcome o;
    if (ack) o.ack = ack->to_text();
    // The command has ended by now, so its items are already queued for the loop. A Pong adds one,
    // another kind of item adds zero.
    tx.close();
    while (auto item = rx.try_recv()) o.pongs += std::holds_alternative<Pong>(*item);
    return o;
}

// Rows that differ in one field show the order of the checks: an unknown type is reported even
// without an id, a known command then needs its id, and only after that its own fields.
TEST(Dispatch, EveryCommandGetsItsExactAcknowledgement) {
    struct Case {
        std::string frame;
        std::optional<std::string> ack;
        size_t pongs = 0;
    };
    const std::string data = R"("data":{"a":{"y":2,"z":1},"b":1})";
    // An absent id is echoed as an empty string, and the type is case-sensitive, so Ping is
    // unknown. An empty session_id counts as given while null counts as missing, and so does an
    // empty input list. The resolve_approval rows add one field at a time and get the next missing
    // one named. The runner returns the same value in each row, yet some commands acknowledge
    // without data and forget_runtime gives an empty object.
    const std::vector<Case> cases = {
        {R"({"type":"ping"})", std::nullopt, 1},
        {R"({"type":"ping","id":"p1"})", std::nullopt, 1},
        {R"({"type":"task_available"})", std::nullopt},
        {R"({"type":"nope"})", R"({"id":"","type":"ack","ok":false,"error":"unknown_command"})"},
        {R"({"type":"Ping","id":"x"})", R"({"id":"x","type":"ack","ok":false,"error":"unknown_command"})"},
        {R"({"type":"stop_session"})", R"({"id":"","type":"ack","ok":false,"error":"missing_id"})"},
        {R"({"id":"1","type":"send_input","session_id":"s","text":"hi"})", R"({"id":"1","type":"ack","ok":true})"},
        {R"({"id":"1","type":"send_input","session_id":"s"})", R"({"id":"1","type":"ack","ok":false,"error":"missing_text"})"},
        {R"({"id":"2","type":"stop_session","session_id":""})", R"({"id":"2","type":"ack","ok":true})"},
        {R"({"id":"3","type":"claim_session","session_id":"s"})", R"({"id":"3","type":"ack","ok":true})"},
        {R"({"id":"4","type":"release_session","session_id":null})",
         R"({"id":"4","type":"ack","ok":false,"error":"missing_session_id"})"},
        {R"({"id":"5","type":"rescan_runtimes"})", R"({"id":"5","type":"ack","ok":true,)" + data + "}"},
        {R"({"id":"6","type":"forget_runtime","runtime_id":"r"})", R"({"id":"6","type":"ack","ok":true,"data":{}})"},
        {R"({"id":"6","type":"forget_runtime"})", R"({"id":"6","type":"ack","ok":false,"error":"missing_runtime_id"})"},
        {R"({"id":"7","type":"start_session_now","runtime_kind":"k","workspace_path":"/w","prompt":"p"})",
         R"({"id":"7","type":"ack","ok":true,)" + data + "}"},
        {R"({"id":"7","type":"start_session_now","runtime_kind":"k","prompt":"p"})",
         R"({"id":"7","type":"ack","ok":false,"error":"missing_workspace_path"})"},
        {R"({"id":"8","type":"list_threads","runtime_kind":"k"})", R"({"id":"8","type":"ack","ok":true,)" + data + "}"},
        {R"({"id":"9","type":"read_thread","runtime_kind":"k"})", R"({"id":"9","type":"ack","ok":false,"error":"missing_thread_id"})"},
        {R"({"id":"9","type":"read_thread","runtime_kind":"k","thread_id":"t"})",
         R"({"id":"9","type":"ack","ok":true,)" + data + "}"},
        {R"({"id":"10","type":"send_turn","runtime_kind":"k","thread_id":"t","input":[]})",
         R"({"id":"10","type":"ack","ok":false,"error":"missing_input"})"},
        {R"({"id":"10","type":"send_turn","runtime_kind":"k","thread_id":"t","input":[{"type":"input_text","text":"x"}]})",
         R"({"id":"10","type":"ack","ok":true})"},
        {R"({"id":"11","type":"supports_app_server","runtime_kind":"k"})", R"({"id":"11","type":"ack","ok":true,)" + data + "}"},
        {R"({"id":"12","type":"read_thread_delta","runtime_kind":"k","thread_id":"t"})",
         R"({"id":"12","type":"ack","ok":true,)" + data + "}"},
        {R"({"id":"13","type":"resolve_approval"})", R"({"id":"13","type":"ack","ok":false,"error":"missing_session_id"})"},
        {R"({"id":"13","type":"resolve_approval","session_id":"s"})",
         R"({"id":"13","type":"ack","ok":false,"error":"missing_request_id"})"},
        {R"({"id":"13","type":"resolve_approval","session_id":"s","request_id":"r"})",
         R"({"id":"13","type":"ack","ok":false,"error":"missing_option_id"})"},
        {R"({"id":"13","type":"resolve_approval","session_id":"s","request_id":"r","option_id":"o"})",
         R"({"id":"13","type":"ack","ok":true})"},
        {R"({"id":"14","type":"resolve_elicitation","session_id":"s","request_id":"r","value":"v"})",
         R"({"id":"14","type":"ack","ok":true})"},
        {R"({"id":"14","type":"resolve_elicitation","session_id":"s","request_id":"r"})",
         R"({"id":"14","type":"ack","ok":false,"error":"missing_value"})"},
        // The array form: values in the key order.
        {R"(["a1","stop_session","s"])", R"({"id":"a1","type":"ack","ok":true})"},
    };
    for (const auto& c : cases) {
        FakeRunner runner;
        auto o = dispatch_text(c.frame, runner);
        EXPECT_EQ(o.ack, c.ack) << c.frame;
        EXPECT_EQ(o.pongs, c.pongs) << c.frame;
    }
}

TEST(Dispatch, TheRunnerGetsDefaultsAndItsFailureIsTheOutermostLine) {
    FakeRunner runner;
    dispatch_text(R"({"id":"1","type":"claim_session","session_id":"s"})", runner);
    dispatch_text(R"({"id":"2","type":"read_thread_delta","runtime_kind":"k","thread_id":"t"})", runner);
    ASSERT_EQ(runner.actions.size(), 2u);
    // Neither frame names the field checked here, so the reason and the offset are defaults filled
    // in before the action reaches the runner.
    EXPECT_EQ(std::get<action::ClaimSession>(runner.actions[0]).reason, "manual");
    EXPECT_EQ(std::get<action::ReadThreadDelta>(runner.actions[1]).from_offset, 0u);

    runner.fail = true;
    EXPECT_EQ(dispatch_text(R"({"id":"3","type":"stop_session","session_id":"s"})", runner).ack,
              R"({"id":"3","type":"ack","ok":false,"error":"outer line"})");
    // A failed claim after a push sends nothing back.
    EXPECT_EQ(dispatch_text(R"({"type":"task_available"})", runner).ack, std::nullopt);
    // Whatever the runner throws still gets an answer.
    runner.fail = false;
    runner.throws = true;
    EXPECT_EQ(dispatch_text(R"({"id":"4","type":"stop_session","session_id":"s"})", runner).ack,
              R"({"id":"4","type":"ack","ok":false,"error":"command failed: exploded"})");
}

TEST(Frames, UnreadableFramesAreRefused) {
    // These fail in read_frame, while an unknown type string parses and is answered by dispatch.
    // tail_limit must be a whole number from zero up: 18446744073709551616 is 2 to the 64th, one
    // more than an unsigned 64-bit integer holds. The last row is the accepted [null,"ping"] with
    // more nulls after it.
    const std::vector<std::string> bad = {
        "not json",
        R"("text")",
        R"({"id":"1"})",
        R"({"type":5})",
        R"({"type":"resolve_elicitation","value":5})",
        R"({"type":"stop_session","session_id":"a","session_id":"b"})",
        R"({"type":"read_thread","tail_limit":-1})",
        R"({"type":"read_thread","tail_limit":1.5})",
        R"({"type":"read_thread","tail_limit":18446744073709551616})",
        R"({"type":"start_session_now","args":["a",1]})",
        R"({"type":"start_session_now","env":{"A":1}})",
        R"({"type":"send_turn","input":[{"type":"nonsense"}]})",
        R"({"type":"ping"} {"type":"ping"})",
        R"([null,"ping",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
    };
    for (const auto& b : bad) EXPECT_FALSE(read_frame(b)) << b;
    // An unknown key is skipped, and a name repeated inside env takes its last value, although a
    // repeated field of the frame itself is refused above.
    auto ok = read_frame(R"({"type":"start_session_now","extra":[1,2],"env":{"A":"1","A":"2"}})");
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(ok->env->at("A"), "2");
    auto arr = read_frame(R"([null,"ping"])");
    ASSERT_TRUE(arr);
    EXPECT_FALSE(arr->id);
}

TEST(Dedup, SequencesOfIds) {
    const AckFrame ack1 = AckFrame::err("a", "missing_session_id");
    CommandDedup d(3);
    EXPECT_TRUE(std::holds_alternative<dedup::New>(d.begin("a")));
    // Until the first begin is completed or aborted, the same id is reported in flight; once
    // completed, it replays the stored acknowledgement, an error included.
    EXPECT_TRUE(std::holds_alternative<dedup::InFlight>(d.begin("a")));
    d.complete("a", ack1);
    auto replay = d.begin("a");
    ASSERT_TRUE(std::holds_alternative<dedup::Replay>(replay));
    EXPECT_EQ(std::get<dedup::Replay>(replay).ack, ack1);
    // An abort forgets the id; it is admitted again and queued twice.
    EXPECT_TRUE(std::holds_alternative<dedup::New>(d.begin("b")));
    d.abort("b");
    EXPECT_TRUE(std::holds_alternative<dedup::New>(d.begin("b")));
    // Queue: a, b, b. A fourth id evicts "a"; a fifth evicts the older "b" copy, which removes b's entry.
    EXPECT_TRUE(std::holds_alternative<dedup::New>(d.begin("c")));
    EXPECT_TRUE(std::holds_alternative<dedup::New>(d.begin("a")));
    // This b was admitted and never completed or aborted, so it would still be in flight had the
    // eviction not taken its entry.
    EXPECT_TRUE(std::holds_alternative<dedup::New>(d.begin("b")));

    // With a capacity of zero an id is still admitted, but x is new again after y: it was not
    // kept.
    CommandDedup one(0);
    EXPECT_TRUE(std::holds_alternative<dedup::New>(one.begin("x")));
    EXPECT_TRUE(std::holds_alternative<dedup::New>(one.begin("y")));
    EXPECT_TRUE(std::holds_alternative<dedup::New>(one.begin("x")));
}

TEST(Dedup, TheIdAfterTheCapacityEvictsTheFirst) {
    CommandDedup d;
    for (int i = 0; i < 1024; ++i) {
        const std::string id = std::to_string(i);
        ASSERT_TRUE(std::holds_alternative<dedup::New>(d.begin(id)));
        d.complete(id, AckFrame::ok_ack(id));
    }
    EXPECT_TRUE(std::holds_alternative<dedup::Replay>(d.begin("0")));
    // The loop filled the default capacity with 0 to 1023. The replay of 0 just above does not
    // renew its place: 1024 still evicts it, as the oldest by admission. Admitting 0 again then
    // takes the place of 1, so 2 is still held.
    EXPECT_TRUE(std::holds_alternative<dedup::New>(d.begin("1024")));
    EXPECT_TRUE(std::holds_alternative<dedup::New>(d.begin("0")));
    EXPECT_TRUE(std::holds_alternative<dedup::Replay>(d.begin("2")));
}

}  // namespace
}  // namespace velmora::daemon
