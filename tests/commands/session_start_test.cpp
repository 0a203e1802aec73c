// The session start commands against the real runtime manager: /bin/sh sessions, a user-defined runtime run
// through /bin/sh, retries and resumes that reach the page that asked, and a skill run.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/session_commands.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "runtime/manager_fixture.hpp"
#include "support/files.hpp"
#include "support/recording_app.hpp"
#include "support/temp_home.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using runtime::lines_of;

// Runs sessions on the runtime manager itself and checks them from two sides: the events the
// manager recorded, and what the recording app saw as the page. The fixture's helpers pick one
// session's lines and actions out of all emitted events. Tests wait for the session's end first
// and then poll the page side. The skill tests add a `claude` script that is put on PATH before
// the first test runs, and read back what it leaves beside itself.
class SessionStart : public runtime::ManagerTest {
protected:
    std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();

    // Reads the arguments from JSON text, as a page sends them, so that defaults and unknown keys
    // are covered too. A refused read is reported and answers default arguments.
    runtime::CreateSessionArgs payload(const std::string& text) {
        auto v = core::json::parse(text);
        EXPECT_TRUE(v) << text;
        auto args = runtime::read_create_session_payload(*v);
        EXPECT_TRUE(args) << args.error().full();
        return args.value_or(runtime::CreateSessionArgs{});
    }

    // The lines of the session's stdout events that reached the pages.
    std::vector<std::string> page_lines(const std::string& id) const {
        std::vector<std::string> out;
        for (auto& e : app->emitted()) {
            // Two levels are nested here: the bridge event carries `topic` and `action`, and its
            // inner `payload` carries `session_id` and `line`. An event without a topic reads as
            // empty text and is skipped.
            if (e.event != "velmora://bridge" || e.payload.value("topic", "") != "runtime_session") continue;
            auto& p = e.payload["payload"];
            if (e.payload.value("action", "") == "stdout" && p.value("session_id", "") == id)
                out.push_back(p.value("line", ""));
        }
        return out;
    }

    // Collects one session's actions in the order they were emitted, whatever the topic. Each
    // emitted event must hold an object under `payload`, since value() throws on other types.
    std::vector<std::string> page_actions(const std::string& id) const {
        std::vector<std::string> out;
        for (auto& e : app->emitted())
            if (e.payload["payload"].value("session_id", "") == id) out.push_back(e.payload.value("action", ""));
        return out;
    }

    // Lets a session that waits for one line finish, and waits for its end.
    void finish(runtime::RuntimeManager& m, const std::string& id) {
        EXPECT_TRUE(run(m.send_input(id, "go")));
        finished_events(m, id);
    }
};

TEST_F(SessionStart, CreateStartsTheSessionAndItsEventsReachThePages) {
    auto m = make();
    fs::create_directories(ws());
    auto args = payload(R"({"runtime_kind": "shell", "workspace_path": ")" + ws() +
                        R"(", "prompt": "echo hello; echo \"env=$KEEP\"", "env": {"KEEP": "1"}, "auto_pr": true,
                           "test_cmd": null, "not_a_key": [1]})");
    auto view = run(m->start_session(args, app));
    ASSERT_TRUE(view) << view.error().full();
    EXPECT_EQ(view->runtime_kind, "shell");
    EXPECT_EQ(view->workspace_path, ws());
    EXPECT_EQ(view->retry_count, 0u);
    EXPECT_EQ(view->max_retries, 0u);
    auto evs = finished_events(*m, view->id);
    EXPECT_EQ(lines_of(evs, "stdout"), (std::vector<std::string>{"hello", "env=1"}));
    // The manager's events are complete at this point, but the page's copy may lag behind, so the
    // count is polled before the lines are compared.
    EXPECT_TRUE(eventually([&] { return page_lines(view->id).size() == 2; }));
    EXPECT_EQ(page_lines(view->id), (std::vector<std::string>{"hello", "env=1"}));
    auto actions = page_actions(view->id);
    EXPECT_NE(std::find(actions.begin(), actions.end(), "completed"), actions.end());

    // Only auto_pr was given: the options exist with it alone on.
    auto meta = core::read_file(base / "runtime_sessions" / view->id / "meta.json");
    ASSERT_TRUE(meta);
    auto rec = core::json::read_text<model::Session>(*meta);
    ASSERT_TRUE(rec && rec->post_session_options);
    EXPECT_TRUE(rec->post_session_options->auto_pr);
    EXPECT_FALSE(rec->post_session_options->auto_test);
    EXPECT_FALSE(rec->post_session_options->auto_commit);
    EXPECT_FALSE(rec->post_session_options->test_cmd_override);
}

