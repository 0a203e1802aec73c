// The approval judge: its prompt, the reading and routing of its answer, a fake `claude` run, and
// the judge loop over a session's pending approval.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>

#include "core/files.hpp"
#include "runtime/judge.hpp"
#include "runtime/manager_fixture.hpp"
#include "support/files.hpp"

namespace velmora::runtime {
namespace {

using namespace std::chrono_literals;

// The full text is compared, so the order of the lines and the blank lines between them are fixed.
// The policy's two switches, true and false here, show up as the shell and patch lines.
TEST(JudgePrompt, LinesInOrderGuidanceOnlyWhenGiven) {
    JudgeMode m{"Be careful.", {0.85, true, false, "escalate", std::string("Ask when in doubt.")}};
    EXPECT_EQ(judge_prompt(m, "tool:Bash", "Tool: Bash\nInput: {}"),
              "Be careful.\n\n"
              "You are an autonomous approval judge. For every approval request, respond ONLY with a single JSON "
              "object:\n"
              "{\"decision\":\"approve\",\"reason\":\"<one sentence>\",\"confidence\":0.85}\n"
              "or {\"decision\":\"decline\",\"reason\":\"<one sentence>\",\"confidence\":0.85}\n"
              "No other text.\n\n"
              "Approval type: tool:Bash\nAllow shell commands: true\nAllow patch/write: false\n"
              "Policy guidance: Ask when in doubt.\nPrompt:\nTool: Bash\nInput: {}\n\n"
              "Decide whether to approve or decline.");
    m.system_prompt.clear();
    // Guidance that is present but empty counts as none, so its line is left out. An empty system
    // prompt still leaves its two line breaks at the front.
    m.judge_policy.guidance = "";
    const auto p = judge_prompt(m, "k", "x");
    EXPECT_TRUE(p.starts_with("\n\nYou are")) << p;
    EXPECT_EQ(p.find("Policy guidance:"), std::string::npos);
}

// Reading starts at the first opening brace and stops where that object ends, so text on either
// side does no harm. A brace inside a string does not end the object, and unknown fields are
// ignored. There is no second try further on: {brace} ahead of a valid object gives no decision.
// Neither does a missing confidence, a repeated key or a text that is cut off.
TEST(JudgeParse, FindsTheObjectAfterTheFirstBrace) {
    struct Case {
        std::string text;
        std::optional<std::string> reason;  // none: no decision
    };
    const std::vector<Case> cases = {
        {R"({"decision":"approve","reason":"ok","confidence":0.9})", "ok"},
        {"Sure: {\"decision\":\"approve\",\"reason\":\"r1\",\"confidence\":1} done.", "r1"},
        {"{\"decision\":\"decline\",\"reason\":\"r}2\",\"confidence\":1}\n\n", "r}2"},
        {"{\"decision\":\"approve\",\"reason\":\"r3\",\"confidence\":1,\"x\":{\"y\":[1]}} \u00e9\u00e8 \u2014 fin", "r3"},
        {"a {brace} first {\"decision\":\"approve\",\"reason\":\"r\",\"confidence\":1}", std::nullopt},
        {R"({"decision":"approve","reason":"no confidence"})", std::nullopt},
        {R"({"decision":"approve","reason":"twice","reason":"x","confidence":1})", std::nullopt},
        {"", std::nullopt},
        {"no json at all", std::nullopt},
        {R"({"decision":"approve","reason":"cut)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = parse_judge_decision(c.text);
        // Stops at the first mismatch, so c.reason is read below only when it is known to be
        // there.
        ASSERT_EQ(d.has_value(), c.reason.has_value()) << c.text;
        if (d) {
            EXPECT_EQ(d->reason, *c.reason) << c.text;
        }
    }
}

TEST(JudgeParse, LinearOnLongUnclosedText) {
    // Many opening braces and no object: the old way tried every cut and parsed each.
    const std::string text(4 << 20, '{');
    EXPECT_FALSE(parse_judge_decision(text));
}

// The confidence is checked first. At or above 0.85 the trimmed answer decides, and anything but
// an exact approve is a denial. Below it the answer is ignored and the policy's fallback decides,
// so decline at 0.5 with accept gives approve. Only the exact words accept and deny settle it;
// other fallbacks, the empty one and Deny included, escalate with an empty verdict.
TEST(JudgeRouteTable, ThresholdVerdictAndFallback) {
    struct Case {
        std::string decision;
        double confidence;
        std::string on_low;
        bool escalate;
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"approve", 0.85, "escalate", false, "approve"},   // equal to the threshold is enough
        {"  approve \n", 0.9, "", false, "approve"},
        {"Approve", 0.9, "", false, "deny"},
        {"decline", 0.9, "", false, "deny"},
        {"approve", 0.5, "escalate", true, ""},
        {"approve", 0.5, "", true, ""},
        {"approve", 0.5, "deny", false, "deny"},
        {"decline", 0.5, "accept", false, "approve"},
        {"decline", 0.5, "Deny", true, ""},
    };
    for (const auto& c : cases) {
        model::JudgePolicyData p{0.85, false, true, c.on_low, std::nullopt};
        auto r = route_judge_decision({c.decision, "why", c.confidence}, p);
        EXPECT_EQ(r.escalate, c.escalate) << c.decision << " " << c.confidence << " " << c.on_low;
        EXPECT_EQ(r.decision, c.verdict) << c.decision << " " << c.confidence << " " << c.on_low;
        EXPECT_EQ(r.reason, "why");
        // The raw decision keeps the judge's own text, spaces and line break included, while the
        // verdict is one of the fixed words or empty.
        EXPECT_EQ(r.raw_decision, c.decision);
    }
}

class JudgeRun : public ::testing::Test {
protected:
    test_support::TempHome home;
    core::Runtime rt{2};

