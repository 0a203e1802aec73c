/*
 * Drives an external thread monitor against an in-memory adapter and records the events it sends
 * out. The tests change the fake's threads or errors, run discovery or a poll, and then compare
 * the events, returned errors and log lines. Most steps are run by hand through block_on, so each
 * poll sees a known state; the last test instead runs the real watch loop and waits on channels.
 * Both fakes guard their containers with a mutex because the runtime has several threads.
 */
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "adapters/external_monitor.hpp"
#include "core/async.hpp"
#include "core/async_runtime.hpp"
#include "support/log_capture.hpp"

namespace velmora::adapters {
namespace {

using namespace std::chrono_literals;
using model::SessionEvent;
using model::ThreadItem;

// An adapter whose threads the test sets; reading goes through the interface's default delta.
class FakeThreads final : public RuntimeAdapter, public ThreadStore {
public:
    std::string_view kind() const override { return "fake"; }
    std::string_view display_name() const override { return "Fake"; }
    std::vector<std::string> capabilities() const override { return {}; }
    boost::asio::awaitable<AdapterDetection> detect() const override {
        co_return AdapterDetection::unavailable("fake");
    }
    core::Result<CommandSpec> build_command(const SessionContext&) const override { return core::fail("fake"); }
    bool feeds_prompt_via_stdin() const override { return true; }
    // The adapter is its own thread store, so what a test adds here is what the monitor lists and
    // reads.
    const ThreadStore* thread_store() const override { return this; }

    boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> list_threads(
        std::optional<std::string>) const override {
        // Nothing is awaited while the lock is held. A std::mutex must be unlocked by the thread
        // that locked it, and a coroutine may resume on another one.
        std::lock_guard lock(mu);
        if (list_error) co_return core::fail(*list_error);
        std::vector<model::ThreadInfo> out;
        for (const auto& [id, _] : items) out.push_back(model::ThreadInfo{id, {}, {}, {}, {}, false, "fake", "", {}});
        co_return out;
    }
    boost::asio::awaitable<core::Result<std::vector<ThreadItem>>> read_thread(
        std::string id, std::optional<std::string> cwd) const override {
        std::lock_guard lock(mu);
        // Recorded before the error check, so a failing read also leaves its directory here for
        // the test to look at.
        last_cwd = cwd;
        if (read_error) co_return core::fail(*read_error);
        // Indexing creates an empty entry for an unknown id, so such a read succeeds with no
        // items, and the id is listed from then on.
        co_return items[id];
    }

    void add(const std::string& id, ThreadItem item) {
        std::lock_guard lock(mu);
        items[id].push_back(std::move(item));
    }

