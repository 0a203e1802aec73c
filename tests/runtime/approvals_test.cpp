// The approvals part on its own: a host that is only a table of live sessions, no manager.
#include "runtime/approvals.hpp"

#include <atomic>
#include <functional>
#include <chrono>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "adapters/profile.hpp"
#include "core/ids.hpp"
#include "runtime/fake_clock.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using model::SessionEvent;

// Live sessions with real handles and the shell adapter; judged sessions by a set of modes.
class TableHost final : public ApprovalHost {
public:
    // Holds the receiving ends too, so that a test can read what was written to the session's
    // input and what it broadcast.
    struct Live {
        model::SessionHandleParts parts;
        core::BroadcastReceiver<SessionEvent> events;
    };

    // Without a mode the session gets no entry in modes_, and that absence is what makes it
    // unjudged.
    std::string add(std::optional<SessionModeInfo> mode = std::nullopt) {
        const auto id = core::uuid_v4();
        model::Session rec;
        rec.id = id;
        rec.runtime_kind = "shell";
        auto parts = model::make_session_handle(std::make_shared<model::SessionCell>(rec), nullptr, nullptr);
        // Subscribing comes before the session is handed out, since a broadcast receiver sees only
        // what is sent after it subscribes. It also has to come before parts is moved into the
        // map.
        auto events = parts.handle->events_tx->subscribe();
        std::lock_guard l(mu_);
        live_.emplace(id, Live{std::move(parts), std::move(events)});
        if (mode) modes_[id] = *mode;
        return id;
    }
    // The reference outlives the lock. That holds because a std::map does not move its elements on
    // insertion and this host never erases one.
    Live& live(const std::string& id) {
        std::lock_guard l(mu_);
        return live_.at(id);
    }

    // Null is the host's way of saying that a session is not running, which the test of an ended
    // session relies on.
    model::SessionHandlePtr live_handle(const std::string& id) const override {
        std::lock_guard l(mu_);
        auto it = live_.find(id);
        return it == live_.end() ? nullptr : it->second.parts.handle;
    }
    asio::awaitable<core::Result<adapters::AdapterPtr>> session_adapter(model::SessionHandlePtr) const override {
        for (auto& a : adapters::make_builtin_adapters())
            if (a->kind() == "shell") co_return a;
        co_return core::fail("no shell adapter");
    }
    std::optional<SessionModeInfo> judged_mode(const std::string& id) const override {
        std::lock_guard l(mu_);
        auto it = modes_.find(id);
        if (it == modes_.end()) return std::nullopt;
        return it->second;
    }
    asio::awaitable<core::Result<void>> claim_session(std::string id, std::string reason) override {
        // The lock is held in a coroutine, which works because the body has no suspension point
        // before it returns.
        std::lock_guard l(mu_);
        claims.emplace_back(id + ":" + reason);
        co_return core::Result<void>{};
    }

    std::vector<std::string> claims;

private:
    // Guards both maps and the claims; mutable so that the const lookups can take it as well.
    mutable std::mutex mu_;
    std::map<std::string, Live> live_;
    std::map<std::string, SessionModeInfo> modes_;
};

// Knows no run mode: every judge run ends at the fetch, which it counts.
class NoModes final : public JudgeServices {
public:
    // Atomic because judge runs raise it on the runtime while the test body polls it.
    std::atomic<int> fetched{0};
    asio::awaitable<core::Result<std::optional<JudgeMode>>> fetch_run_mode(std::string) override {
        ++fetched;
        // This is a success holding an empty optional, so the run ends for want of a mode and not
        // because of an error.
        co_return std::optional<JudgeMode>{};
    }
    asio::awaitable<core::Result<void>> log_project_memory_entry(std::string, std::string, std::string,
                                                                 std::string) override {
        co_return core::Result<void>{};
    }
};

class ApprovalsPart : public ::testing::Test {
protected:
    // The order of the members matters: part is built from all those above it, so it comes last
    // and is destroyed first. It holds the host only weakly, and the fixture's own pointer keeps
    // that alive.
    core::Runtime rt{2};
    FakeClock clock;
    std::shared_ptr<TableHost> host = std::make_shared<TableHost>();
    std::shared_ptr<NoModes> judge = std::make_shared<NoModes>();
    std::shared_ptr<Approvals> part = std::make_shared<Approvals>(
        rt.executor(), std::weak_ptr<ApprovalHost>(host), ApprovalOptions{.clock = clock.fn(), .judge = judge});

