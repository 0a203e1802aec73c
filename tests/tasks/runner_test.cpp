// The task runner against the fake cloud and a real runtime manager: custom-runtime tasks that print
// and exit, failed starts, the environment, isolation, a cloud that stalls, and show-terminal tasks in
// a private tmux server.
#include "tasks/task_runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "runtime/exec.hpp"
#include "runtime/manager.hpp"
#include "runtime/workdir.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_server.hpp"
#include "tasks/cloud_mirror.hpp"

namespace velmora::tasks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kTaskId = "0f8fad5b-d9cb-469f-a165-70867728950e";

boost::asio::awaitable<void> configure(cloud::SharedConfig c, shell::SharedAuthSession s, std::string url) {
    {
        auto g = co_await c->write();
        g->server_url = std::move(url);
    }
    auto g = co_await s->write();
    g->token = "tok-1";
}

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(ws);
        auto config = std::make_shared<core::AsyncRwLock<shell::AppConfig>>();
        auto session = shell::session::new_shared_auth_session();
        core::block_on(rt, configure(config, session, cloud.url()));
        auto c = cloud::ApiClient::create_with(config, session, shell::ProxyMode::None, std::nullopt);
        ASSERT_TRUE(c) << c.error().full();
        api = *c;
        manager = core::block_on(rt, runtime::RuntimeManager::create(rt.executor(), base));
    }
    void TearDown() override {
        if (manager) core::block_on(rt, manager->shutdown_all());
    }

    // A custom runtime "custom:agent" running the script under /bin/sh.
    void agent_script(const std::string& script) {
        discovery::CustomCliConfig cfg;
        cfg.name = "Agent";
        cfg.command = "/bin/sh";
        cfg.args = {"-c", script};
        auto saved = core::block_on(rt, manager->custom_runtimes().save(cfg));
        ASSERT_TRUE(saved) << saved.error().full();
    }
    cloud::ClaimedTask task(std::string id = kTaskId) {
        cloud::ClaimedTask t;
        t.id = std::move(id);
        t.agent_id = "ag-1";
        t.daemon_id = "dev-1";
        t.prior_work_dir = ws.string();
        t.prompt = "";
        return t;
    }
    TaskRunner runner(BridgeTiming timing = {}) {
        TaskRunnerOptions o;
        o.config_dir = base;
        o.bridge = timing;
        o.pane_poll = std::chrono::milliseconds(50);
        o.notify_failed = [this](std::string body, std::string task_id, std::string runtime_id) {
            std::lock_guard g(mu);
            notes.push_back(body + "|" + task_id + "|" + runtime_id);
        };
        return TaskRunner(api, manager, app, std::move(o));
    }
    void run(TaskRunner& r, cloud::ClaimedTask t, std::string provider = "custom:agent") {
        core::block_on(rt, r.run(RuntimeBinding{"rt-1", std::move(provider)}, std::move(t)));
    }

    std::vector<test_support::RecordedRequest> to(const std::string& suffix, const std::string& id = kTaskId) const {
        std::vector<test_support::RecordedRequest> out;
        for (auto& r : cloud.requests())
            if (r.path == "/api/tasks/" + cloud::path_segment(id) + suffix) out.push_back(r);
        return out;
    }
    std::vector<std::string> message_lines() const {
        std::vector<std::string> out;
        for (auto& r : to("/messages")) out.push_back(json::parse(r.body)["content"].get<std::string>());
        return out;
    }
    std::vector<json> reports(const std::string& id = kTaskId) const {
        std::vector<json> out;
        for (auto& r : to("/report", id)) out.push_back(json::parse(r.body));
        return out;
    }
    // The final report has arrived; the session has left the live table.
    bool finished(size_t reports_expected = 1) {
        bool ok = test_support::eventually([&] { return reports().size() >= reports_expected && !manager->live_handle(kTaskId); },
                                           std::chrono::seconds(60));
        if (!ok) ADD_FAILURE() << "task did not finish";
        return ok;
    }

    test_support::TempHome home;
    fs::path base = home.path() / ".velmora";
    fs::path ws = home.path() / "project";
    core::Runtime rt{2};
    test_support::FakeCloud cloud;
    std::shared_ptr<cloud::ApiClient> api;
    std::shared_ptr<runtime::RuntimeManager> manager;
    std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();
    std::mutex mu;
    std::vector<std::string> notes;
};

