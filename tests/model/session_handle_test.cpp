/*
 * Exercises how a session's events travel from an emitter to the observers: first the broadcast
 * channel, then the bounded log channel, then the pages through the bridge, and last the sink. A
 * full log holds the emitter back, while a closed log, a missing app or a failing sink must not
 * stop the remaining steps. The tests play the log's reader by holding its receiver, and they run
 * the coroutines to completion from the test thread unless an emit is expected to wait. The later
 * tests cover blocks of output lines, which must give the pages the same bytes as one event per
 * line would.
 */
#include "model/session_handle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json.hpp"
#include "model/event_rules.hpp"
#include "shell/bridge.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app.hpp"
#include "support/start_task.hpp"

namespace velmora::model {
namespace {

using namespace std::chrono_literals;

// Only guards against hangs.
constexpr auto kHang = 30s;

constexpr const char* kSessionId = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

// The number makes the text, and so the event, distinct, which lets the tests check order and
// identity by plain comparison.
SessionEvent stdout_event(int n) { return Stdout{kSessionId, "line " + std::to_string(n), "2026-03-01T10:00:00+00:00"}; }

// The next broadcast item into `out`; lagged or closed is a test failure.
boost::asio::awaitable<void> next_broadcast(core::BroadcastReceiver<SessionEvent>* sub, SessionEvent* out) {
    auto item = co_await sub->recv();
    if (!item) throw std::runtime_error("broadcast lagged or closed");
    *out = std::move(*item);
}

// Records each event it is handed, and what `probe` saw at that moment.
class RecordingSink : public SessionEventSink {
public:
    // Runs while mu_ is held, so it must not call events() or probes(): std::mutex is not
    // recursive. Set it before emitting, because the assignment itself takes no lock.
    std::function<std::string(const SessionEvent&)> probe;
    // The event is recorded before the throw, so a failing sink still shows what it was handed.
    // Like probe, set it before emitting.
    bool throw_on_handle = false;

    boost::asio::awaitable<void> handle(const SessionEvent& event) override {
        {
            // The inner scope releases the lock before the throw or the return below.
            std::lock_guard lock(mu_);
            events_.push_back(event);
            if (probe) probes_.push_back(probe(event));
        }
        if (throw_on_handle) throw std::runtime_error("mirror down");
        co_return;
    }

    std::vector<SessionEvent> events() const {
        // Returns a copy made under the lock, so the caller can compare it without racing a
        // handler on a runtime thread.
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<std::string> probes() const {
        std::lock_guard lock(mu_);
        return probes_;
    }

private:
    mutable std::mutex mu_;
    std::vector<SessionEvent> events_;
    std::vector<std::string> probes_;
};

class FanOut : public ::testing::Test {
protected:
    // Declared first and therefore destroyed last: the fixture lets go of its app, sink and
    // session before the runtime ends.
    core::Runtime rt{4};
    std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    SharedSession session = std::make_shared<SessionCell>();

    SessionHandleParts make(bool with_app = true, bool with_sink = true) {
        // The fixture keeps its app and sink even when they are not handed over, so a test can
        // check that they received nothing.
        return make_session_handle(session, with_app ? app : nullptr, with_sink ? sink : nullptr);
    }

    // Returns when the emit has gone through all its steps, so a test can check the observers
    // right away. With a full log and no reader it would block for good; use emit_later there.
    void emit(const SessionHandle& h, SessionEvent e) { core::block_on(rt, h.emit(std::move(e))); }

    // Starts the emit and returns at once. The future becomes ready when the last step is done.
    std::future<void> emit_later(const SessionHandlePtr& h, SessionEvent e) {
        return test_support::start_task(rt, h->emit(std::move(e)));
    }

