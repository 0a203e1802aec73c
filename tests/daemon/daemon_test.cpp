/*
 * Runs the daemon against scripted cloud replies and checks what it asks, starts, records and
 * announces. A test queues replies for a path, makes the daemon, then either calls one step
 * directly, such as registration, a claim or orphan recovery, or starts the whole loop and polls
 * with eventually. In the loop the scan comes first, then registration, recovery of running tasks
 * and the claims. The last tests replace or shorten the loop's periods to pin down its timing.
 */
#include <fstream>

#include <gmock/gmock.h>

#include "daemon/handle.hpp"
#include "daemon_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/tmux_server.hpp"

namespace velmora::daemon::test {
namespace {

using test_support::eventually;
using ::testing::ElementsAre;

constexpr auto kRegister = "/api/daemon/register";
constexpr auto kClaim = "/api/daemon/devices/dev-1/tasks/claim";
constexpr auto kRunning = "/api/daemon/devices/dev-1/running-tasks";

// The interval is five times the poll time but at least 60 s: 12 gives 60, 13 gives 65. Five times
// the largest value, or half of it, does not fit in 64 bits, so both have to end at the same cap
// and not at a small wrapped number.
TEST(RereregInterval, SaturatesInsteadOfWrapping) {
    struct Case {
        uint64_t poll;
        int64_t secs;
    };
    const std::vector<Case> cases = {{0, 60}, {1, 60}, {12, 60}, {13, 65}, {20, 100}, {100, 500}};
    for (const auto& c : cases) EXPECT_EQ(rereg_interval(c.poll).count(), c.secs) << c.poll;
    const auto huge = rereg_interval(std::numeric_limits<uint64_t>::max()).count();
    EXPECT_GT(huge, 500);
    EXPECT_EQ(rereg_interval(std::numeric_limits<uint64_t>::max() / 2).count(), huge);
}

TEST_F(DaemonTest, StartTwiceRunsOnceAndAStopDuringTheScanReachesNoService) {
    rows = {row("Claude Code", "claude", "/usr/bin/claude")};
    auto d = make_daemon();
    InProcessDaemonHandle handle(d);
    // Holds the first run inside its scan, so the second start and the stop meet a run that has
    // contacted no service yet.
    hold_scan = true;
    run(handle.start());
    run(handle.start());
    ASSERT_TRUE(eventually([&] { return scans.load() == 1; }));
    EXPECT_TRUE(run(handle.is_running()));
    run(handle.stop());
    EXPECT_FALSE(run(handle.is_running()));
    EXPECT_FALSE(run(handle.status()).running);
    // The scan may go on now, after the stop. Were the hold released earlier, the first run could
    // reach registration before it was stopped.
    hold_scan = false;

    // A second run goes all the way; the stopped one never registers, recovers or claims.
    cloud.script("POST", kRegister, {200, register_answer({{"rt-1", "claude"}})});
    cloud.script("GET", kRunning, {200, "[]"});
    run(handle.start());
    ASSERT_TRUE(eventually([&] { return !requests_to("POST", kClaim).empty(); }));
    // One scan for each run that took place; the repeated start added none. Together with the
    // single registration below this shows that the stopped run went no further than its scan.
    EXPECT_EQ(scans.load(), 2);
    EXPECT_EQ(requests_to("POST", kRegister).size(), 1u);
    EXPECT_EQ(requests_to("GET", kRunning).size(), 1u);
    auto st = run(handle.status());
    EXPECT_TRUE(st.running);
    EXPECT_THAT(st.registered_runtime_ids, ElementsAre("rt-1"));
}

TEST_F(DaemonTest, AFailedRunLeavesTheDaemonStoppedSoThatTheNextStartRuns) {
    // Without a token registration fails before a request is sent, which the empty request list at
    // the end of this part confirms.
    sign_in(std::nullopt);
    auto d = make_daemon();
    run(d->start());
    // The run fails in the background, so the error and the stopped state are awaited one after
    // the other; the test does not rely on both showing at once.
    ASSERT_TRUE(eventually([&] { return run(d->status()).last_error.has_value(); }));
    ASSERT_TRUE(eventually([&] { return !run(d->is_running()); }));
    auto st = run(d->status());
    EXPECT_FALSE(st.running);
    // The status keeps just the outermost context of the error, while the notice below carries the
    // whole chain, with the cause "not authenticated".
    EXPECT_EQ(st.last_error, "registering daemon with server");
    auto seen = notices_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, Notice::DaemonError);
    EXPECT_EQ(seen[0].second,
              "Daemon stopped: registering daemon with server: not authenticated. Open Velmora to review.");
    EXPECT_TRUE(requests_to("POST", kRegister).empty());