TEST_F(RunnerTest, PrintsBindsAndReportsInOrder) {
    agent_script("echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"cli-1\"}'; echo one; echo two; exit 0");
    auto r = runner();
    run(r, task());
    ASSERT_TRUE(finished());

    auto binds = to("/session");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(json::parse(binds[0].body)["cli_session_id"], "cli-1");
    auto lines = message_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"type":"system","subtype":"init","session_id":"cli-1"})");
    EXPECT_EQ(lines[1], "one");
    EXPECT_EQ(lines[2], "two");
    auto rep = reports();
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_EQ(rep[0], (json{{"status", "completed"}, {"result_summary", "ok"}, {"exit_code", 0}}));
    // The report came after every message.
    auto all = cloud.requests();
    EXPECT_EQ(all.back().path, "/api/tasks/" + kTaskId + "/report");
    EXPECT_TRUE(fs::exists(base / "tasks" / kTaskId / ".gitkeep"));
    EXPECT_TRUE(notes.empty());
}

TEST_F(RunnerTest, ANonZeroExitIsReportedAsTheRuntimeEndsIt) {
    // The runtime ends a piped session that exits 3 as failed ("exited with code ..."): the report
    // follows that event.
    agent_script("echo start; exit 3");
    auto r = runner();
    run(r, task());
    ASSERT_TRUE(finished());
    auto rep = reports();
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_EQ(rep[0]["status"], "failed");
    EXPECT_NE(rep[0]["result_summary"].get<std::string>().find('3'), std::string::npos) << rep[0].dump();
    EXPECT_EQ(message_lines().front(), "start");
}

TEST_F(RunnerTest, AFailedStartIsReportedByTheBridgeAndByTheRunner) {
    auto r = runner();
    run(r, task(), "custom:missing");
    auto rep = reports();
    ASSERT_EQ(rep.size(), 2u);
    EXPECT_EQ(rep[0]["status"], "failed");
    EXPECT_FALSE(rep[0].contains("exit_code") && !rep[0]["exit_code"].is_null());
    EXPECT_EQ(rep[1]["status"], "failed");
    EXPECT_EQ(rep[1]["exit_code"], 1);
    EXPECT_EQ(rep[0]["result_summary"], rep[1]["result_summary"]);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with("Task 0f8fad5b failed to start: ")) << notes[0];
    EXPECT_TRUE(notes[0].ends_with(". Review logs in Velmora.|" + kTaskId + "|rt-1")) << notes[0];
    bool start_failed_page = false;
    for (auto& e : app->emitted())
        if (e.payload["topic"] == "task" && e.payload["action"] == "failed" &&
            e.payload["payload"]["reason"] == "start_failed")
            start_failed_page = true;
    EXPECT_TRUE(start_failed_page);
    EXPECT_TRUE(to("/heartbeat").empty());
}