    // The action names of the bridge events so far.
    std::vector<std::string> bridged_actions() const {
        std::vector<std::string> out;
        for (const auto& e : app->emitted()) out.push_back(e.payload.at("action").get<std::string>());
        return out;
    }
};

TEST_F(FanOut, BroadcastLogPagesThenSink) {
    auto parts = make();
    // A subscription receives what is sent after it was made, so it has to come before the emit.
    auto sub = parts.handle->events_tx->subscribe();
    // When the sink is handed the event, the log copy and the bridge event must already be out.
    sink->probe = [&](const SessionEvent& e) {
        // This takes the entry out of the log, so the probe answers for a single event and the log
        // is empty afterwards.
        auto logged = parts.log_rx.try_recv();
        return fmt::format("log={} bridged={}", logged && *logged == LogEntry(e), app->emitted().size());
    };

    const SessionEvent event = ToolCall{kSessionId, "edit", nlohmann::json{{"path", "a.txt"}, {"b", {1, 2}}}, "t"};
    emit(*parts.handle, event);

    SessionEvent seen;
    // with_timeout gives false when the time runs out, so a lost broadcast fails here instead of
    // hanging the test.
    ASSERT_TRUE(core::block_on(rt, core::with_timeout(next_broadcast(&sub, &seen), kHang)));
    EXPECT_EQ(seen, event);
    EXPECT_EQ(sink->events(), std::vector<SessionEvent>{event});
    // One bridged event and the matching log entry at the moment of the hand-over prove that the
    // sink comes last.
    EXPECT_EQ(sink->probes(), std::vector<std::string>{"log=true bridged=1"});

    const auto emitted = app->emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "velmora://bridge");
    const auto& envelope = emitted[0].payload;
    EXPECT_EQ(envelope.at("topic"), "runtime_session");
    EXPECT_EQ(envelope.at("action"), "tool_call");
    EXPECT_EQ(envelope.at("action"), event.type_name());
    EXPECT_EQ(envelope.at("payload"), to_value(event));
    EXPECT_EQ(envelope.at("version"), 1);
}

TEST_F(FanOut, AFullLogChannelHoldsTheEmitterBackUntilTheWriterTakesOne) {
    auto parts = make();
    // Nobody reads the log here, so these emits show that exactly kLogCapacity entries fit without
    // waiting. They are numbered from 0: with a capacity of 512, entries 0 to 511 fill the log and
    // number 512 is the 513th.
    for (int n = 0; n < static_cast<int>(kLogCapacity); ++n) emit(*parts.handle, stdout_event(n));
    ASSERT_EQ(sink->events().size(), kLogCapacity);

    // Subscribed after the log was filled, so the first item received is event 512 and not one of
    // the earlier ones.
    auto sub = parts.handle->events_tx->subscribe();
    auto done = emit_later(parts.handle, stdout_event(512));
    // The broadcast step runs first and never waits: once the 513th event is there, the emitter
    // has reached the log step.
    SessionEvent seen;
    ASSERT_TRUE(core::block_on(rt, core::with_timeout(next_broadcast(&sub, &seen), kHang)));
    EXPECT_EQ(seen, stdout_event(512));
    // A slow machine cannot fail this check; that takes a send that finishes within the 100 ms.
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "the 513th send must wait";
    EXPECT_EQ(app->emitted().size(), kLogCapacity) << "the pages must not see it before the log took it";
    EXPECT_EQ(sink->events().size(), kLogCapacity);

    // Taking one entry frees the one slot the waiting send needs. It also shows that the log hands
    // entries out oldest first.
    auto oldest = parts.log_rx.try_recv();
    ASSERT_TRUE(oldest);
    EXPECT_EQ(*oldest, LogEntry(stdout_event(0)));
    ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
    // Rethrows whatever the emit may have thrown, which wait_for alone would not reveal.
    done.get();
    EXPECT_EQ(app->emitted().size(), kLogCapacity + 1);
    ASSERT_EQ(sink->events().size(), kLogCapacity + 1);
    EXPECT_EQ(sink->events().back(), stdout_event(512));
}

TEST_F(FanOut, ABatchHeldBackByAFullLogResumesAndLosesNothing) {
    auto parts = make();
    // Three times the capacity, so the batch cannot fit at once and has to wait for the reader
    // more than once.
    const int n = 3 * static_cast<int>(kLogCapacity);
    std::vector<SessionEvent> batch;
    for (int k = 0; k < n; ++k) batch.push_back(stdout_event(k));
    auto done = test_support::start_task(rt, parts.handle->emit(batch));
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "the log holds the batch back";
    // No event of the batch may reach the pages while a part of it still waits for the log.
    EXPECT_TRUE(app->emitted().empty()) << "the pages follow the log";

    std::vector<LogEntry> logged;
    // Ends when all n entries are in or when the emitter is done. If entries were lost, the second
    // condition stops the loop and the comparison below fails, instead of the loop running on.
    while (static_cast<int>(logged.size()) < n && done.wait_for(0ms) != std::future_status::ready) {
        // Appends to logged and gives the number taken; zero means the log is empty for now, so
        // wait a little before asking again.
        if (!parts.log_rx.try_recv_some(logged, n)) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
    done.get();
    // The loop may have ended because the emitter finished, with entries still queued. Nothing
    // more can arrive now, so one last take gets the rest, and any surplus entry would show up in
    // the comparison.
    parts.log_rx.try_recv_some(logged, n);
    EXPECT_EQ(logged, std::vector<LogEntry>(batch.begin(), batch.end()));
    EXPECT_EQ(sink->events(), batch);
    EXPECT_EQ(app->emitted().size(), batch.size());
}

TEST_F(FanOut, CancelledWhileTheLogIsFullTheRestDoesNotRun) {
    auto parts = make();
    for (int n = 0; n < static_cast<int>(kLogCapacity); ++n) emit(*parts.handle, stdout_event(n));

    // The timeout cancels the emit while it waits in the log step, after the broadcast and before
    // the pages and the sink. Their counts therefore stay at kLogCapacity.
    const bool finished = core::block_on(rt, core::with_timeout(parts.handle->emit(stdout_event(512)), 50ms));
    EXPECT_FALSE(finished);
    EXPECT_EQ(app->emitted().size(), kLogCapacity);
    EXPECT_EQ(sink->events().size(), kLogCapacity);
    // Emptying the log shows whether the cancelled send slipped in once there was room: that would
    // make one more than kLogCapacity.
    size_t logged = 0;
    while (parts.log_rx.try_recv()) ++logged;
    EXPECT_EQ(logged, kLogCapacity) << "a cancelled send leaves nothing in the log";
}

TEST_F(FanOut, AClosedLogChannelWarnsForEachEventAndTheRestStillRuns) {
    // The receiver is moved into a local whose scope ends at once. Its destruction closes the
    // channel while the handle lives on, as when the log writer has gone.
    auto parts = make();
    { auto writer_gone = std::move(parts.log_rx); }
    test_support::LogCapture log;
    emit(*parts.handle, stdout_event(1));
    emit(*parts.handle, Completed{kSessionId, 0, "t"});

    const auto warned = log.starting_with("runtime: log channel send failed");
    // Two events give two warnings: the emitter tries the closed channel again for each and does
    // not remember the failure.
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0].level, spdlog::level::warn);
    EXPECT_THAT(warned[0].text, ::testing::HasSubstr("error="));
    EXPECT_EQ(bridged_actions(), (std::vector<std::string>{"stdout", "completed"}));
    EXPECT_EQ(sink->events().size(), 2u);
}

TEST_F(FanOut, WithoutAppOrSinkTheOtherStepsStillRun) {
    {
        auto parts = make(/*with_app=*/false, /*with_sink=*/true);
        emit(*parts.handle, stdout_event(1));
        // The fixture's app was not given to this handle, so it must have seen nothing.
        EXPECT_TRUE(app->emitted().empty());
        EXPECT_EQ(sink->events().size(), 1u);
        EXPECT_TRUE(parts.log_rx.try_recv());
    }
    {
        auto parts = make(/*with_app=*/true, /*with_sink=*/false);
        emit(*parts.handle, stdout_event(2));
        EXPECT_EQ(bridged_actions(), std::vector<std::string>{"stdout"});
        // Still one: the same sink got the event of the first block, and this handle has no sink
        // to pass the second event to.
        EXPECT_EQ(sink->events().size(), 1u);
        EXPECT_TRUE(parts.log_rx.try_recv());
    }
}

TEST_F(FanOut, AThrowingSinkIsLoggedAndDoesNotFailTheEmitter) {
    auto parts = make();
    sink->throw_on_handle = true;
    test_support::LogCapture log;
    // The sink is the last step, so its exception could only reach the emitter; it has to end up
    // as a log line.
    EXPECT_NO_THROW(emit(*parts.handle, stdout_event(1)));
    EXPECT_EQ(log.starting_with("runtime: session sink failed").size(), 1u);
}

TEST_F(FanOut, PostSessionEventsNeverReachTheSink) {
    auto parts = make();
    const SessionEvent event = TestResult{kSessionId, true, "cargo test", 1200, "ok", "t"};
    // Takes the app and the two senders one by one instead of the handle, so the sink is out of
    // its reach.
    core::block_on(rt, emit_without_sink(parts.handle->app, parts.handle->events_tx, parts.handle->log_tx, event));
    EXPECT_EQ(parts.log_rx.try_recv(), LogEntry(event));
    EXPECT_EQ(bridged_actions(), std::vector<std::string>{"test_result"});
    EXPECT_TRUE(sink->events().empty());

    // With the writer gone the copy is dropped without a warning; the pages still hear of it.
    { auto writer_gone = std::move(parts.log_rx); }
    test_support::LogCapture log;
    core::block_on(rt, emit_without_sink(parts.handle->app, parts.handle->events_tx, parts.handle->log_tx, event));
    EXPECT_TRUE(log.lines().empty());
    // One from the emit with the log open and one from the emit after it closed.
    EXPECT_EQ(bridged_actions().size(), 2u);
}

TEST_F(FanOut, PagesOnlyForARejectionWithoutSession) {
    const SessionEvent event = ConcurrencyRejected{"0a0b0c0d-0000-4000-8000-000000000001", "claude", 2, "t"};
    emit_to_pages(nullptr, event);  // no app: nothing, no crash
    // A plain call, not a coroutine: there is no channel to wait for, so a rejection can be shown
    // although no session handle exists.
    emit_to_pages(app.get(), event);
    ASSERT_EQ(app->emitted().size(), 1u);
    EXPECT_EQ(app->emitted()[0].payload.at("action"), "concurrency_rejected");
    EXPECT_EQ(app->emitted()[0].payload.at("payload"), to_value(event));
}

TEST_F(FanOut, TheLogChannelHoldsItsBudgetOfLargeEntriesAndOneLargerEntryAlone) {
    auto parts = make();
    const std::string quarter(kLogBytes / 4, 'x');
    const std::string at = "2026-03-01T10:00:00+00:00";
    // Stops at the first send that is not accepted. Three entries take a little over three
    // quarters of the byte budget, and a fourth would go past it, long before the number of slots
    // matters.
    size_t queued = 0;
    while (parts.handle->log_tx.try_send(SessionEvent(Stdout{kSessionId, quarter, at})) == core::TrySend::ok) ++queued;
    // Each weighs a little over a quarter of the budget with its id and time: three fit.
    EXPECT_EQ(queued, 3u);
    std::vector<LogEntry> drained;
    // Gives the whole budget back, which the next part needs: the oversized entry is accepted
    // because the log is empty.
    EXPECT_EQ(parts.log_rx.try_recv_some(drained, kLogCapacity), queued);

    // What a tool call's arguments hold counts too; heavier than the whole budget, it goes alone.
    nlohmann::json args = {{"files", {{{"content", std::string(5 << 20, 'y')}}}}};
    ASSERT_EQ(parts.handle->log_tx.try_send(SessionEvent(ToolCall{kSessionId, "Write", args, at})), core::TrySend::ok);
    // One entry is queued, far fewer than the slots, so this refusal comes from the weight alone.
    // A short line does not get in beside the oversized entry.
    EXPECT_EQ(parts.handle->log_tx.try_send(stdout_event(1)), core::TrySend::full);
    ASSERT_TRUE(parts.log_rx.try_recv());
    // Taking the heavy entry returns its full weight, and the channel works as before.
    EXPECT_EQ(parts.handle->log_tx.try_send(stdout_event(2)), core::TrySend::ok);
}

TEST_F(FanOut, AFreshHandleHasTheChannelCapacitiesOfTheDesign) {
    auto parts = make();
    for (size_t n = 0; n < kStdinCapacity; ++n) ASSERT_EQ(parts.handle->stdin_tx.try_send("x"), core::TrySend::ok);
    EXPECT_EQ(parts.handle->stdin_tx.try_send("x"), core::TrySend::full);

    auto sub = parts.handle->events_tx->subscribe();
    // The loop includes its upper bound, so it sends one event more than the channel keeps. The
    // oldest is lost to this subscriber, which is why missed is 1.
    for (int n = 0; n <= static_cast<int>(kBroadcastCapacity); ++n) parts.handle->events_tx->send(stdout_event(n));
    auto first = core::block_on(rt, sub.recv());
    // A subscriber that fell behind gets an error that counts the loss before it gets any item.
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().lagged());
    EXPECT_EQ(first.error().missed, 1u);