    // After sign-in the start (the auto-start's) runs again.
    sign_in("tok-1");
    cloud.script("GET", kRunning, {200, "[]"});
    // The same daemon object is started again. Once it runs, the error of the failed run has to be
    // gone from the status.
    run(d->start());
    ASSERT_TRUE(eventually([&] { return requests_to("POST", kRegister).size() == 1; }));
    ASSERT_TRUE(eventually([&] { return run(d->status()).running; }));
    EXPECT_FALSE(run(d->status()).last_error.has_value());
}

// A runtime is bound to a local tool of the same provider that has a path. The first claude row
// has none, so rt-c1 and rt-c2 both get /opt/claude; gemini has no row and is dropped with a log
// line; codex is bound although it is offline. The bindings follow the order of the answer.
TEST_F(DaemonTest, RegistrationPairsTheAnsweredRuntimesWithLocalTools) {
    // With no host name the request falls back to "desktop", and signing in without a workspace
    // makes workspace_id null.
    host = std::nullopt;
    sign_in("tok-1", std::nullopt);
    std::vector<DetectedRuntime> scan = {row("Claude Code", "claude", ""), row("Claude 2", "claude", "/opt/claude"),
                                         row("Codex", "codex", "/usr/bin/codex", "offline")};
    cloud.script("POST", kRegister,
                 {200, register_answer({{"rt-c1", "claude"}, {"rt-g", "gemini"}, {"rt-x", "codex"}, {"rt-c2", "claude"}})});
    auto d = make_daemon();
    test_support::LogCapture logs;
    auto bindings = run(d->register_runtimes(scan));
    ASSERT_TRUE(bindings) << bindings.error().full();
    struct Want {
        std::string id, provider, path;
    };
    const std::vector<Want> want = {
        {"rt-c1", "claude", "/opt/claude"}, {"rt-x", "codex", "/usr/bin/codex"}, {"rt-c2", "claude", "/opt/claude"}};
    ASSERT_EQ(bindings->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*bindings)[i]->runtime_id, want[i].id);
        EXPECT_EQ((*bindings)[i]->provider, want[i].provider);
        EXPECT_EQ((*bindings)[i]->bin_path, want[i].path);
    }
    EXPECT_EQ(logs.starting_with("registered runtime has no local binary").size(), 1u);

    auto sent = requests_to("POST", kRegister);
    ASSERT_EQ(sent.size(), 1u);
    auto body = nlohmann::json::parse(sent[0].body);
    EXPECT_EQ(body["daemon_id"], "dev-1");
    EXPECT_TRUE(body["workspace_id"].is_null());
    EXPECT_EQ(body["device_name"], "desktop");
    EXPECT_EQ(body["platform"], "linux");
    // The request lists the whole scan, including the row without a path and the offline one, with
    // their status passed on.
    ASSERT_EQ(body["runtimes"].size(), 3u);
    EXPECT_EQ(body["runtimes"][2]["type"], "codex");
    EXPECT_EQ(body["runtimes"][2]["status"], "offline");

    // force_rescan lists every registered id, bindings or not; a failure keeps them.
    rows = scan;
    cloud.script("POST", kRegister, {200, register_answer({{"rt-c1", "claude"}, {"rt-g", "gemini"}})});
    // This goes through the scripted scan, which is why rows was filled above; register_runtimes
    // got its rows as an argument.
    auto answer = run(d->force_rescan());
    ASSERT_TRUE(answer);
    EXPECT_THAT(run(d->status()).registered_runtime_ids, ElementsAre("rt-c1", "rt-g"));
    cloud.script("POST", kRegister, {500, "down"});
    auto failed = run(d->force_rescan());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().outermost(), "force-rescan register call");
    EXPECT_THAT(run(d->status()).registered_runtime_ids, ElementsAre("rt-c1", "rt-g"));
}