TEST_F(RunnerTest, RefusedBeforeAnythingIsMade) {
    struct Case {
        std::string id;
        std::optional<std::string> work_dir;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"not-a-uuid-at-all", ws.string(), "invalid session_id: must be a UUID"},
        {"urn:uuid:" + kTaskId, ws.string(), "invalid session_id: must be a UUID"},
        {kTaskId, std::string("   "),
         "local_path_not_configured: device \"dev-1\" (daemon=dev-1, runtime=rt-1) has no project root for this task. "
         "project=p-1 Open SPA → Project Settings → Local Paths, pick the tab for \"dev-1\", and set the project root."},
    };
    for (auto& c : cases) {
        auto t = task(c.id);
        t.prior_work_dir = c.work_dir;
        if (c.id == kTaskId) t.project_id = "p-1";
        auto r = runner();
        run(r, t);
        auto rep = reports(c.id);
        ASSERT_EQ(rep.size(), 1u) << c.id;
        EXPECT_EQ(rep[0], (json{{"status", "failed"}, {"result_summary", c.message}, {"exit_code", 1}}));
    }
    EXPECT_FALSE(fs::exists(base / "tasks" / "not-a-uuid-at-all"));
    EXPECT_FALSE(fs::exists(ws / ".velmora"));
    EXPECT_FALSE(fs::exists(ws / ".mcp.json"));
    std::lock_guard g(mu);
    EXPECT_TRUE(notes[0].starts_with("Task not-a-uu failed to start: invalid session_id: must be a UUID")) << notes[0];
}

TEST_F(RunnerTest, EnvironmentBlocklistPluginsAndMcpFiles) {
    test_support::LogCapture log;
    agent_script("echo \"tid=$VELMORA_TASK_ID rid=$VELMORA_RUNTIME_ID ld=${LD_PRELOAD-unset} v7=$VELMORA "
                 "mine=$MY_VAR plugins=$VELMORA_LOAD_PLUGINS term=${VELMORA_SHOW_TERMINAL-unset}\"; "
                 "echo \"mcp=$VELMORA_MCP_CONFIG\"");
    auto t = task();
    t.project_id = "p-1";
    cloud::ClaimedAgent a;
    a.custom_env = {{"VELMORA_TASK_ID", "forged"}, {"VELMORA_", "x"}, {"PATH", "/evil"}, {"LD_PRELOAD", "/evil.so"},
                    {"VELMORA", "seven"}, {"MY_VAR", "mine"}};
    t.agent = a;
    auto r = runner();
    run(r, t);
    ASSERT_TRUE(finished());
    auto lines = message_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "tid=" + kTaskId + " rid=rt-1 ld=unset v7=seven mine=mine plugins= term=unset");
    const auto mcp = home.path() / ".velmora" / "tasks" / kTaskId / "mcp.json";
    EXPECT_EQ(lines[1], "mcp=" + mcp.string());
    EXPECT_TRUE(fs::exists(mcp));
    EXPECT_TRUE(fs::exists(ws / ".mcp.json"));
    EXPECT_EQ(log.starting_with("agent.custom_env entry rejected by blocklist").size(), 4u);
    for (auto& l : log.lines()) EXPECT_EQ(l.text.find("/evil"), std::string::npos) << l.text;

    EXPECT_TRUE(runtime::exec::is_env_key_blocked("VELMORA_X"));
    EXPECT_TRUE(runtime::exec::is_env_key_blocked("DYLD_INSERT_LIBRARIES"));
    EXPECT_FALSE(runtime::exec::is_env_key_blocked("path"));
    EXPECT_FALSE(runtime::exec::is_env_key_blocked("VELMORA"));
}

TEST_F(RunnerTest, PaneWatcherEndsWithItsSession) {
    // No live session of that id (ended, or never there), or no runtime at all: the watcher returns at its first
    // look. One that missed it would look again every poll and ask tmux only at the fifth, so it returns well
    // within four polls only when the first look ended it.
    test_support::write_text(home.path() / "pane.log", "Tool: Bash\nRun? [y/n]\n");
    const auto poll = std::chrono::seconds(1);
    std::weak_ptr<runtime::RuntimeManager> live = manager;
    std::weak_ptr<runtime::RuntimeManager> gone;
    for (auto* weak : {&live, &gone}) {
        SCOPED_TRACE(weak == &live ? "no live session" : "no runtime");
        const auto start = std::chrono::steady_clock::now();
        core::block_on(rt, watch_pane(*weak, kTaskId, home.path() / "pane.log", "velmora-" + kTaskId,
                                      tmux::AgentToolSettings{.allowed_tools = {"Bash"}}, poll));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4 * poll);
    }
}