    // Writes a shell script in place of claude and returns its path for JudgeRunOptions::program,
    // so a test decides what the judge reads, prints and returns.
    std::string fake(std::string_view body) {
        return test_support::write_script(home.path() / "bin" / "claude", body).string();
    }
    core::Result<JudgeRoute> evaluate(JudgeRunOptions opts, std::string prompt = "Tool: Bash") {
        // The threshold of 0.5 lies below the confidences the scripts report, 0.9 and 1, so the
        // verdict follows the script's decision and not the fallback.
        JudgeMode m{"sys", {0.5, false, true, "escalate", std::nullopt}};
        return core::block_on(rt, evaluate_judge_decision(rt.executor(), m, "tool:Bash", std::move(prompt),
                                                          home.path().string(), opts));
    }
};

TEST_F(JudgeRun, ReadsTheDecisionAroundOtherText) {
    JudgeRunOptions o;
    // The script reads all its input before it answers, so the prompt is not written into a closed
    // pipe. It ends with status 3 to show that a readable decision counts even when the program
    // reports failure.
    o.program = fake(R"(cat > /dev/null; echo 'Here: {"decision":"approve","reason":"fine","confidence":0.9} ok'; exit 3)");
    auto r = evaluate(o);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->decision, "approve");
    EXPECT_EQ(r->reason, "fine");
}

TEST_F(JudgeRun, PromptOnStandardInputHooksOff) {
    // A prompt far past the 128 KiB a single argument may hold.
    const std::string big(300 * 1024, 'x');
    const auto seen = home.path() / "seen";
    JudgeRunOptions o;
    // Saves standard input to one file and the arguments, one per line, to another, then declines.
    o.program = fake("cat > '" + seen.string() + "'; printf '%s\\n' \"$@\" > '" + seen.string() +
                     ".args'; echo '{\"decision\":\"decline\",\"reason\":\"no\",\"confidence\":1}'");
    auto r = evaluate(o, big);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->decision, "deny");
    auto in = core::read_file(seen);
    ASSERT_TRUE(in);
    EXPECT_NE(in->find(big), std::string::npos);
    // The blank line after --tools is an empty argument, which printf shows as an empty line. The
    // exact comparison also proves that the prompt is not among the arguments.
    EXPECT_EQ(*core::read_file(seen.string() + ".args"), "-p\n--restricted\n--tools\n\n--strict-mcp-config\n--no-session-persistence\n--settings\n"
              "{\"disableAllHooks\":true}\n");
}