// An offline tool is announced when it goes offline, not again while it stays so. In step 0 two
// claude rows give one notice, under the first name. Step 1 is silent on claude but announces
// codex, as "Online" does not equal "online". Step 2 sees claude online, so step 3 announces it
// once more.
TEST_F(DaemonTest, OfflineToolsAreAnnouncedOncePerChange) {
    auto d = make_daemon();
    struct Step {
        std::vector<DetectedRuntime> rows;
        std::vector<std::string> new_notices;
    };
    const std::vector<Step> steps = {
        {{row("Claude Code", "claude", "", "offline"), row("Claude again", "claude", "", "offline"),
          row("Codex", "codex", "/c", "online")},
         {"Claude Code"}},
        {{row("Claude Code", "claude", "", "offline"), row("Codex", "codex", "/c", "Online")}, {"Codex"}},
        {{row("Claude Code", "claude", "", "online"), row("Codex", "codex", "/c", "")}, {}},
        {{row("Claude Code", "claude", "", "offline")}, {"Claude Code"}},
    };
    size_t before = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        run(d->notify_offline_runtimes(steps[i].rows));
        auto seen = notices_seen();
        std::vector<std::string> fresh;
        // The notices pile up over the steps, so each step looks only at those added since the
        // last one.
        for (size_t k = before; k < seen.size(); ++k) {
            EXPECT_EQ(seen[k].first, Notice::RuntimeOffline);
            fresh.push_back(seen[k].second);
        }
        before = seen.size();
        std::vector<std::string> want;
        for (const auto& name : steps[i].new_notices)
            want.push_back(fmt::format("Runtime '{}' is offline (binary not found or --version failed). Install the "
                                       "CLI or sign in to re-enable.",
                                       name));
        EXPECT_EQ(fresh, want) << "step " << i;
    }
}

// A missing project or limit is left out of the JSON altogether and not sent as null; without a
// limit the whole agent object is absent.
std::string task_json(std::string id, std::string runtime, std::optional<std::string> project, std::string agent,
                      std::optional<int> max_concurrent) {
    nlohmann::json t = {{"id", id}, {"agent_id", agent}, {"runtime_id", runtime}, {"daemon_id", "dev-1"}};
    if (project) t["project_id"] = *project;
    if (max_concurrent) t["agent"] = {{"name", "a"}, {"max_concurrent_tasks", *max_concurrent}};
    return t.dump();
}

// The tasks are JSON text already, so they are joined as they are; passing them through the JSON
// library as strings would quote them.
std::string claim_answer(std::vector<std::string> tasks) {
    std::string out = R"({"tasks":[)";
    for (size_t i = 0; i < tasks.size(); ++i) out += (i ? "," : "") + tasks[i];
    return out + "]}";
}


// t1 takes the one slot of p and a, so t2 is skipped with current=1. t3 names rt-9, which has no
// binding. t4 starts and t5 does not, so a limit of 0 works like 1. t6 has no agent data and still
// starts.
TEST_F(DaemonTest, AClaimStartsTasksWithinTheirLimitAndABinding) {
    auto d = make_daemon();
    // Keeps the started tasks unfinished; otherwise a slot could be free again before the counts
    // below are read.
    launcher->hold = true;
    cloud.script("POST", kClaim,
                 {200, claim_answer({task_json("t1", "rt-1", "p", "a", 1), task_json("t2", "rt-1", "p", "a", 1),
                                     task_json("t3", "rt-9", std::nullopt, "b", 2),
                                     task_json("t4", "rt-1", std::nullopt, "b", 0),
                                     task_json("t5", "rt-1", std::nullopt, "b", 0),
                                     task_json("t6", "rt-1", std::nullopt, "c", std::nullopt)})});
    test_support::LogCapture logs;
    claim();
    ASSERT_TRUE(eventually([&] { return launcher->started_ids().size() == 3; }));
    auto started = launcher->started_ids();
    // The starts run independently and may be recorded in any order.
    std::sort(started.begin(), started.end());
    EXPECT_THAT(started, ElementsAre("t1", "t4", "t6"));
    EXPECT_EQ(logs.starting_with("device-claim returned task with no local binding").size(), 1u);
    auto skipped = logs.starting_with("skipping claimed task");
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_NE(skipped[0].text.find("current=1"), std::string::npos) << skipped[0].text;
    EXPECT_NE(skipped[0].text.find("max_concurrent=1"), std::string::npos);
    EXPECT_EQ(d->task_slots()->taken(), 3u);
    // A task without a project is counted under an empty project name, so b and c have a key of
    // their own beside p and a.
    for (const auto& key : {slot_key("p", "a"), slot_key("", "b"), slot_key("", "c")})
        EXPECT_EQ(d->task_slots()->taken(key), 1u);
    // Each start releases its slot once it has finished.
    launcher->hold = false;
    // The launcher counts a task as finished before the daemon gets control back and frees the
    // slot, so the slots need a wait of their own.
    ASSERT_TRUE(eventually([&] { return launcher->finished.load() == 3; }));
    ASSERT_TRUE(eventually([&] { return d->task_slots()->taken() == 0; }));
    EXPECT_FALSE(run(d->status()).last_error.has_value());
}