TEST(TaskRunnerParts, PostSessionOptionsAndShortId) {
    auto with_input = [](json input) {
        cloud::ClaimedTask t;
        t.input = std::move(input);
        return build_post_session_options(t);
    };
    auto o = with_input(json{{"auto_commit", "yes"}, {"auto_pr", true}});
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->auto_commit);
    EXPECT_TRUE(o->auto_pr);
    EXPECT_FALSE(o->auto_test);
    EXPECT_FALSE(with_input(json{{"auto_commit", false}}));
    EXPECT_FALSE(with_input(json::array({true})));
    EXPECT_FALSE(build_post_session_options(cloud::ClaimedTask{}));

    EXPECT_EQ(short_id(kTaskId), "0f8fad5b");
    EXPECT_EQ(short_id("abc"), "abc");
    EXPECT_EQ(short_id("abcdefgh"), "abcdefgh");
    EXPECT_EQ(short_id("abcdefg\xC3\xA9xyz"), "abcdefg\xC3\xA9xyz");  // byte 8 is inside a character
}

// The plan of a claimed task, decided before anything is made.
TEST(TaskRunnerParts, PlanTask) {
    const RuntimeBinding binding{"rt-1", "claude"};
    const fs::path config = "/cfg";
    auto base_task = [] {
        cloud::ClaimedTask t;
        t.id = kTaskId;
        t.daemon_id = "dev-1";
        t.prior_work_dir = "  /work/p \n";
        return t;
    };
    struct Case {
        std::string name;
        std::function<void(cloud::ClaimedTask&)> change;
        core::Result<fs::path> config;
        std::string error;  // the plan's own error, outermost line first
        std::function<void(const TaskPlan&)> check;
    };
    const std::vector<Case> cases = {
        {"a plain task", [](cloud::ClaimedTask&) {}, config, "",
         [&](const TaskPlan& p) {
             EXPECT_EQ(p.work_area, config / "tasks" / kTaskId);
             ASSERT_TRUE(p.project_root);
             EXPECT_EQ(*p.project_root, fs::path("/work/p"));
             EXPECT_EQ(p.agent, default_agent());
             EXPECT_FALSE(p.isolate);
             EXPECT_FALSE(p.write_mcp);
             EXPECT_EQ(p.prompt, "");
             EXPECT_EQ(p.env, (std::map<std::string, std::string>{{"VELMORA_RUNTIME_ID", "rt-1"},
                                                                  {"VELMORA_TASK_ID", kTaskId}}));
         }},
        {"an id that is no UUID is refused before the folder is asked", [](cloud::ClaimedTask& t) { t.id = "../x"; },
         core::fail("no home"), "invalid session_id: must be a UUID", nullptr},
        {"no configuration folder", [](cloud::ClaimedTask&) {}, core::fail("no home"), "resolving velmora config dir: no home",
         nullptr},
        {"no project root: the run ends after the work area", [](cloud::ClaimedTask& t) {
             t.prior_work_dir = " \t";
             t.device_info = "laptop";
             t.issue_id = "i-9";
         }, config, "", [](const TaskPlan& p) {
             ASSERT_FALSE(p.project_root);
             EXPECT_EQ(p.project_root.error().full(),
                       "local_path_not_configured: device \"laptop\" (daemon=dev-1, runtime=rt-1) has no project root for "
                       "this task. issue=i-9 Open SPA → Project Settings → Local Paths, pick the tab for \"laptop\", and set "
                       "the project root.");
         }},
        {"the agent's variables, switches and plugins", [](cloud::ClaimedTask& t) {
             cloud::ClaimedAgent a;
             a.custom_env = {{"VELMORA_TASK_ID", "forged"}, {"LD_PRELOAD", "/evil.so"}, {"MY_VAR", "mine"}};
             a.show_terminal = true;
             a.loaded_plugins = {"p1", "p2"};
             t.agent = a;
             t.prior_session_id = "prev";
             t.project_id = "proj";
             t.prompt = "go";
         }, config, "", [](const TaskPlan& p) {
             EXPECT_EQ(p.env, (std::map<std::string, std::string>{{"MY_VAR", "mine"},
                                                                  {"VELMORA_LOAD_PLUGINS", "p1,p2"},
                                                                  {"VELMORA_PRIOR_SESSION_ID", "prev"},
                                                                  {"VELMORA_RUNTIME_ID", "rt-1"},
                                                                  {"VELMORA_SHOW_TERMINAL", "1"},
                                                                  {"VELMORA_TASK_ID", kTaskId}}));
             EXPECT_EQ(p.blocked_env_keys, (std::vector<std::string>{"LD_PRELOAD", "VELMORA_TASK_ID"}));
             EXPECT_TRUE(p.write_mcp);
             EXPECT_EQ(p.prompt, "go");
         }},
        {"isolation asked for", [](cloud::ClaimedTask& t) {
             cloud::ClaimedAgent a;
             a.isolated_workdir = true;
             a.max_concurrent_tasks = 3;
             t.agent = a;
         }, config, "", [](const TaskPlan& p) {
             EXPECT_TRUE(p.isolate);
             EXPECT_FALSE(p.isolation_implied);
         }},
        {"isolation implied by concurrent tasks", [](cloud::ClaimedTask& t) {
             cloud::ClaimedAgent a;
             a.max_concurrent_tasks = 2;
             t.agent = a;
         }, config, "", [](const TaskPlan& p) {
             EXPECT_TRUE(p.isolate);
             EXPECT_TRUE(p.isolation_implied);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = base_task();
        c.change(t);
        auto plan = plan_task(binding, t, c.config);
        if (!c.error.empty()) {
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error().full(), c.error);
            continue;
        }
        ASSERT_TRUE(plan) << plan.error().full();
        EXPECT_EQ(plan->task_id, t.id);
        c.check(*plan);
    }
}

TEST(TaskRunnerParts, SessionArgumentsFromThePlan) {
    const RuntimeBinding binding{"rt-1", "claude"};
    cloud::ClaimedTask t;
    t.id = kTaskId;
    t.prior_work_dir = "/work/p";
    t.project_id = "proj";
    t.issue_id = "iss";
    t.agent_id = "ag-1";
    t.mode_id = "mode-1";
    t.prompt = "fix it";
    t.input = json{{"auto_pr", true}};
    cloud::ClaimedAgent a;
    a.dangerously_skip_permissions = false;
    a.allowed_tools = {"Read"};
    a.show_terminal = true;
    t.agent = a;
    auto plan = plan_task(binding, t, fs::path("/cfg"));
    ASSERT_TRUE(plan);

    // The skills' patterns join the allowed tools once each, in order.
    const auto agent = with_skill_patterns(plan->agent, {"Skill(x)", "Read", "Skill(y)", "Skill(x)"});
    EXPECT_EQ(agent.allowed_tools, (std::vector<std::string>{"Read", "Skill(x)", "Skill(y)"}));

    const auto args = session_args(*plan, binding, t, "/work/wt", agent);
    const auto exec = runtime::exec::plan_for("claude", {{}, false, agent.allowed_tools, {}}, "fix it");
    EXPECT_EQ(args.runtime_kind, "claude");
    EXPECT_EQ(args.workspace_path, "/work/wt");
    EXPECT_EQ(args.prompt, exec.prompt);
    EXPECT_EQ(args.args, exec.args);
    ASSERT_TRUE(args.env);
    for (const auto& [k, v] : plan->env)
        if (std::none_of(exec.env.begin(), exec.env.end(), [&](auto& e) { return e.first == k; })) {
            EXPECT_EQ(args.env->at(k), v) << k;
        }
    for (const auto& [k, v] : exec.env) EXPECT_EQ(args.env->at(k), v) << k;
    EXPECT_EQ(args.session_id_override, kTaskId);
    EXPECT_EQ(args.task_id, kTaskId);
    EXPECT_EQ(args.project_id, "proj");
    EXPECT_EQ(args.issue_id, "iss");
    EXPECT_EQ(args.agent_id, "ag-1");
    EXPECT_EQ(args.mode_id, "mode-1");
    EXPECT_EQ(args.tmux, true);
    ASSERT_TRUE(args.post_session_options);
    EXPECT_TRUE(args.post_session_options->auto_pr);
    EXPECT_EQ(args.close_stdin_after_prompt, exec.close_stdin_after_prompt);
}

TEST_F(RunnerTest, IsolatedTaskRunsInItsWorktree) {
    auto sh = [&](const std::string& c) {
        core::Command cmd("/bin/sh");
        cmd.args({"-c", c}).cwd(ws);
        auto res = core::run_capture_blocking(std::move(cmd));
        ASSERT_TRUE(res && res->status.success()) << (res ? res->err : res.error().full());
    };
    sh("git init -q -b main && git config user.email d@example.test && git config user.name D && echo a > a.txt && "
       "git add . && git commit -q -m start");
    test_support::LogCapture log;
    agent_script("pwd; git rev-parse --abbrev-ref HEAD");
    auto t = task();
    cloud::ClaimedAgent a;
    a.max_concurrent_tasks = 2;  // more than one at a time: isolated without the flag
    t.agent = a;
    auto r = runner();
    run(r, t);
    ASSERT_TRUE(finished());
    auto lines = message_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(fs::path(lines[0]), fs::canonical(runtime::workdir::worktree_dir(ws, kTaskId)));
    EXPECT_EQ(lines[1], "velmora/0f8fad5b");
    EXPECT_EQ(log.starting_with("auto-enabling isolated_workdir because agent.max_concurrent_tasks > 1").size(), 1u);
}

TEST_F(RunnerTest, AStallingCloudDoesNotSlowTheAgent) {
    // The cloud holds its answer to the first message until the agent has printed its 2,000 lines, 200 KB,
    // more than a pipe holds: an agent slowed by the cloud would never finish. Each line is one message to
    // the cloud, so they are few and long.
    const std::string pad(90, '.');
    const std::string script =
        "i=0; while [ $i -lt 2000 ]; do echo \"line $i " + pad + "\"; i=$((i+1)); done; "
        ": > \"$DONE_FILE.tmp\"; mv \"$DONE_FILE.tmp\" \"$DONE_FILE\"";
    const auto done_file = home.path() / "done";
    auto seen = std::make_shared<std::atomic<bool>>(false);
    test_support::ScriptedReply held{200, "{}", std::chrono::minutes(10)};
    held.until = [seen] { return seen->load(); };
    cloud.script("POST", "/api/tasks/" + kTaskId + "/messages", held);
    agent_script(script);
    auto t = task();
    cloud::ClaimedAgent a;
    a.custom_env = {{"DONE_FILE", done_file.string()}};
    t.agent = a;
    // Neither the report's bounded wait nor the queue's bound may cut in: a busy machine can stretch the
    // stall past the one and the lines past the other, and this test is about lines not lost.
    BridgeTiming timing;
    timing.report_wait = std::chrono::minutes(10);
    timing.max_queued = 1'000'000;
    auto r = runner(timing);
    run(r, t);
    // On a slow machine the agent can be done before the first message has even reached the cloud.
    ASSERT_TRUE(test_support::eventually([&] { return !to("/messages").empty(); }, std::chrono::minutes(3)));
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(done_file); }, std::chrono::minutes(3)))
        << "the agent did not finish while the cloud held its answer";
    // Done while the first message still waits for its answer: no second message has gone out.
    EXPECT_EQ(to("/messages").size(), 1u);
    seen->store(true);

    // Then every line arrives, in order, before the report.
    ASSERT_TRUE(test_support::eventually([&] { return !reports().empty(); }, std::chrono::seconds(110)));
    auto lines = message_lines();
    ASSERT_EQ(lines.size(), 2000u);
    for (size_t i = 0; i < lines.size(); i += 97) EXPECT_EQ(lines[i], "line " + std::to_string(i) + " " + pad);
    EXPECT_EQ(lines.back(), "line 1999 " + pad);
    EXPECT_EQ(reports()[0]["status"], "completed");
}