TEST_F(SessionStart, CreateFailuresCarryTheirWholeChain) {
    auto m = make();
    auto unknown = payload(R"({"runtime_kind": "nope", "workspace_path": "/tmp", "prompt": "x"})");
    auto r = run(m->start_session(unknown, app));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "runtime kind nope not registered");

    // A program that cannot be started: the start's context over the system's reason.
    discovery::CustomCliConfig cfg;
    cfg.kind = "custom:gone";
    cfg.name = "Gone";
    cfg.command = (home.path() / "no-such-tool").string();
    // Saving does not check that the program exists; the failure shows when a session starts it.
    ASSERT_TRUE(run(m->custom_runtimes().save(cfg)));
    fs::create_directories(ws());
    auto gone = run(m->start_session(payload(R"({"runtime_kind": "custom:gone", "workspace_path": ")" +
                                                             ws() + R"(", "prompt": "x"})"), app));
    ASSERT_FALSE(gone);
    EXPECT_GT(gone.error().chain().size(), 1u) << gone.error().full();
    EXPECT_NE(gone.error().full().find("No such file or directory"), std::string::npos) << gone.error().full();

    // With a limit of 1 the sleeping session takes the only place, so the second start is refused
    // and not queued. The sleep holds the place until stop_session ends it.
    ASSERT_TRUE(run(m->limits().set("shell", 1)));
    auto busy = run(m->start_session(shell("sleep 30", ws()), app));
    ASSERT_TRUE(busy);
    auto refused = run(m->start_session(shell("echo no", ws()), app));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), "concurrency_limit_reached: kind=shell limit=1");
    ASSERT_TRUE(run(m->stop_session(busy->id)));
    finished_events(*m, busy->id);
}

TEST_F(SessionStart, AUserDefinedRuntimeRunsThroughBinSh) {
    auto m = make();
    discovery::CustomCliConfig cfg;
    // Saving turns this into `custom:echo-tool`: lower case, a dash for the space and the prefix
    // in front. Sessions are started under that stored kind.
    cfg.kind = "Echo Tool";
    cfg.name = "Echo";
    cfg.command = "/bin/sh";
    cfg.args = {"-c"};
    // The prompt goes in as the last argument and not as input, so the command becomes /bin/sh -c
    // "echo from-custom; pwd". The second line of output then shows that it ran in the workspace.
    cfg.input_mode = discovery::CustomInputMode::ArgsOnly;
    auto saved = run(m->custom_runtimes().save(cfg));
    ASSERT_TRUE(saved) << saved.error().full();
    EXPECT_EQ(saved->kind, "custom:echo-tool");

    fs::create_directories(ws());
    auto args = payload(R"({"runtime_kind": "custom:echo-tool", "workspace_path": ")" + ws() +
                        R"(", "prompt": "echo from-custom; pwd"})");
    auto view = run(m->start_session(args, app));
    ASSERT_TRUE(view) << view.error().full();
    EXPECT_EQ(view->runtime_kind, "custom:echo-tool");
    auto evs = finished_events(*m, view->id);
    EXPECT_EQ(lines_of(evs, "stdout"), (std::vector<std::string>{"from-custom", ws()}));
    EXPECT_TRUE(eventually([&] { return page_lines(view->id).size() == 2; }));
}

TEST_F(SessionStart, RetryAndResumeStartCopiesWhoseOutputReachesThePage) {
    auto m = make();
    fs::create_directories(ws());
    // Prints the id of the session it follows, waits for a line, then exits with 3, so it ends as
    // failed, a state that allows a retry.
    auto a = shell("echo \"prior=$VELMORA_PRIOR_SESSION_ID\"; read x; exit 3", ws());
    a.max_retries = 1;
    // Started without a page; the retry is given one, which shows that each call chooses where its
    // own session's events go.
    auto first = run(m->start_session(a, nullptr));
    ASSERT_TRUE(first);
    finish(*m, first->id);

    auto retried = run(m->retry_session(first->id, app));
    ASSERT_TRUE(retried) << retried.error().full();
    EXPECT_EQ(retried->retry_count, 1u);
    EXPECT_EQ(retried->parent_session_id, first->id);
    finish(*m, retried->id);
    EXPECT_TRUE(eventually([&] { return !page_lines(retried->id).empty(); }));
    EXPECT_EQ(page_lines(retried->id), (std::vector<std::string>{"prior=" + first->id}));
    auto actions = page_actions(retried->id);
    EXPECT_NE(std::find(actions.begin(), actions.end(), "retry_scheduled"), actions.end());
    EXPECT_NE(std::find(actions.begin(), actions.end(), "failed"), actions.end());

    auto over = run(m->retry_session(retried->id, app));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().outermost(), "retry_exhausted: session " + retried->id + " has 1/1 retries");

    auto resumed = run(m->resume_session(retried->id, "echo again", app));
    ASSERT_TRUE(resumed) << resumed.error().full();
    // A resume is open even to a session whose retries are used up: the count starts again at 0,
    // the budget of 1 stays, and the given prompt replaces the old one.
    EXPECT_EQ(resumed->retry_count, 0u);
    EXPECT_EQ(resumed->max_retries, 1u);
    EXPECT_EQ(resumed->prompt, "echo again");
    finished_events(*m, resumed->id);
    EXPECT_TRUE(eventually([&] { return page_lines(resumed->id) == std::vector<std::string>{"again"}; }));
}