// Both claims are handed a different task for the same project and agent with a limit of 1.
// Checking the limit and taking the slot has to be one step; if the claims could interleave
// between the two, both would start. Either task may win, so the test checks the count and not the
// id.
TEST_F(DaemonTest, TwoClaimsAtOnceNeverPassTheLimitTogether) {
    auto d = make_daemon();
    launcher->hold = true;
    for (int i = 0; i < 2; ++i)
        cloud.script("POST", kClaim, {200, claim_answer({task_json(fmt::format("t{}", i), "rt-1", "p", "a", 1)})});
    // The lambda captures nothing and takes the daemon as a parameter, which the coroutine frame
    // keeps. Captures would live in the lambda object instead. The && runs both claims together
    // and returns when both are done.
    auto both = [](std::shared_ptr<Daemon> d) -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        Bindings b1 = one_binding(), b2 = one_binding();
        std::string t1 = "fallback_ticker", t2 = "ws_push";
        auto first = d->run_device_claim(std::move(b1), std::move(t1));
        auto second = d->run_device_claim(std::move(b2), std::move(t2));
        co_await (std::move(first) && std::move(second));
    };
    run(both(d));
    ASSERT_TRUE(eventually([&] { return launcher->started_ids().size() == 1; }));
    EXPECT_EQ(d->task_slots()->taken(slot_key("p", "a")), 1u);
    // Lets the one started task end, so that it does not go on waiting into the teardown.
    launcher->hold = false;
}

TEST_F(DaemonTest, ClaimFailuresAreRecordedAndTheLostSessionIsAnnouncedOnce) {
    auto d = make_daemon();
    // No bindings: nothing is asked.
    claim({});
    {
        // This call brings no bindings of its own and the daemon has not registered, so there is
        // nothing to claim for.
        std::string trigger = "ws_push";
        run(d->trigger_claim_now(std::move(trigger)));
    }
    EXPECT_TRUE(requests_to("POST", kClaim).empty());

    cloud.script("POST", kClaim, {500, "boom"});
    claim();
    // A server error is recorded as status and body, but it is not a lost session and so gives no
    // notice.
    EXPECT_EQ(run(d->status()).last_error, "500: boom");
    EXPECT_TRUE(notices_seen().empty());

    // Three refusals in a row make one notice: the first announces the loss and the others find it
    // already announced.
    for (int i = 0; i < 3; ++i) {
        cloud.script("POST", kClaim, {401, "no"});
        claim();
    }
    EXPECT_EQ(run(d->status()).last_error, "not authenticated");
    EXPECT_EQ(notices_seen().size(), 1u);
    EXPECT_EQ(notices_seen()[0].first, Notice::RuntimeNeedsAuth);
    EXPECT_EQ(notices_seen()[0].second, "Velmora lost its session. Sign in again to resume task polling.");

    // A success keeps last_error but makes the next loss announced again.
    cloud.script("POST", kClaim, {204, ""});
    // The 204 has no body and counts as a success without tasks. It leaves the old error text in
    // place, but it ends the announced loss.
    claim();
    EXPECT_EQ(run(d->status()).last_error, "not authenticated");
    // The loss now comes from the missing token, with no 401 scripted, and is announced like a
    // refusal by the server.
    sign_in(std::nullopt);
    claim();
    EXPECT_EQ(notices_seen().size(), 2u);
}

TEST_F(DaemonTest, WithoutATaskRunnerNothingIsClaimed) {
    // Has to happen before make_daemon, which hands the launcher over. The claim below has a
    // binding, so the missing launcher is the only thing that holds it back.
    launcher = nullptr;
    auto d = make_daemon();
    claim();
    EXPECT_TRUE(requests_to("POST", kClaim).empty());
}