TEST_F(RunnerTest, ASessionWithoutTaskIsMirroredAndATaskSessionIsNot) {
    auto mirrored = core::block_on(rt, runtime::RuntimeManager::create(rt.executor(), home.path() / "m",
                                                                      runtime::RuntimeServices{.mirror = std::make_shared<MirrorFactory>(rt.executor(), api)}));
    runtime::CreateSessionArgs a;
    a.runtime_kind = "shell";
    a.workspace_path = ws.string();
    a.prompt = "echo 'token=supersecret1234'";
    a.close_stdin_after_prompt = true;
    auto s = core::block_on(rt, mirrored->start_session(a, nullptr));
    ASSERT_TRUE(s) << s.error().full();
    std::vector<json> events;
    ASSERT_TRUE(test_support::eventually([&] {
        events.clear();
        for (auto& r : cloud.requests())
            if (r.path == "/api/runtime-sessions/mirror/events") {
                auto body = json::parse(r.body);
                EXPECT_EQ(body["client_session_id"], s->id);
                for (auto& e : body["events"]) events.push_back(e);
            }
        return !events.empty() && events.back()["type"] == "completed";
    }, std::chrono::seconds(60)));
    bool saw_line = false;
    for (auto& e : events) {
        EXPECT_TRUE(e.contains("local_id"));
        if (e["type"] == "stdout") {
            saw_line = true;
            EXPECT_EQ(e["line"].get<std::string>().find("supersecret1234"), std::string::npos) << e.dump();
        }
    }
    EXPECT_TRUE(saw_line);

    a.task_id = kTaskId;
    a.session_id_override = kTaskId;
    const size_t before = cloud.request_count();
    auto t = core::block_on(rt, mirrored->start_session(a, nullptr));
    ASSERT_TRUE(t) << t.error().full();
    ASSERT_TRUE(test_support::eventually([&]() -> bool { return !mirrored->live_handle(kTaskId); }, std::chrono::seconds(60)));
    EXPECT_EQ(cloud.request_count(), before);
    core::block_on(rt, mirrored->shutdown_all());
}