    EXPECT_FALSE(parts.handle->cancel.is_cancelled());
    EXPECT_EQ(parts.handle->session, session);
}

// The envelope the pages got for an event before output went in blocks: its value form in a native envelope,
// written by the envelope's own writer.
std::string envelope_of(const SessionEvent& e, uint64_t timestamp) {
    auto env = shell::BridgeEnvelope::native(kRuntimeSessionTopic, e.type_name(), to_value(e));
    // Replaces the time with the one given to add_to_pages, so that the two texts can be compared
    // byte for byte.
    env.timestamp = timestamp;
    return core::json::compact(env.to_json());
}

// Every line of a block is the envelope its own Stdout or Stderr event made, byte for byte, whatever the line
// holds once the splitter has made it a line.
TEST(PageEnvelopes, EachLineOfABlockIsTheEnvelopeOfItsEvent) {
    const std::string long_line(100'000, 'x');
    // The NUL is added as a char, because a std::string made from a literal stops at the first
    // NUL. The rows cover what JSON must escape, broken and multi-byte UTF-8, and unusual line
    // ends.
    const struct {
        const char* name;
        std::string bytes;  // as the tool wrote them, line end included
    } cases[] = {
        {"plain", "compiling unit 7\n"},
        {"quotes", "say \"hi\" and 'bye'\n"},
        {"backslashes", "C:\\path\\to\\file \\n \\\\\n"},
        {"control characters", std::string("tab\tbell\x07nul") + '\0' + "esc\x1b[0m del\x7f\b\f\x1f\n"},
        {"invalid UTF-8", "bad \xff\xfe byte, cut \xc3\n"},
        {"characters", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 </script>\n"},
        {"empty line", "\n"},
        {"long line", long_line + "\n"},
        {"carriage return inside", "a\rb\n"},
        {"carriage return before the line end", "dos line\r\n"},
        {"a lone carriage return", "\r\n"},
    };
    // The session id goes into the envelope too, so it also holds characters that need escaping.
    const std::string odd_id = "id \"with\" \\ quotes";
    for (const auto& c : cases) {
        for (const bool is_stderr : {false, true}) {
            LineSplitter splitter;
            OutputLines block{odd_id, is_stderr, "2026-03-01T10:00:00.123+00:00", ""};
            std::vector<SessionEvent> events;
            // The bytes are fed twice so that a block has two lines, which covers the step from
            // one line to the next. Block and events are both built from the splitter's lines, so
            // a difference below comes from the envelopes and not from the splitting.
            for (const auto& line : splitter.feed(c.bytes + c.bytes)) {
                block.lines += line + "\n";
                if (is_stderr) events.push_back(Stderr{block.session_id, line, block.at});
                else events.push_back(Stdout{block.session_id, line, block.at});
            }
            // Two copies give two lines in every row: an empty line counts as one, and a carriage
            // return inside a line does not split it.
            ASSERT_EQ(events.size(), 2u) << c.name;
            shell::BridgeBatch batch;
            add_to_pages(batch, {LogEntry(block)}, 1'767'225'600'123);
            ASSERT_EQ(batch.size(), events.size()) << c.name;
            // size() counts envelopes and parts() counts pieces: the two lines stay together as
            // one part.
            ASSERT_EQ(batch.parts(), 1u) << c.name;
            EXPECT_EQ(batch.part(0).topic, kRuntimeSessionTopic);
            const auto envelopes = batch.envelopes();
            for (size_t i = 0; i < events.size(); ++i)
                EXPECT_EQ(envelopes.at(i), envelope_of(events[i], 1'767'225'600'123)) << c.name << " " << is_stderr;
        }
    }
}

// A block's events stay where they were read among its lines; an empty block has no envelope.
TEST(PageEnvelopes, EventsKeepTheirPlaceAmongTheLines) {
    const std::vector<LogEntry> output = {
        OutputLines{kSessionId, false, "t1", "a\nb?\n"},
        SessionEvent(WaitingForInput{kSessionId, "b?", "t1"}),
        OutputLines{kSessionId, false, "t1", ""},
        OutputLines{kSessionId, true, "t2", "c\n"},
        SessionEvent(Completed{kSessionId, 0, "t3"}),
    };
    const std::vector<SessionEvent> one_by_one = {
        Stdout{kSessionId, "a", "t1"}, Stdout{kSessionId, "b?", "t1"}, WaitingForInput{kSessionId, "b?", "t1"},
        Stderr{kSessionId, "c", "t2"}, Completed{kSessionId, 0, "t3"}};
    shell::BridgeBatch batch;
    add_to_pages(batch, output, 42);
    // Five envelopes from five entries, but not one each: two lines, the question, nothing for the
    // empty block, one line and the end event.
    ASSERT_EQ(batch.size(), one_by_one.size());
    const auto envelopes = batch.envelopes();
    for (size_t i = 0; i < one_by_one.size(); ++i) EXPECT_EQ(envelopes.at(i), envelope_of(one_by_one[i], 42)) << i;
}

// Takes every block it is handed as it stands, and counts the events it is handed one by one.
class BlockSink : public SessionEventSink {
public:
    boost::asio::awaitable<void> handle(const SessionEvent&) override {
        ++events;
        co_return;
    }
    boost::asio::awaitable<void> handle_output(const std::vector<LogEntry>& entries) override {
        // The lock covers the hand-over. The test reads blocks without it, which is fine once
        // emit_output has returned.
        std::lock_guard lock(mu);
        blocks.push_back(entries);
        co_return;
    }
    std::mutex mu;
    std::vector<std::vector<LogEntry>> blocks;
    std::atomic<int> events{0};
};

// Counts the hand-overs to the desktop.
class BatchCountingApp : public test_support::RecordingApp {
public:
    core::Result<void> emit_bridge(const shell::BridgeBatch& batch) override {
        // Counts calls, not envelopes, to tell one hand-over of a whole batch from one per line.
        ++batches;
        // Names the AppHandle version, passing by any override in RecordingApp. The envelopes
        // still arrive one by one in emitted(), which the test relies on.
        return shell::AppHandle::emit_bridge(batch);
    }
    std::atomic<int> batches{0};
};

TEST(OutputFanOut, EveryObserverGetsTheBlockAndOnlyASubscriberEachLinesEvent) {
    core::Runtime rt{2};
    auto app = std::make_shared<BatchCountingApp>();
    auto sink = std::make_shared<BlockSink>();
    auto parts = make_session_handle(std::make_shared<SessionCell>(), app, sink);
    // With this subscriber present, the broadcast step has to build an event for each line,
    // although log and sink get the block as it is.
    auto sub = parts.handle->events_tx->subscribe();
    const std::vector<LogEntry> output = {
        OutputLines{kSessionId, false, "t1", "one\ntwo?\n"},
        SessionEvent(WaitingForInput{kSessionId, "two?", "t1"}),
        OutputLines{kSessionId, true, "t1", "three\n"},
    };
    core::block_on(rt, parts.handle->emit_output(output));

    // The log: the entries as they are.
    for (const auto& entry : output) {
        auto got = parts.log_rx.try_recv();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, entry);
    }
    // The pages: one hand-over, an envelope per line and per event, in order.
    EXPECT_EQ(app->batches.load(), 1);
    // Two lines, the event and one more line make four envelopes, although the app was called
    // once.
    ASSERT_EQ(app->emitted().size(), 4u);
    const std::vector<std::string> actions = {"stdout", "stdout", "waiting_for_input", "stderr"};
    for (size_t i = 0; i < actions.size(); ++i) EXPECT_EQ(app->emitted()[i].payload.at("action"), actions[i]);
    EXPECT_EQ(app->emitted()[1].payload.at("payload"), to_value(Stdout{kSessionId, "two?", "t1"}));
    // The sink: the block itself, no event of its own per line.
    ASSERT_EQ(sink->blocks.size(), 1u);
    EXPECT_EQ(sink->blocks[0], output);
    // The WaitingForInput event is part of the block handed over, so it must not arrive through
    // handle() as well.
    EXPECT_EQ(sink->events.load(), 0);
    // The subscriber asked for events: each line's, and the event among them.
    const std::vector<SessionEvent> expected = {Stdout{kSessionId, "one", "t1"}, Stdout{kSessionId, "two?", "t1"},
                                                WaitingForInput{kSessionId, "two?", "t1"},
                                                Stderr{kSessionId, "three", "t1"}};
    for (const auto& e : expected) {
        // A start value that equals none of the expected events, so an item that was not filled in
        // would fail the comparison.
        SessionEvent got = Stopped{};
        core::block_on(rt, next_broadcast(&sub, &got));
        EXPECT_EQ(got, e);
    }
}

}  // namespace
}  // namespace velmora::model