// The cloud lists three running tasks. The first has a tmux session named velmora- plus its id and
// is adopted; the second has none, and the third has an id that cannot name one, so both are
// reported as failed with exit code 1.
TEST_F(DaemonTest, OrphanRecoveryAdoptsLiveTmuxSessionsAndReportsTheRest) {
    test_support::PrivateTmux tmux;
    const std::string alive = "6f1c2c36-5d1f-4b7e-9a51-0e2f1d3c4b5a";
    const std::string dead = "0b9a8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d";
    const std::string bad = "bad:id";
    const std::string session_name = "velmora-" + alive;
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", session_name, "sleep 600"}));
    nlohmann::json list = nlohmann::json::array(
        {{{"id", alive}, {"project_id", "p"}, {"agent_id", "a"}}, {{"id", dead}, {"project_id", "p"}, {"agent_id", "a"}},
         {{"id", bad}}});
    cloud.script("GET", kRunning, {200, list.dump()});
    // The adopted session is probed at this period, so its end is noticed within a short poll.
    options.orphan_probe_period = std::chrono::milliseconds(20);
    auto d = make_daemon();
    run(d->recover_orphaned_tasks());

    // The dead task has the same project and agent, so a count of 1 shows that only the adopted
    // one holds a slot.
    EXPECT_EQ(d->task_slots()->taken(slot_key("p", "a")), 1u);
    {
        std::lock_guard l(launcher->mu);
        EXPECT_THAT(launcher->adopted, ElementsAre(alive));
    }
    // The terminal is opened through a callback that may still be running when the recovery
    // returns, so its record is awaited.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(mu);
        return terminals.size() == 1;
    }));
    EXPECT_EQ(terminals[0], session_name);
    for (const auto& id : {dead, bad}) {
        // The id is put through path_segment as the request path may need it in another form than
        // the plain text, as with the colon in bad:id.
        auto reports = requests_to("POST", "/api/tasks/" + cloud::path_segment(id) + "/report");
        ASSERT_EQ(reports.size(), 1u) << id;
        EXPECT_EQ(nlohmann::json::parse(reports[0].body),
                  nlohmann::json::parse(
                      R"({"status":"failed","result_summary":"Daemon restarted: execution window was lost","exit_code":1})"));
    }
    EXPECT_TRUE(requests_to("POST", "/api/tasks/" + alive + "/report").empty());

    // The session ends with status 3: the bridge gets the failure, the slot is released.
    auto dir = home.path() / ".velmora" / "runtime_sessions" / alive;
    std::filesystem::create_directories(dir);
    // Written before the session is killed: once the probe finds the session gone it looks for
    // this file, and without it the task would count as completed. The temporary stream closes at
    // the end of the statement, so the text is on file by then.
    std::ofstream(dir / "exit_code.txt") << "3\n";
    ASSERT_TRUE(tmux.run({"kill-session", "-t", session_name}));
    auto sink = launcher->sinks.at(0);
    ASSERT_TRUE(eventually([&] { return sink->seen().size() == 1; }));
    const auto events = sink->seen();
    auto* failed = std::get_if<model::Failed>(&events[0]);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->session_id, alive);
    EXPECT_EQ(failed->message, "CLI exited with code 3");
    ASSERT_TRUE(eventually([&] { return d->task_slots()->taken() == 0; }));
}

// Here the session ends without an exit_code.txt, which yields Completed with an empty code and
// not a failure or a made-up 0.
TEST_F(DaemonTest, AnOrphanWithoutAnExitCodeCompletesAndNoListMeansNoProbe) {
    test_support::PrivateTmux tmux;
    const std::string id = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "velmora-" + id, "sleep 600"}));
    // The braces build an array with one object in it: the outer pair is the list for array(), the
    // next the object, the inner the key and its value.
    cloud.script("GET", kRunning, {200, nlohmann::json::array({{{"id", id}}}).dump()});
    options.orphan_probe_period = std::chrono::milliseconds(20);
    auto d = make_daemon();
    test_support::LogCapture logs;
    run(d->recover_orphaned_tasks());
    ASSERT_TRUE(tmux.run({"kill-session", "-t", "velmora-" + id}));
    ASSERT_TRUE(eventually([&] { return !launcher->sinks.empty() && launcher->sinks[0]->seen().size() == 1; }));
    const auto events = launcher->sinks[0]->seen();
    auto* done = std::get_if<model::Completed>(&events[0]);
    ASSERT_NE(done, nullptr);
    EXPECT_FALSE(done->exit_code.has_value());

    cloud.script("GET", kRunning, {200, "[]"});
    run(d->recover_orphaned_tasks());
    // The single probing line belongs to the first recovery; the empty list in the second starts
    // no probe.
    EXPECT_TRUE(logs.starting_with("orphan recovery: probing").size() == 1);
}

}  // namespace
}  // namespace velmora::daemon::test