    template <class A>
    auto run(A&& awaitable) {
        // Blocks the test body until the coroutine has finished, so the checks after a call see
        // its effects.
        return core::block_on(rt, std::forward<A>(awaitable));
    }
    PendingApproval request(const std::string& session, bool elicitation = false) {
        // The creation time comes from the fake clock, so a request ages only when a test moves
        // that clock.
        return {.session_id = session,
                .kind = elicitation ? "elicitation" : "tool_permission",
                .created_at = clock.now(),
                .is_elicitation = elicitation,
                .prompt = "May I?"};
    }
    // What the session's standard input got, and what its broadcast said, so far.
    std::string input_of(const std::string& id) {
        // Drains what is queued without waiting, so a second call returns only input that arrived
        // since the first.
        std::string got;
        while (auto b = host->live(id).parts.stdin_rx.try_recv()) got += *b;
        return got;
    }
    std::string resolved_on(const std::string& id) {
        // Takes one event off the receiver per call. An event of another type comes back by its
        // type name, which makes a failed comparison readable.
        auto ev = run(host->live(id).events.recv());
        if (!ev) return "<none>";
        if (auto* a = std::get_if<model::ApprovalResolved>(&ev->kinds())) return "approval:" + a->chosen_option_id;
        if (auto* e = std::get_if<model::ElicitationResolved>(&ev->kinds())) return "elicitation:" + e->value;
        return std::string(ev->type_name());
    }
};

TEST_F(ApprovalsPart, AnAnswerReachesTheAskingSessionOnceAndOnlyWhileItLives) {
    struct Case {
        std::string name;
        bool elicitation;
        std::string answer, input, resolved;
    } cases[] = {
        {"approval", false, "approve", "approve\n", "approval:approve"},
        {"elicitation", true, "blue", "blue\n", "elicitation:blue"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sid = host->add();
        const auto rid = core::uuid_v4();
        // Each case uses a new session and request id, so input and events left from one cannot
        // reach the next.
        part->register_approval(rid, request(sid, c.elicitation));
        auto answered = c.elicitation ? run(part->resolve_elicitation(sid, rid, c.answer))
                                      : run(part->resolve_approval(sid, rid, c.answer));
        ASSERT_TRUE(answered) << answered.error().full();
        EXPECT_EQ(input_of(sid), c.input);
        EXPECT_EQ(resolved_on(sid), c.resolved);
        EXPECT_FALSE(part->pending_approval(rid));
        // The first answer removed the request, so a repeat fails as not found. For the
        // elicitation this asks through resolve_approval, which must not find the id either.
        auto again = run(part->resolve_approval(sid, rid, c.answer));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().full(), fmt::format("approval request_id {} not found or already resolved", rid));
    }
    // A session the host does not know (it has ended): the answer fails and the request is gone.
    const auto ended = core::uuid_v4();
    const auto rid = core::uuid_v4();
    // The id was never added to the host. The error below says "is not running" rather than "not
    // found", which shows that the registration itself was accepted and the session is looked up
    // on answering.
    part->register_approval(rid, request(ended));
    auto late = run(part->resolve_approval(ended, rid, "approve"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().full(), fmt::format("session {} is not running", ended));
    EXPECT_FALSE(part->pending_approval(rid));
}

TEST_F(ApprovalsPart, TheJudgeTakesOnlyJudgedSessionsAndTheReaperDeniesWhatIsLeft) {
    test_support::LogCapture quiet;
    const auto judged = host->add(SessionModeInfo{.mode_id = "mode-1", .workspace_path = "/w"});
    const auto plain = host->add();
    const auto a = core::uuid_v4(), b = core::uuid_v4(), question = core::uuid_v4();
    part->register_approval(a, request(judged));
    part->register_approval(question, request(judged, true));  // elicitations are never judged
    part->register_approval(b, request(plain));

    // The call returns without promising that the judge runs are over, hence the polling that
    // follows. The fetch is counted before its run ends, so the cleared dispatch mark needs a wait
    // of its own.
    run(part->judge_pending_approvals());
    ASSERT_TRUE(test_support::eventually([&] { return judge->fetched.load() == 1; }));
    // The run found no mode: the request is free for a later pass, the others were never taken.
    ASSERT_TRUE(test_support::eventually([&] {
        auto p = part->pending_approval(a);
        return p && !p->judge_dispatched_at;
    }));
    EXPECT_FALSE(part->pending_approval(b)->judge_dispatched_at);
    EXPECT_FALSE(part->pending_approval(question)->judge_dispatched_at);
    // Three requests were pending and one fetch was made, so neither the question nor the plain
    // session's request reached the judge.
    EXPECT_EQ(judge->fetched.load(), 1);

    // The limit includes its end: at an age of 299 seconds all three requests stay, and at 300 all
    // three are reaped.
    clock.seconds = 299;
    run(part->reap_expired_approvals(clock.now(), kApprovalMaxAge));
    EXPECT_TRUE(part->pending_approval(a) && part->pending_approval(b) && part->pending_approval(question));
    clock.seconds = 300;
    run(part->reap_expired_approvals(clock.now(), kApprovalMaxAge));
    for (auto& id : {a, b, question}) EXPECT_FALSE(part->pending_approval(id)) << id;
    EXPECT_EQ(input_of(plain), "deny\n");
    EXPECT_EQ(resolved_on(plain), "approval:deny");
    // The judged session's approval is denied, its question answered with nothing.
    const auto in = input_of(judged);
    // The denial writes "deny\n" and the empty answer writes "\n". The two requests may be reaped
    // in either order, so both joinings are accepted.
    EXPECT_TRUE(in == "deny\n\n" || in == "\ndeny\n") << in;
}

}  // namespace
}  // namespace velmora::runtime