    // The containers are mutable because the interface's read methods are const.
    mutable std::mutex mu;
    mutable std::map<std::string, std::vector<ThreadItem>> items;
    mutable std::optional<std::string> last_cwd;
    // Tests assign these without taking the lock, so set them only while no monitor coroutine is
    // running. An empty optional means the call succeeds.
    std::optional<std::string> list_error, read_error;
};

// The role picks the content type: "user" gives input text, and any other role gives output text.
ThreadItem message(std::string role, std::string text) {
    using P = model::ContentPart;
    return ThreadItem{ThreadItem::Message{role, {P{role == "user" ? P::Type::InputText : P::Type::OutputText, text}}, {}}};
}

// Keeps every event and tells a waiting test about each.
class RecordingSink final : public model::SessionEventSink {
public:
    RecordingSink() {
        auto [tx, rx] = core::make_unbounded_channel<std::string>();
        tx_ = std::move(tx);
        rx_.emplace(std::move(rx));
    }
    boost::asio::awaitable<void> handle(const SessionEvent& e) override {
        {
            // The event is stored before its type is sent, so once next() has returned a type,
            // take() can already find that event. The inner block releases the lock before the
            // send.
            std::lock_guard lock(mu_);
            events_.push_back(e);
        }
        (void)tx_->try_send(std::string(e.type_name()));
        co_return;
    }
    // Hands over the events since the last call and leaves the list empty. The queue of type names
    // is separate and is not drained, so next() after take() can still return names of events
    // already taken.
    std::vector<SessionEvent> take() {
        std::lock_guard lock(mu_);
        return std::exchange(events_, {});
    }
    // The next event's type, or nullopt when none came within the hang guard.
    std::optional<std::string> next(core::Runtime& rt) {
        auto got = core::block_on(rt, core::with_timeout(rx_->recv(), 30s));
        // The outer value is missing on a timeout, the inner one when the channel has closed; both
        // become nullopt.
        if (!got || !*got) return std::nullopt;
        return **got;
    }

private:
    std::mutex mu_;
    std::vector<SessionEvent> events_;
    std::optional<core::Sender<std::string>> tx_;
    std::optional<core::Receiver<std::string>> rx_;
};

TEST(ExternalMonitor, NewMonitorIsIdleAndKeysAreExternalSessionIds) {
    ThreadKey key{"gemini", "abc"};
    EXPECT_EQ(key.session_id(), "ext:gemini:abc");
    EXPECT_EQ(key.session_id(), SessionEvent::external_thread_key("gemini", "abc"));

    core::Runtime rt{2};
    test_support::LogCapture logs;
    auto monitor = ExternalMonitor::create({});
    // With no adapter added, a poll and a discovery both return errors instead of crashing or
    // silently finding nothing.
    auto tick = core::block_on(rt, monitor->tick_one(key));
    ASSERT_FALSE(tick);
    EXPECT_EQ(tick.error().full(), "adapter is not watched");
    auto found = core::block_on(rt, monitor->run_discovery("gemini", std::nullopt));
    ASSERT_FALSE(found);
    EXPECT_EQ(logs.starting_with("runtime::external_monitor: discovery failed").size(), 1u);
    monitor.reset();  // no watcher, no token: nothing to cancel
}

// Follows one thread through three states. Status is derived from the last items: a user message
// means Thinking, a call without output means Executing, and an assistant message after the output
// means Waiting. Each poll that sees a change sends the delta first, then the status change, then
// any request for attention.
TEST(ExternalMonitor, PollsReportDeltasStatusChangesAndAttention) {
    core::Runtime rt{2};
    auto sink = std::make_shared<RecordingSink>();
    auto fake = std::make_shared<FakeThreads>();
    fake->add("t1", message("user", "fix the build"));
    auto monitor = ExternalMonitor::create({sink});
    core::block_on(rt, monitor->add_adapter(fake));

    auto found = core::block_on(rt, monitor->run_discovery("fake", "/ws"));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, 1u);
    EXPECT_EQ(*core::block_on(rt, monitor->run_discovery("fake", "/ws")), 0u) << "a known thread is not new";

    ThreadKey key{"fake", "t1"};
    // Taking the events after each poll empties the sink, so the indexes below start at 0 for
    // every poll.
    auto tick = [&] {
        auto r = core::block_on(rt, monitor->tick_one(key));
        EXPECT_TRUE(r) << (r ? "" : r.error().full());
        return sink->take();
    };

    // The first poll shows the thread; its status is only learnt.
    auto first = tick();
    ASSERT_EQ(first.size(), 1u);
    const auto& d = std::get<model::ExternalThreadDelta>(first[0].kinds());
    EXPECT_EQ(d.session_id, "ext:fake:t1");
    EXPECT_EQ(d.runtime_kind, "fake");
    EXPECT_EQ(d.thread_id, "t1");
    EXPECT_EQ(d.workspace, "/ws");
    EXPECT_TRUE(d.reset);
    ASSERT_EQ(d.items.size(), 1u);
    EXPECT_EQ(fake->last_cwd, "/ws") << "the thread is read in the workspace it was found in";

    EXPECT_TRUE(tick().empty()) << "nothing changed";

    fake->add("t1", ThreadItem{ThreadItem::FunctionCall{"Bash", {{"command", "make"}}, "c1", {}}});
    auto running = tick();
    ASSERT_EQ(running.size(), 2u);
    // The delta carries the whole thread again, the old message and the new call, not just the
    // added item.
    EXPECT_EQ(std::get<model::ExternalThreadDelta>(running[0].kinds()).items.size(), 2u);
    const auto& s = std::get<model::ExternalThreadStatus>(running[1].kinds());
    EXPECT_EQ(s.session_id, "ext:fake:t1");
    EXPECT_EQ(s.prev, model::ThreadStatus::Thinking);
    EXPECT_EQ(s.curr, model::ThreadStatus::Executing);