namespace velmora::daemon::test {
namespace {

// Recovery also meets tasks that this very process is running, for instance after the daemon is
// stopped and started again. The manager knows them by session id, and they have to be passed over
// before tmux is consulted.
TEST_F(DaemonTest, OrphanRecoveryLeavesTheTasksThisProcessStillRuns) {
    test_support::PrivateTmux tmux;
    auto manager = run(runtime::RuntimeManager::create(rt.executor(), home.path() / ".velmora"));
    const std::string id = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f";
    std::filesystem::create_directories(home.path() / "ws");
    runtime::CreateSessionArgs args;
    args.runtime_kind = "shell";
    args.workspace_path = (home.path() / "ws").string();
    args.prompt = "sleep 60";
    args.task_id = id;
    // Gives the session the id of the task, so that a lookup in the manager by task id finds it;
    // the check on live_handle below makes sure of that.
    args.session_id_override = id;
    auto started = run(manager->start_session(std::move(args), nullptr));
    ASSERT_TRUE(started) << started.error().full();
    ASSERT_TRUE(manager->live_handle(id));
    // Even with a tmux session of its name, a task this process runs is neither adopted nor reported.
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "velmora-" + id, "sleep 600"}));
    cloud.script("GET", "/api/daemon/devices/dev-1/running-tasks", {200, nlohmann::json::array({{{"id", id}}}).dump()});
    // The daemon needs this same manager, or it could not tell that the task is alive here and
    // would adopt the tmux session.
    auto d = make_daemon(manager);
    run(d->recover_orphaned_tasks());
    EXPECT_TRUE(launcher->adopted.empty());
    // No slot is taken by the recovery either, so passing over the task leaves the daemon's counts
    // as they were.
    EXPECT_EQ(d->task_slots()->taken(), 0u);
    EXPECT_TRUE(requests_to("POST", "/api/tasks/" + id + "/report").empty());
    // Ends the shell, which would otherwise sleep for 60 s, before the manager is shut down.
    std::string sid = id;
    (void)run(manager->stop_session(std::move(sid)));
    run(manager->shutdown_all());
}

}  // namespace
}  // namespace velmora::daemon::test

namespace velmora::daemon::test {
namespace {

// The run loop's clock and wait, driven by the test: each wait is recorded with the claims made before it.
struct FakeTicks {
    // Guards now and waits, which the loop changes and the test reads. The overshoot and the cloud
    // are set before the daemon starts and stay the same after that.
    std::mutex mu;
    std::chrono::steady_clock::time_point now{};
    std::vector<std::pair<uint64_t, size_t>> waits;
    // Added to the first wait: the loop comes back that much later than it asked.
    std::chrono::milliseconds first_overshoot{0};
    FakeCloud* cloud = nullptr;