TEST_F(SessionStart, RetryAndResumeRefusalsAnswerTheirMessages) {
    auto m = make();
    fs::create_directories(ws());
    auto live = run(m->start_session(shell("read x", ws()), nullptr));
    ASSERT_TRUE(live);
    const std::string unknown = "0b0a3c57-3c2d-4f3e-9a55-7f6d1e2c9b10";
    struct Case {
        std::string op;
        std::string id;
        std::string message;
    };
    // The id's form is checked before the lookup, so even an empty id answers the UUID message.
    // The live session passes both and is refused for its state.
    const std::vector<Case> cases = {
        {"retry", "not-a-uuid", "invalid session_id: must be a UUID"},
        {"resume", "", "invalid session_id: must be a UUID"},
        {"retry", unknown, "session " + unknown + " not found"},
        {"resume", unknown, "session " + unknown + " not found"},
        {"retry", live->id, "cannot retry session " + live->id + " while in state Running"},
        {"resume", live->id, "cannot resume session " + live->id + " while in state Running"},
    };
    for (const auto& c : cases) {
        auto r = c.op == "retry" ? run(m->retry_session(c.id, app))
                                 : run(m->resume_session(c.id, std::nullopt, app));
        ASSERT_FALSE(r) << c.op << " " << c.id;
        EXPECT_EQ(r.error().outermost(), c.message);
    }
    finish(*m, live->id);
    // A session that never had a budget is never retried.
    auto r = run(m->retry_session(live->id, app));
    ASSERT_FALSE(r);
    // Once the session has ended its state no longer stands in the way; the budget of 0 does.
    EXPECT_EQ(r.error().outermost(), "retry_exhausted: session " + live->id + " has 0/0 retries");
}

// The keys are given as b, a and come out as a, b, because nlohmann::json sorts object keys. Its
// dump() throws on invalid UTF-8 by default, so the last check needs a builder that copes with
// such text.
TEST(RunSkillPrompt, RendersTheParametersPrettyWithSortedKeys) {
    EXPECT_EQ(build_run_skill_prompt("deploy", nlohmann::json{{"b", 1}, {"a", "x"}}),
              "Invoke the local skill `deploy` now, non-interactively, with these parameters (JSON). Do exactly what "
              "the skill defines; when done, the skill writes results back to the backend API itself.\n\n"
              "params = {\n  \"a\": \"x\",\n  \"b\": 1\n}");
    EXPECT_TRUE(build_run_skill_prompt("s", nullptr).ends_with("\n\nparams = null"));
    EXPECT_TRUE(build_run_skill_prompt("s", "text").ends_with("\n\nparams = \"text\""));
    // Text that is not UTF-8 does not stop the prompt.
    EXPECT_TRUE(build_run_skill_prompt("s", std::string("a\xff")).starts_with("Invoke the local skill `s`"));
}

// run_skill starts Claude Code. A stand-in records its arguments and the first line of its input beside itself
// and prints its working folder. The installed-tool scan is cached for the whole process, so the stand-in is on
// PATH before any test of this program starts a session.
const fs::path& fake_claude_dir() {
    static test_support::TempDir dir;
    return dir.path();
}

class FakeClaudeOnPath : public ::testing::Environment {
public:
    void SetUp() override {
        const fs::path& bin = fake_claude_dir();
        // Answers `--version` so that it passes as an installed tool. On a real run it finds its
        // own folder through $0, because the working folder is the project. `read` takes a single
        // line, so stdin.txt holds just the first line of the prompt.
        test_support::write_script(bin / "claude",
                                   "if [ \"$1\" = \"--version\" ]; then echo '2.0.0 (Claude Code)'; exit 0; fi\n"
                                   "here=$(dirname \"$0\")\n"
                                   "printf '%s\\n' \"$@\" > \"$here/argv.txt\"\n"
                                   "IFS= read -r first; printf '%s' \"$first\" > \"$here/stdin.txt\"\n"
                                   "echo \"cwd=$(pwd)\"");
        // The script's folder goes in front so that it wins over an installed `claude`; the rest
        // of PATH stays, as the script itself needs `dirname`.
        const char* old = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
    }
};
// Registered while globals are initialised, ahead of the test run. gtest takes ownership of the
// environment and deletes it, so nothing else may.
const auto* const fake_claude_env = ::testing::AddGlobalTestEnvironment(new FakeClaudeOnPath);