TEST_F(JudgeRun, FailuresAreMessages) {
    JudgeRunOptions silent;
    // Reads its input and ends normally without printing, so the run itself succeeds and only the
    // parsing fails. The message ends with the output it got, which is empty here.
    silent.program = fake("cat > /dev/null");
    auto r = evaluate(silent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "evaluate_judge_decision: could not parse decision from stdout: ");

    JudgeRunOptions missing;
    missing.program = (home.path() / "nowhere" / "claude").string();
    r = evaluate(missing);
    ASSERT_FALSE(r);
    // Only the start is compared, because the rest describes why the program could not be started
    // and may differ between systems.
    EXPECT_TRUE(r.error().full().starts_with("evaluate_judge_decision: claude -p failed: ")) << r.error().full();
}

TEST_F(JudgeRun, PastItsLimitKilledWithItsGroup) {
    const auto pidfile = home.path() / "child.pid";
    JudgeRunOptions o;
    o.time_limit = 300ms;
    // A grandchild that would outlive a kill of the judge alone.
    o.program = fake("sleep 600 & echo $! > '" + pidfile.string() + "'; wait");
    auto r = evaluate(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "evaluate_judge_decision: timed out after 300ms");
    auto pid = core::read_file(pidfile);
    ASSERT_TRUE(pid);
    const pid_t child = std::stoi(*pid);
    // Signal 0 sends nothing and only asks whether the process exists. A killed process still
    // counts as existing until its parent has collected it, so the check is repeated for up to 20
    // s.
    EXPECT_TRUE(test_support::eventually([&] { return ::kill(child, 0) != 0; }, 20s));
}

// The cloud side of the judge loop, scripted.
class FakeJudgeServices final : public JudgeServices {
public:
    // Returned for every mode id. Tests set it before the manager is made, because the judge loop
    // reads it without the lock.
    std::optional<JudgeMode> mode;
    // Guards audits, which the judge loop fills while the test thread polls the count.
    std::mutex mu;
    std::vector<std::string> audits;

    boost::asio::awaitable<core::Result<std::optional<JudgeMode>>> fetch_run_mode(std::string) override {
        co_return mode;
    }
    boost::asio::awaitable<core::Result<void>> log_project_memory_entry(std::string project_id, std::string kind,
                                                                        std::string title,
                                                                        std::string content) override {
        std::lock_guard l(mu);
        // Joined into one string so that a test can compare an entire entry at once.
        audits.push_back(project_id + "|" + kind + "|" + title + "|" + content);
        co_return core::Result<void>{};
    }
    size_t audit_count() {
        std::lock_guard l(mu);
        return audits.size();
    }
};

class JudgeLoop : public ManagerTest {
protected:
    // A manager whose judge loop runs every 100 ms and whose `claude` approves with confidence 0.9.
    std::shared_ptr<RuntimeManager> approving(std::shared_ptr<FakeJudgeServices> services) {
        // The threshold of 0.5 is under the script's 0.9, so its approve stands and nothing is
        // escalated.
        services->mode = JudgeMode{"sys", {0.5, false, true, "escalate", std::nullopt}};
        RuntimeServices rs;
        rs.judge = services;
        rs.judge_interval = 100ms;
        rs.judge_run.program = test_support::write_script(home.path() / "bin" / "claude",
                                                          "cat > /dev/null; echo "
                                                          "'{\"decision\":\"approve\",\"reason\":\"safe\",\"confidence\":0.9}'")
                                   .string();
        return make(rs);
    }
};

TEST_F(JudgeLoop, AnswersThePendingApprovalOfARunModeSession) {
    auto services = std::make_shared<FakeJudgeServices>();
    auto m = approving(services);
    // The shell is started in this directory, so it has to exist first.
    std::filesystem::create_directories(ws());
    // The shell waits for its answer on standard input and prints it.
    auto a = shell("read answer; echo \"got:$answer\"", ws());
    a.mode_id = "mode-1";
    a.project_id = "proj-1";
    auto s = run(m->start_session(a, nullptr));
    ASSERT_TRUE(s) << s.error().full();
    // The approval is registered directly, with no agent asking for it. Its creation time comes
    // from the approvals' own clock, so that its age is measured on one clock.
    PendingApproval p;
    p.session_id = s->id;
    p.kind = "exec";
    p.prompt = "run ls?";
    p.created_at = m->approvals().now();
    m->approvals().register_approval("req-1", p);

    // The audit entry is the sign that the judge is done. The next check relies on the order: the
    // approval has to be settled before the entry is written.
    ASSERT_TRUE(eventually([&] { return services->audit_count() == 1; }));
    EXPECT_FALSE(m->approvals().pending_approval("req-1"));
    const auto audit = services->audits[0];
    // The project id comes from the session's arguments and the title from the request id. The
    // fields of the content are in alphabetical order, and the exact comparison depends on that.
    EXPECT_EQ(audit,
              "proj-1|approval_audit|judge:req-1|{\"confidence\":0.9,\"decision\":\"approve\",\"reason\":\"safe\","
              "\"request_id\":\"req-1\",\"session_id\":\"" + s->id + "\"}");
    run(m->shutdown_all());
}