    size_t claims() const {
        size_t n = 0;
        for (auto& r : cloud->requests())
            if (r.method == "POST" && r.path == kClaim) ++n;
        return n;
    }
    std::vector<std::pair<uint64_t, size_t>> seen() {
        std::lock_guard l(mu);
        return waits;
    }
};

// Moves the clock forward by the requested time instead of waiting, so the loop goes on at once.
// The shared pointer is held by the coroutine and keeps the ticks alive as long as it runs.
boost::asio::awaitable<void> fake_wait(std::shared_ptr<FakeTicks> t, uint64_t ms, core::CancellationToken token) {
    // Counted before the wait is recorded and outside the lock, so the number stands for the
    // claims made up to this wait.
    const size_t claims = t->claims();
    size_t n = 0;
    {
        std::lock_guard l(t->mu);
        t->waits.emplace_back(ms, claims);
        n = t->waits.size();
        t->now += std::chrono::milliseconds(ms);
        // The first wait of 1000 ms thus ends at 3500 on the fake clock, 2500 ms after the claim
        // was due.
        if (n == 1) t->now += t->first_overshoot;
    }
    // Past the third wait the loop stays put until the stop.
    if (n >= 3) co_await core::sleep_for(std::chrono::hours(1), token);
}

// The loop claims at 0 and asks for 1000 ms, but comes back at 3500. It claims once and sets the
// next claim to 4500, so it asks for 1000 again. Ticks tied to the start would make the next one
// due at 4000, a wait of 500, and catching up would add claims between two waits.
TEST_F(DaemonTest, ALateClaimTickFiresOnceAndTheNextIsAWholePeriodAfterIt) {
    auto ticks = std::make_shared<FakeTicks>();
    ticks->cloud = &cloud;
    ticks->first_overshoot = std::chrono::milliseconds(2500);
    options.claim_period = std::chrono::seconds(1);
    // Far beyond the few seconds the fake clock covers, so no second registration mixes its own
    // waits into the list.
    options.rereg_period = std::chrono::hours(10);
    options.now = [ticks] {
        std::lock_guard l(ticks->mu);
        return ticks->now;
    };
    options.sleep = [ticks](uint64_t ms, core::CancellationToken token) { return fake_wait(ticks, ms, token); };
    rows = {row("Claude Code", "claude", "/usr/bin/claude")};
    cloud.script("POST", kRegister, {200, register_answer({{"rt-1", "claude"}})});
    cloud.script("GET", kRunning, {200, "[]"});
    auto d = make_daemon();
    run(d->start());
    ASSERT_TRUE(eventually([&] { return ticks->seen().size() >= 3; }));
    // The third wait is parked on the cancellation token, and this stop ends it; the list of waits
    // can no longer change after that.
    run(d->stop());
    // The first claim is at once. The wait for the second comes back 2.5 periods late: one claim, not the
    // three missed ones, and the next wait is a whole period again.
    const std::vector<std::pair<uint64_t, size_t>> expected = {{1000, 1}, {1000, 2}, {1000, 3}};
    EXPECT_EQ(ticks->seen(), expected);
    EXPECT_EQ(requests_to("POST", kRegister).size(), 1u);
}

// The short period repeats the registration all the time while the long claim period leaves room
// for just the first claim, so the claim count at the end is exact.
TEST_F(DaemonTest, HotReloadReRegistersAndAFailureKeepsTheOldBindings) {
    options.rereg_period = std::chrono::milliseconds(20);
    options.claim_period = std::chrono::hours(1);
    rows = {row("Claude Code", "claude", "/usr/bin/claude")};
    // Replies are used in the order they were queued: the start-up registration gets this one, the
    // later ones get the failures below.
    cloud.script("POST", "/api/daemon/register", {200, register_answer({{"rt-1", "claude"}})});
    // Every later registration fails, however many the 20 ms period makes before the test looks: a reply
    // queued from the test's thread would race the daemon's next try.
    for (int i = 0; i < 20000; ++i) cloud.script("POST", "/api/daemon/register", {500, "down"});
    cloud.script("GET", "/api/daemon/devices/dev-1/running-tasks", {200, "[]"});
    auto d = make_daemon();
    run(d->start());
    // The second request is the first repeated registration, so the loop is known to be reloading
    // before the scan result changes.
    ASSERT_TRUE(eventually([&] { return requests_to("POST", "/api/daemon/register").size() >= 2; }));
    {
        std::lock_guard l(mu);
        // Under the lock because the daemon's scans copy rows at the same time from another
        // thread.
        rows = {row("Codex", "codex", "/usr/bin/codex")};
    }
    // The scan shows at once; the ids and bindings change only with a registration that succeeds.
    ASSERT_TRUE(eventually([&] {
        auto st = run(d->status());
        return !st.runtimes.empty() && st.runtimes[0].provider == "codex";
    }));
    auto st = run(d->status());
    EXPECT_THAT(st.registered_runtime_ids, ElementsAre("rt-1"));
    // The scan no longer contains claude, yet its binding stays, so claims go on for rt-1 until a
    // registration succeeds and replaces the set.
    auto b = run(d->bindings());
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0]->runtime_id, "rt-1");
    // The first claim came right after start-up, the next is an hour away.
    EXPECT_EQ(requests_to("POST", "/api/daemon/devices/dev-1/tasks/claim").size(), 1u);
}

}  // namespace
}  // namespace velmora::daemon::test