    // The output carries the call's id c1, which closes that call; without it the thread would
    // still have a call in progress.
    fake->add("t1", ThreadItem{ThreadItem::FunctionCallOutput{"c1", "ok", {}}});
    fake->add("t1", message("assistant", "fixed"));
    auto done = tick();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(std::get<model::ExternalThreadStatus>(done[1].kinds()).curr, model::ThreadStatus::Waiting);
    const auto& a = std::get<model::ExternalThreadAttention>(done[2].kinds());
    EXPECT_EQ(a.session_id, "ext:fake:t1");
    EXPECT_EQ(a.reason, "waiting_for_user");
}

TEST(ExternalMonitor, FailuresAreLoggedAtDebugWithTheirFields) {
    core::Runtime rt{2};
    test_support::LogCapture logs;
    auto fake = std::make_shared<FakeThreads>();
    fake->add("t1", message("user", "hi"));
    auto monitor = ExternalMonitor::create({});
    core::block_on(rt, monitor->add_adapter(fake));
    // Discovery has to succeed before the errors are set, so that the poll below fails in the read
    // and not earlier. It also must log no failure, or the later count of 1 would be wrong.
    ASSERT_TRUE(core::block_on(rt, monitor->run_discovery("fake", std::nullopt)));

    fake->read_error = "disk gone";
    ThreadKey key{"fake", "t1"};
    auto tick = core::block_on(rt, monitor->tick_one(key));
    ASSERT_FALSE(tick);
    EXPECT_EQ(tick.error().full(), "disk gone");
    auto polls = logs.starting_with("runtime::external_monitor: poll failed");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].level, spdlog::level::debug);
    EXPECT_NE(polls[0].text.find("adapter=fake"), std::string::npos) << polls[0].text;
    EXPECT_NE(polls[0].text.find("thread_id=t1"), std::string::npos) << polls[0].text;
    // A value with a space is quoted in the log line, while the single word boom further down is
    // not.
    EXPECT_NE(polls[0].text.find("error=\"disk gone\""), std::string::npos) << polls[0].text;

    fake->list_error = "boom";
    ASSERT_FALSE(core::block_on(rt, monitor->run_discovery("fake", std::nullopt)));
    auto found = logs.starting_with("runtime::external_monitor: discovery failed");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, spdlog::level::debug);
    EXPECT_NE(found[0].text.find("adapter=fake"), std::string::npos) << found[0].text;
    EXPECT_NE(found[0].text.find("error=boom"), std::string::npos) << found[0].text;
}

// Takes the monitor as a weak pointer, so the running watcher does not keep it alive; a shared
// pointer here would stop the release from ever ending the watch. All parameters are held by value
// because the coroutine is spawned detached. The final send happens only after watch has returned.
boost::asio::awaitable<void> watch_then_tell(std::weak_ptr<ExternalMonitor> monitor, core::CancellationToken token,
                                             core::Sender<int> done) {
    WatchOptions opts;
    opts.poll_every = 20ms;
    opts.discovery_every = 50ms;
    co_await ExternalMonitor::watch(std::move(monitor), std::move(token), std::move(opts));
    co_await done.send(1);
}

TEST(ExternalMonitor, WatcherPollsAndStopsWhenTheMonitorIsReleased) {
    core::Runtime rt{2};
    auto sink = std::make_shared<RecordingSink>();
    auto fake = std::make_shared<FakeThreads>();
    fake->add("t1", message("user", "hi"));
    auto monitor = ExternalMonitor::create({sink});
    core::block_on(rt, monitor->add_adapter(fake));

    core::CancellationToken token;
    auto [done_tx, done_rx] = core::make_unbounded_channel<int>();
    core::spawn_detached(rt.executor(), watch_then_tell(monitor, token, std::move(done_tx)), "watch");
    EXPECT_EQ(sink->next(rt), "external_thread_delta") << "the watcher found and polled the thread";
    fake->add("t1", message("assistant", "hello"));
    // Nothing is sent while the thread stays the same, so the next name belongs to the poll that
    // saw "hello". Its delta precedes any status event, which simply stays unread.
    EXPECT_EQ(sink->next(rt), "external_thread_delta") << "and polls it again";

    // Drops the test's only shared pointer to the monitor. The token passed to the watcher is a
    // copy sharing its state with the local one, so the cancellation can be awaited here.
    monitor.reset();
    EXPECT_TRUE(core::block_on(rt, core::with_timeout(token.cancelled(), 30s))) << "release cancels the token";
    auto ended = core::block_on(rt, core::with_timeout(done_rx.recv(), 30s));
    // Both levels are checked: the first rules out a timeout, the second a channel that closed
    // without the value sent after the watch.
    ASSERT_TRUE(ended && *ended) << "the watcher ended";
}

}  // namespace
}  // namespace velmora::adapters