TEST_F(RunnerTest, ShowTerminalTaskAnswersItsPromptInTmux) {
    if (!core::find_executable("tmux")) GTEST_SKIP() << "tmux not installed";
    test_support::PrivateTmux tmux;
    const auto attached = home.path() / "attached";
    const auto term = test_support::write_script(home.path() / "term", "echo \"$@\" > " + attached.string());
    test_support::ScopedEnv terminal{"TERMINAL", term.string()};
    agent_script("echo 'Tool: Bash'; printf 'Run it? [y/n] '; read ans; echo \"got $ans\"");
    auto t = task();
    cloud::ClaimedAgent a;
    a.show_terminal = true;
    a.dangerously_skip_permissions = false;
    a.allowed_tools = {"Bash"};
    t.agent = a;
    auto r = runner();
    run(r, t);
    ASSERT_TRUE(finished());
    bool answered = false;
    for (auto& l : message_lines()) answered = answered || l.find("got y") != std::string::npos;
    EXPECT_TRUE(answered);
    EXPECT_EQ(reports()[0]["status"], "completed");
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(attached); }, std::chrono::seconds(30)));
    std::string attach_args;
    std::getline(std::ifstream(attached), attach_args);
    EXPECT_NE(attach_args.find("velmora-" + kTaskId), std::string::npos) << attach_args;
}

}  // namespace
}  // namespace velmora::tasks
