/*
 * Drives the manager's approval registry against real shell sessions and checks where an answer
 * ends up: on the script's stdin, at a responder, or on the session's broadcast. The fixture's
 * fake clock dates each request and decides when it has expired, so tests move time by setting its
 * seconds and then run the reaper by hand, except for the last test, which lets the timer do it. A
 * test that checks published events subscribes before it answers, then collects the events from
 * that receiver. Tests that leave sessions sleeping shut the manager down and wait for those
 * sessions before they return.
 */
#include <algorithm>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "runtime/manager.hpp"
#include "runtime/manager_fixture.hpp"
#include "support/log_capture.hpp"

namespace velmora::runtime {
namespace {

using namespace std::chrono_literals;
using model::SessionEvent;

// Stands in for a tool that takes its answer through a callback instead of stdin. It records calls
// in order as plain strings, so one comparison shows both which callback ran and how often. The
// lock lets the test read the list while a call may arrive on another thread.
class FakeResponder : public ApprovalResponder {
public:
    void respond_decision(std::string option_id) override {
        std::lock_guard l(mu_);
        calls_.push_back("decision:" + option_id);
    }
    void respond_denied() override {
        std::lock_guard l(mu_);
        calls_.push_back("denied");
    }
    std::vector<std::string> calls() const {
        std::lock_guard l(mu_);
        return calls_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

// Fills the placeholders of an expected error text, one pair after the other. The search resumes
// behind the inserted text, so a value that contains its own placeholder does not loop. The
// placeholder itself must not be empty, because an empty one matches at every position.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (auto& [from, to] : values)
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return text;
}

class ApprovalsTest : public ManagerTest {
protected:
    FakeClock clock;

    // The one hour default keeps the timed reaper out of the way, so a request expires only when a
    // test calls the reaper itself. Only the timer test passes a short interval.
    std::shared_ptr<RuntimeManager> make_clocked(core::Duration reaper_interval = 1h) {
        return make({.clock = clock.fn(), .reaper_interval = reaper_interval});
    }

    // The age of the request counts from the fake clock's value at this call, not from its
    // registration. A null responder leaves stdin as the way to deliver the answer.
    PendingApproval request(std::string session_id, bool elicitation = false, ApprovalResponderPtr responder = nullptr) {
        return {.session_id = std::move(session_id),
                .kind = elicitation ? "elicitation" : "tool_permission",
                .created_at = clock.now(),
                .is_elicitation = elicitation,
                .responder = std::move(responder),
                .prompt = "May I?"};
    }