class RunSkill : public SessionStart {
protected:
    fs::path skills = home.path() / ".tolvek" / "skills";
    fs::path project = home.path() / "project";

    void SetUp() override { fs::create_directories(project); }

    // Returns after the session has ended, so the files written by the script are complete when a
    // test reads them. A refused start answers an empty view.
    runtime::SessionPublic start(RunSkillPayload p, runtime::RuntimeManager& m) {
        auto view = run(run_skill(m, app, std::move(p)));
        EXPECT_TRUE(view) << view.error().full();
        if (!view) return {};
        finished_events(m, view->id);
        return *view;
    }
};

TEST_F(RunSkill, CopiesTheSkillAfreshAndStartsClaudeInTheProject) {
    auto m = make();
    test_support::write_text(skills / "deploy" / "SKILL.md", "# deploy");
    test_support::write_text(skills / "deploy" / "scripts" / "run.sh", "echo run");
    // A leftover in the project's copy; it must be gone afterwards, which shows that the folder is
    // replaced and not merged.
    test_support::write_text(project / ".claude" / "skills" / "deploy" / "stale.txt", "old");

    auto view = start(RunSkillPayload{"deploy", nlohmann::json{{"env", "prod"}}, project.string(), "proj-1"}, *m);
    EXPECT_EQ(view.runtime_kind, "claude");
    EXPECT_EQ(view.workspace_path, project.string());
    EXPECT_EQ(view.project_id, "proj-1");
    EXPECT_EQ(view.retry_count, 0u);
    EXPECT_EQ(view.max_retries, 0u);
    EXPECT_EQ(view.prompt, build_run_skill_prompt("deploy", nlohmann::json{{"env", "prod"}}));
    const fs::path copy = project / ".claude" / "skills" / "deploy";
    EXPECT_EQ(core::read_file(copy / "SKILL.md").value_or(""), "# deploy");
    EXPECT_EQ(core::read_file(copy / "scripts" / "run.sh").value_or(""), "echo run");
    EXPECT_FALSE(fs::exists(copy / "stale.txt"));
    // The prompt goes in on standard input.
    EXPECT_EQ(core::read_file(fake_claude_dir() / "stdin.txt").value_or(""),
              "Invoke the local skill `deploy` now, non-interactively, with these parameters (JSON). Do exactly what "
              "the skill defines; when done, the skill writes results back to the backend API itself.");
    EXPECT_TRUE(eventually([&] { return page_lines(view.id) == std::vector<std::string>{"cwd=" + project.string()}; }));
}

TEST_F(RunSkill, ANameThatIsNoPlainFolderOrAMissingSkillCopiesNothingButStillStarts) {
    auto m = make();
    // Lies beside the skills folder: following `..` as a skill name would copy it into the
    // project.
    test_support::write_text(home.path() / ".tolvek" / "secret.txt", "s");
    test_support::write_text(project / ".claude" / "skills" / "keep" / "a.txt", "a");
    // `..` and `../skills` lead out of the skills folder, `.` and an empty name mean the folder
    // itself, and `/etc` would replace the whole path, since joining an fs::path with an absolute
    // one drops the left side. `missing` is a plain name with no folder behind it.
    for (std::string name : {"..", ".", "", "../skills", "a/b", "missing", "/etc"}) {
        auto view = start(RunSkillPayload{name, nullptr, project.string(), std::nullopt}, *m);
        EXPECT_EQ(view.runtime_kind, "claude") << name;
        EXPECT_FALSE(view.project_id) << name;
        EXPECT_TRUE(view.prompt.ends_with("params = null")) << name;
    }
    // Nothing outside the skill folder was copied or removed.
    EXPECT_FALSE(fs::exists(project / ".claude" / "secret.txt"));
    EXPECT_FALSE(fs::exists(project / ".claude" / "skills" / "secret.txt"));
    // Replacing the target for `.` or an empty name would wipe all the project's skills; this file
    // shows that it did not happen.
    EXPECT_TRUE(fs::exists(project / ".claude" / "skills" / "keep" / "a.txt"));
    EXPECT_FALSE(fs::exists(project / "etc"));
}

TEST_F(RunSkill, AProjectWhoseSkillFolderCannotBeMadeStillStarts) {
    auto m = make();
    test_support::write_text(skills / "deploy" / "SKILL.md", "# deploy");
    // Occupies the path with a file, so no folder can be made beneath it. The session must start
    // all the same, and the file must keep its text.
    test_support::write_text(project / ".claude", "a file where the folder would go");
    auto view = start(RunSkillPayload{"deploy", nullptr, project.string(), std::nullopt}, *m);
    EXPECT_EQ(view.runtime_kind, "claude");
    EXPECT_EQ(core::read_file(project / ".claude").value_or(""), "a file where the folder would go");
}

}  // namespace
}  // namespace velmora::commands