// A claim belongs to the session it was made on: a task that runs again under the same session id is
// judged, whether the claimed session was stopped or ended by itself.
TEST_F(JudgeLoop, AClaimEndsWithItsSession) {
    auto services = std::make_shared<FakeJudgeServices>();
    auto m = approving(services);
    std::filesystem::create_directories(ws());
    // Both runs in a round, and both rounds, use this one id, so a claim that was left behind
    // would apply to the next session.
    const std::string id = "5b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    auto args = [&] {
        auto a = shell("read answer; echo \"got:$answer\"", ws());
        a.mode_id = "mode-1";
        a.session_id_override = id;
        return a;
    };
    const std::vector<std::string> endings = {"stop", "input"};
    for (size_t i = 0; i < endings.size(); ++i) {
        SCOPED_TRACE(endings[i]);
        auto first = run(m->start_session(args(), nullptr));
        ASSERT_TRUE(first) << first.error().full();
        ASSERT_TRUE(run(m->claim_session(id, "escalate")));
        // Stopping ends the session from outside. Otherwise the line bye satisfies the shell's
        // read, and the shell prints it and exits by itself.
        if (endings[i] == "stop")
            ASSERT_TRUE(run(m->stop_session(id)));
        else
            ASSERT_TRUE(run(m->send_input(id, "bye\n")));
        finished_events(*m, id);
        // No release was called: the end of the session alone has to drop the claim.
        EXPECT_EQ(m->claim_reason(id), std::nullopt);

        auto again = run(m->start_session(args(), nullptr));
        ASSERT_TRUE(again) << again.error().full();
        PendingApproval p;
        p.session_id = id;
        p.kind = "exec";
        p.prompt = "run ls?";
        p.created_at = m->approvals().now();
        const std::string request = "req-" + endings[i];
        m->approvals().register_approval(request, p);
        // The services are shared by both rounds, so the count is 1 after the first and 2 after
        // the second.
        ASSERT_TRUE(eventually([&] { return services->audit_count() == i + 1; }));
        EXPECT_FALSE(m->approvals().pending_approval(request));
        // The test sends this shell nothing, so the judge's answer has to be what lets it finish.
        // Waiting for that frees the id for the next round.
        finished_events(*m, id);
    }
    run(m->shutdown_all());
}

TEST_F(JudgeLoop, NeverJudgesWithoutARunMode) {
    auto services = std::make_shared<FakeJudgeServices>();
    // A mode is on offer, so the judge stays away only because the approval's session is unknown
    // and has no run mode.
    services->mode = JudgeMode{"sys", {}};
    RuntimeServices rs;
    rs.judge = services;
    rs.judge_interval = 50ms;
    rs.judge_run.program = "/nonexistent/claude";
    auto m = make(rs);
    PendingApproval p;
    p.session_id = "no-such-session";
    p.kind = "exec";
    p.created_at = m->approvals().now();
    m->approvals().register_approval("req-2", p);
    // Runs one pass by hand, so that the checks below do not depend on the 50 ms loop having come
    // round already.
    run(m->approvals().judge_pending_approvals());
    ASSERT_TRUE(m->approvals().pending_approval("req-2"));
    // The dispatch time is still empty, which shows that no judge was started for this approval,
    // not merely that none has answered yet.
    EXPECT_FALSE(m->approvals().pending_approval("req-2")->judge_dispatched_at);
}

}  // namespace
}  // namespace velmora::runtime