    // The events published on a session's broadcast until `n` answers were seen (hang guard only).
    std::vector<SessionEvent> answers(core::BroadcastReceiver<SessionEvent>& rx, size_t n) {
        std::vector<SessionEvent> out;
        // Output and other events on the same broadcast are read and dropped. Reading stops at the
        // n-th answer, so later events stay in the receiver for the next call.
        while (out.size() < n) {
            auto got = run(core::with_timeout(rx.recv(), 20s));
            // Either the wait ran out or the receive itself gave nothing. The partial list is
            // returned, so callers check its size before they index it.
            if (!got || !*got) {
                ADD_FAILURE() << "no answer event";
                break;
            }
            auto t = (**got).type_name();
            if (t == "approval_resolved" || t == "elicitation_resolved") out.push_back(**got);
        }
        return out;
    }
};

// Follows a prompt from the script's output to the line the script reads back. The option ids
// approve and deny are translated into the words the prompt offered: "[yes/no]" with approve
// writes "yes", while the event still carries "approve".
TEST_F(ApprovalsTest, YesNoAnswerReachesAShellScriptAsItsOwnOption) {
    struct Case {
        std::string question;
        std::optional<std::string> answer;  // none: nobody answers and the reaper denies it
        std::string heard;
        std::string chosen;  // in approval_resolved
    };
    std::vector<Case> cases = {
        {"Proceed? (y/n)", "approve", "y", "approve"},
        {"Proceed? (y/n)", "deny", "n", "deny"},
        {"Overwrite? [yes/no]", "approve", "yes", "approve"},
        {"Overwrite? (yes/no)", "deny", "no", "deny"},
        {"Proceed? [Y/n]", "y", "y", "y"},
        {"Proceed? (y/n)", "maybe", "maybe", "maybe"},  // never offered, still written as given
        {"Proceed? (y/n)", std::nullopt, "n", "deny"},
    };
    auto m = make_clocked();
    for (auto& c : cases) {
        SCOPED_TRACE(c.question + " " + c.answer.value_or("(expiry)"));
        auto s = run(m->start_session(shell("echo '" + c.question + "'; read a; echo \"answer=$a\"", ws()), nullptr));
        ASSERT_TRUE(s);
        auto asked = first_logged<model::ApprovalRequested>(s->id);
        ASSERT_EQ(asked.kind, "shell_y_n");
        auto h = m->live_handle(s->id);
        ASSERT_TRUE(h);
        // Subscribed before the answer is given, since the resolved event is looked for on the
        // broadcast and is not in the session's log.
        auto rx = h->events_tx->subscribe();
        if (c.answer) {
            auto r = run(m->resolve_approval(s->id, asked.request_id, *c.answer));
            ASSERT_TRUE(r) << r.error().full();
        } else {
            // Added to the current time rather than set, because the request was dated by the same
            // clock. It is then exactly 300 s old, which is enough to expire.
            clock.seconds += 300;
            run(m->approvals().reap_expired_approvals(clock.now(), kApprovalMaxAge));
        }
        EXPECT_FALSE(m->approvals().pending_approval(asked.request_id));
        auto got = answers(rx, 1);
        ASSERT_EQ(got.size(), 1u);
        auto& resolved = std::get<model::ApprovalResolved>(got[0].kinds());
        EXPECT_EQ(resolved.request_id, asked.request_id);
        EXPECT_EQ(resolved.chosen_option_id, c.chosen);
        auto evs = finished_events(*m, s->id);
        // The script echoes what its read received, so this compares the delivered line itself.
        // Waiting for the finished session also proves that the answer ended the read.
        EXPECT_EQ(lines_of(evs, "stdout"), (std::vector<std::string>{c.question, "answer=" + c.heard}));
        // The answer itself goes to the broadcast only.
        for (auto& e : evs) EXPECT_NE(e.type_name(), "approval_resolved");
    }
}

// Each row breaks one check, or two where the order matters. A malformed id, the wrong kind or the
// wrong owner leaves the request pending for a correct answer, while a session that is no longer
// running uses it up.
TEST_F(ApprovalsTest, ChecksInOrderAndAFailedCheckPutsTheRequestBack) {
    auto m = make_clocked();
    auto live_session = run(m->start_session(shell("sleep 30", ws()), nullptr));
    auto other_session = run(m->start_session(shell("sleep 30", ws()), nullptr));
    auto ended_session = run(m->start_session(shell("true", ws()), nullptr));
    ASSERT_TRUE(live_session && other_session && ended_session);
    // Waits until the session has really ended; otherwise its rows could still find it running and
    // the answer would be accepted.
    finished_events(*m, ended_session->id);
    const std::string live = live_session->id, other = other_session->id, ended = ended_session->id;

    struct Case {
        std::string name;
        std::optional<PendingApproval> record;  // none: the request id is unknown
        bool elicitation_op;
        std::string caller;
        std::string error;  // <R> the request id, <S> the caller
        bool stays;
    };
    std::vector<Case> cases = {
        {"malformed session id", request(live), false, "not-a-uuid", "invalid session_id: must be a UUID", true},
        {"malformed, elicitation", request(live, true), true, "not-a-uuid", "invalid session_id: must be a UUID", true},
        {"unknown approval", std::nullopt, false, live, "approval request_id <R> not found or already resolved", false},
        {"unknown elicitation", std::nullopt, true, live, "elicitation request_id <R> not found or already resolved",
         false},
        {"elicitation answered as approval", request(live, true), false, live,
         "request_id <R> is an elicitation; use resolve_elicitation", true},
        // The kind is checked before the owner.
        {"approval answered as elicitation", request(live), true, other,
         "request_id <R> is an approval; use resolve_approval", true},
        {"another session's approval", request(live), false, other, "request_id <R> does not belong to session <S>",
         true},
        {"another session's elicitation", request(live, true), true, other,
         "request_id <R> does not belong to session <S>", true},
        {"session ended", request(ended), false, ended, "session <S> is not running", false},
        {"elicitation of an ended session", request(ended, true), true, ended, "session <S> is not running", false},
        {"answered", request(live), false, live, "", false},
        {"elicitation answered", request(live, true), true, live, "", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each row, since several rows leave their request pending and must not
        // affect the next one.
        const std::string rid = core::uuid_v4();
        if (c.record) m->approvals().register_approval(rid, *c.record);
        auto r = c.elicitation_op ? run(m->resolve_elicitation(c.caller, rid, "value"))
                                  : run(m->resolve_approval(c.caller, rid, "approve"));
        // Success is mapped to an empty string, so a row with no error text expects the call to
        // succeed.
        EXPECT_EQ(r ? std::string() : r.error().outermost(), replaced(c.error, {{"<R>", rid}, {"<S>", c.caller}}));
        auto after = m->approvals().pending_approval(rid);
        EXPECT_EQ(after.has_value(), c.stays);
        // A request that was put back must be the same one. A new creation time would give it
        // another full 300 s before expiry.
        if (after && c.record) {
            EXPECT_EQ(after->session_id, c.record->session_id);
            EXPECT_EQ(after->created_at, c.record->created_at);
            EXPECT_EQ(after->is_elicitation, c.record->is_elicitation);
        }
    }
    run(m->shutdown_all());
    finished_events(*m, live);
    finished_events(*m, other);
}

// Here all checks pass and only the delivery fails, for want of an adapter or an open stdin.
// Unlike after a failed check, the request is not put back, so a second try would find it unknown.
TEST_F(ApprovalsTest, AnAnswerThatCannotBeDeliveredLeavesTheRequestGone) {
    auto m = make_clocked();
    // A custom runtime deleted while its session runs: the session goes on, its adapter is gone.
    discovery::CustomCliConfig cfg;
    cfg.name = "Waiter";
    cfg.command = "/bin/sh";
    cfg.args = {"-c", "sleep 30"};
    ASSERT_TRUE(run(m->custom_runtimes().save(cfg)));
    CreateSessionArgs a;
    a.runtime_kind = "custom:waiter";
    a.workspace_path = ws();
    a.prompt = "p";
    auto orphan = run(m->start_session(a, nullptr));
    ASSERT_TRUE(orphan);
    // Removed only after the start, which needs the registered runtime to launch the command.
    ASSERT_TRUE(run(m->custom_runtimes().remove("custom:waiter")));

    auto closed_args = shell("sleep 30", ws());
    closed_args.close_stdin_after_prompt = true;
    auto closed = run(m->start_session(closed_args, nullptr));
    ASSERT_TRUE(closed);
    auto h = m->live_handle(closed->id);
    ASSERT_TRUE(h);
    // Stdin is closed some time after the start returns, so the channel is polled. An empty string
    // is used as the probe because it adds no text to the tool's input if it is still accepted.
    eventually([&] { return h->stdin_tx.try_send(std::string()) == core::TrySend::closed; });

    struct Case {
        std::string session;
        bool elicitation;
        std::string error;
    } cases[] = {
        {orphan->id, false, "adapter custom:waiter not registered"},
        {orphan->id, true, "adapter custom:waiter not registered"},
        {closed->id, false, "stdin channel closed for session " + closed->id},
        {closed->id, true, "stdin channel closed for session " + closed->id},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string rid = core::uuid_v4();
        m->approvals().register_approval(rid, request(c.session, c.elicitation));
        auto r = c.elicitation ? run(m->resolve_elicitation(c.session, rid, "v"))
                               : run(m->resolve_approval(c.session, rid, "approve"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().outermost(), c.error);
        EXPECT_FALSE(m->approvals().pending_approval(rid));
    }
    // The failed deliveries must not have ended the session: it is still live although its adapter
    // is gone.
    EXPECT_TRUE(m->live_handle(orphan->id));
    run(m->shutdown_all());
    finished_events(*m, orphan->id);
    finished_events(*m, closed->id);
}

// A responder gets an approval's option id unchanged, but for an elicitation it hears only whether
// a value was given: "some value" becomes approve and an empty one deny. The published event keeps
// the original text.
TEST_F(ApprovalsTest, ResponderHearsTheDecisionAndElicitationsAsApproveOrDeny) {
    auto m = make_clocked();
    auto s = run(m->start_session(shell("sleep 30", ws()), nullptr));
    ASSERT_TRUE(s);
    auto rx = m->live_handle(s->id)->events_tx->subscribe();
    struct Case {
        bool elicitation;
        std::string answer, heard;
    } cases[] = {{false, "approve", "decision:approve"},
                 {false, "allow_always", "decision:allow_always"},
                 {true, "some value", "decision:approve"},
                 {true, "", "decision:deny"}};
    for (auto& c : cases) {
        auto responder = std::make_shared<FakeResponder>();
        const std::string rid = core::uuid_v4();
        m->approvals().register_approval(rid, request(s->id, c.elicitation, responder));
        auto r = c.elicitation ? run(m->resolve_elicitation(s->id, rid, c.answer))
                               : run(m->resolve_approval(s->id, rid, c.answer));
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(responder->calls(), (std::vector<std::string>{c.heard}));
        // The receiver is shared by all rows. Taking exactly one answer per row keeps the first
        // element matched to the row that caused it.
        auto got = answers(rx, 1);
        ASSERT_EQ(got.size(), 1u);
        if (c.elicitation)
            EXPECT_EQ(std::get<model::ElicitationResolved>(got[0].kinds()).value, c.answer);
        else
            EXPECT_EQ(std::get<model::ApprovalResolved>(got[0].kinds()).chosen_option_id, c.answer);
    }
    run(m->shutdown_all());
    finished_events(*m, s->id);
}

// Six threads answer the same request. Whoever takes it out of the registry delivers it, and the
// other five get the same error as for an unknown id.
TEST_F(ApprovalsTest, OnlyOneOfConcurrentAnswersIsDelivered) {
    auto m = make_clocked();
    // The loop echoes every line it reads until "end", so a second delivery would show up as an
    // extra "got=approve".
    auto s = run(m->start_session(
        shell("while read a; do echo \"got=$a\"; [ \"$a\" = end ] && exit 0; done", ws()), nullptr));
    ASSERT_TRUE(s);
    const std::string rid = core::uuid_v4();
    m->approvals().register_approval(rid, request(s->id));
    std::vector<std::future<core::Result<void>>> answers;
    for (int i = 0; i < 6; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return run(m->resolve_approval(s->id, rid, "approve")); }));
    int ok = 0;
    for (auto& f : answers) {
        auto r = f.get();
        if (r)
            ++ok;
        else
            EXPECT_EQ(r.error().outermost(), "approval request_id " + rid + " not found or already resolved");
    }
    EXPECT_EQ(ok, 1);
    auto again = run(m->resolve_approval(s->id, rid, "approve"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().outermost(), "approval request_id " + rid + " not found or already resolved");
    // Sent after all answers have returned, so anything they queued comes before it and is in the
    // output by the time the script exits.
    ASSERT_TRUE(run(m->send_input(s->id, "end")));
    EXPECT_EQ(lines_of(finished_events(*m, s->id), "stdout"), (std::vector<std::string>{"got=approve", "got=end"}));
}

// Covers the age limit from both sides with requests of each sort. Four are dated 0 and one 200,
// so at 299 none has expired, at 300 the first four have, and the last one follows at 500.
TEST_F(ApprovalsTest, ReaperDeniesEveryRequestAtThreeHundredSeconds) {
    test_support::LogCapture log;
    auto m = make_clocked();
    auto s = run(m->start_session(
        shell("echo 'Proceed? (y/n)'; read a; echo \"got=$a\"; read b; echo \"got=$b\"", ws()), nullptr));
    auto ended = run(m->start_session(shell("true", ws()), nullptr));
    ASSERT_TRUE(s && ended);
    finished_events(*m, ended->id);
    const std::string yn = first_logged<model::ApprovalRequested>(s->id).request_id;
    auto rx = m->live_handle(s->id)->events_tx->subscribe();

    const std::string elicitation = core::uuid_v4(), responded = core::uuid_v4(), of_ended = core::uuid_v4(),
                      young = core::uuid_v4();
    auto responder = std::make_shared<FakeResponder>();
    m->approvals().register_approval(elicitation, request(s->id, true));
    m->approvals().register_approval(responded, request(s->id, false, responder));
    m->approvals().register_approval(of_ended, request(ended->id));
    // A wrong answer does not restart the elicitation's clock.
    clock.seconds = 200;
    // The wrong operation for an elicitation fails and puts the request back with its date of 0,
    // so it must still expire at 300 and not at 500.
    ASSERT_FALSE(run(m->resolve_approval(s->id, elicitation, "approve")));
    m->approvals().register_approval(young, request(s->id));

    const std::vector<std::string> all{yn, elicitation, responded, of_ended, young};
    clock.seconds = 299;
    run(m->approvals().reap_expired_approvals(clock.now(), kApprovalMaxAge));
    for (auto& id : all) EXPECT_TRUE(m->approvals().pending_approval(id)) << id;

    clock.seconds = 300;  // exactly 300 s old: denied in this pass
    run(m->approvals().reap_expired_approvals(clock.now(), kApprovalMaxAge));
    for (auto& id : {yn, elicitation, responded, of_ended}) EXPECT_FALSE(m->approvals().pending_approval(id)) << id;
    EXPECT_TRUE(m->approvals().pending_approval(young));
    // Expiry reaches the responder through its denied call, not as a decision with the option
    // "deny".
    EXPECT_EQ(responder->calls(), (std::vector<std::string>{"denied"}));

    // Published for the live session only; the ended session's request goes silently.
    std::vector<std::string> published;
    for (auto& e : answers(rx, 3)) {
        if (auto* a = std::get_if<model::ApprovalResolved>(&e.kinds()))
            published.push_back(a->request_id + "=" + a->chosen_option_id);
        if (auto* x = std::get_if<model::ElicitationResolved>(&e.kinds()))
            published.push_back(x->request_id + "=" + x->value);
    }
    // The order in which one pass handles its requests is not part of the check, so both lists are
    // sorted.
    std::sort(published.begin(), published.end());
    // An expired elicitation is published with an empty value, while approvals carry "deny".
    std::vector<std::string> expected{yn + "=deny", elicitation + "=", responded + "=deny"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(published, expected);

    auto warned = log.starting_with("approval timed out — default-DENY");
    // The ended session's request is counted too: it publishes no event but is still logged.
    ASSERT_EQ(warned.size(), 4u);
    for (auto& id : {yn, elicitation, responded, of_ended})
        EXPECT_EQ(std::count_if(warned.begin(), warned.end(),
                                [&](auto& l) { return l.text.find("request_id=" + id) != std::string::npos; }),
                  1);

    // The y/n prompt heard its own "n" and the elicitation an empty line, in either order.
    auto out = lines_of(finished_events(*m, s->id), "stdout");
    // The prompt plus two reads. The request with a responder adds no line, because its denial
    // went to the responder and not to stdin.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "Proceed? (y/n)");
    std::vector<std::string> heard{out[1], out[2]};
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"got=", "got=n"}));

    // The young request was dated 200, so it reaches 300 s only now.
    clock.seconds = 500;
    run(m->approvals().reap_expired_approvals(clock.now(), kApprovalMaxAge));
    EXPECT_FALSE(m->approvals().pending_approval(young));
}

// Nothing calls the reaper here: real time only drives the 20 ms ticks, while the fake clock makes
// the request old enough. Its session id belongs to no session, so this also shows that expiry
// does not need a live one.
TEST_F(ApprovalsTest, ReaperRunsOnItsOwnTimer) {
    auto m = make_clocked(20ms);
    const std::string rid = core::uuid_v4();
    m->approvals().register_approval(rid, request(core::uuid_v4()));
    clock.seconds = 300;
    EXPECT_TRUE(eventually([&] { return !m->approvals().pending_approval(rid); }));
}

}  // namespace
}  // namespace velmora::runtime
