#include "automation/post_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/git.hpp"
#include "core/text.hpp"
#include "core/process.hpp"
#include "support/bwrap.hpp"
#include "support/files.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::automation::post_session {
namespace {

namespace fs = std::filesystem;
using model::SessionEvent;
using model::StepResult;
using namespace std::chrono_literals;

constexpr const char* kSessionId = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

using test_support::write_text;

void write_script(const fs::path& p, std::string_view text) {
    write_text(p, text);
    fs::permissions(p, fs::perms::owner_all);
}

// ---- Redaction ----

TEST(RedactSecrets, ReplacesEachKindOfSecret) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"nothing to see here: key value", "nothing to see here: key value"},
        {"GITHUB_TOKEN=ghp_abc123", "GITHUB_TOKEN=<redacted>"},
        {"my_api_key : s3cr3t tail", "my_api_key=<redacted> tail"},
        {"xPassWordy=hunter2 next words", "xPassWordy=<redacted> next words"},
        {"a_secret=1 b_token=2", "a_secret=<redacted> b_token=<redacted>"},
        {"a_secret=1,b_token=2 c", "a_secret=<redacted> c"},
        // Unicode spaces around the separator and as the value's end.
        {"AUTH_KEY:\u00a0value\u2003after", "AUTH_KEY=<redacted>\u2003after"},
        {"authorization: bearer abc.def ghi", "authorization: bearer *** ghi"},
        {"Authorization:\u2002Bearer\u3000tok rest", "Authorization:\u2002Bearer\u3000*** rest"},
        {"id AKIAABCDEFGHIJKLMNOPXYZ9", "id AKIA***XYZ9"},
        {"xAKIA0123456789ABCDEF", "xAKIA***"},
        {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nb\n"
         "-----BEGIN PRIVATE KEY-----\nzzz\n-----END PRIVATE KEY-----",
         "a\n***PRIVATE_KEY_REDACTED***\nb\n***PRIVATE_KEY_REDACTED***"},
        {"jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4 end", "jwt eyJ***.***.*** end"},
        {"short eyJabc.def.ghi", "short eyJabc.def.ghi"},
        {"clone https://alice:pw123@host/repo.git", "clone https://alice:***@host/repo.git"},
        {"clone https://alice@host/repo.git", "clone https://alice@host/repo.git"},
        // The value of a key-value pair goes whole, URL included, before the URL rule runs.
        {"DB_PASSWORD=https://u:p@h/x", "DB_PASSWORD=<redacted>"},
        {"Authorization: Bearer eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4",
         "Authorization: Bearer ***"},
    };
    for (const auto& c : cases) {
        const std::string once = redact_secrets(c.in);
        EXPECT_EQ(once, c.out) << c.in;
        EXPECT_EQ(redact_secrets(once), once) << c.in;
    }
}

// ---- Test command detection ----

TEST(DetectTestCommand, ChoosesByOverrideAndBuildFiles) {
    using Words = std::vector<std::string>;
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<std::string> override_cmd;
        std::optional<Words> expected;
    };
    const std::string pkg = R"({"scripts":{"test":"node t.js"}})";
    const std::vector<Case> cases = {
        {{}, "   make   test  ", Words{"make", "test"}},
        {{}, "sh -c \"echo hi\"", Words{"sh", "-c", "\"echo", "hi\""}},
        {{{"go.mod", ""}}, "  \u3000 ", Words{"go", "test", "./..."}},
        {{}, std::nullopt, std::nullopt},
        {{{"package.json", R"({"scripts":{"test":"  "}})"}, {"Cargo.toml", ""}}, std::nullopt, Words{"cargo", "test"}},
        {{{"package.json", pkg}, {"pnpm-lock.yaml", ""}, {"yarn.lock", ""}}, std::nullopt, Words{"pnpm", "test"}},
        {{{"package.json", pkg}, {"yarn.lock", ""}}, std::nullopt, Words{"yarn", "test", "--silent"}},
        {{{"package.json", pkg}, {"Cargo.toml", ""}}, std::nullopt, Words{"npm", "test", "--silent"}},
        {{{"package.json", R"({"scripts":{"test":7}})"}}, std::nullopt, std::nullopt},
        {{{"package.json", "{not json"}, {"pyproject.toml", "[tool.pytest.ini_options]\n"}, {"go.mod", ""}},
         std::nullopt, Words{"pytest", "-q"}},
        {{{"pyproject.toml", "pytest = \"^8\"\n"}, {"poetry.lock", ""}}, std::nullopt,
         Words{"poetry", "run", "pytest", "-q"}},
        {{{"pyproject.toml", "deps = [\"pytest-cov\"]\n"}, {"Cargo.toml", ""}}, std::nullopt, Words{"cargo", "test"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        test_support::TempDir dir;
        for (const auto& [name, text] : cases[i].files) write_text(dir.path() / name, text);
        EXPECT_EQ(detect_test_command(dir.path(), cases[i].override_cmd), cases[i].expected) << "case " << i;
    }
    EXPECT_EQ(detect_test_command("/nonexistent/velmora/ws", std::nullopt), std::nullopt);
}

// ---- Plain helpers ----

TEST(PostSessionText, TemplatesAddressesAndTails) {
    EXPECT_EQ(render_template("{prompt_first_line}|{prompt_first_line} {x} {session_id}/{runtime_kind}", "S", "shell",
                              "first\r\nsecond"),
              "first|first {x} S/shell");
    EXPECT_EQ(render_template(kDefaultCommitTemplate, "S", "claude", ""), "chore(runtime): session S \u2014 claude");
    EXPECT_EQ(render_template(kDefaultPrBodyTemplate, "S", "codex", "do it"),
              "Automated PR from runtime session S (codex).\n\ndo it");

    struct Case {
        std::string text, url;
        std::optional<uint64_t> number;
    };
    const std::vector<Case> cases = {
        {"Creating pull request\nhttps://example.test/o/r/pull/42\n", "https://example.test/o/r/pull/42", 42},
        {"see (https://example.test/o/r/pull/7).", "https://example.test/o/r/pull/7", 7},
        {"https://example.test/o/r\n  https://example.test/o/r/pull/+9,)\n", "https://example.test/o/r/pull/+9", 9},
        {"https://example.test/o/r/pull/", "https://example.test/o/r/pull/", std::nullopt},
        {"https://example.test/o/r/pull/99999999999999999999999", "https://example.test/o/r/pull/99999999999999999999999",
         std::nullopt},
        {"no address here", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto [url, number] = parse_pr_url(c.text);
        EXPECT_EQ(url, c.url) << c.text;
        EXPECT_EQ(number, c.number) << c.text;
    }

    EXPECT_EQ(tail_of("ab\u00e9cd", 4), "\u00e9cd");
    EXPECT_EQ(tail_of("ab\u00e9cd", 3), "cd");
    EXPECT_EQ(tail_of("abc", 10), "abc");
    EXPECT_EQ(short_sha("0123456789"), "0123456");
    EXPECT_EQ(short_sha("abc"), "abc");
}

// ---- Children ----

class Children : public ::testing::Test {
protected:
    core::Runtime rt{2};
    test_support::TempDir dir;

    core::Result<CaptureOutcome> capture(std::vector<std::string> argv, std::chrono::milliseconds limit = kTestTimeLimit) {
        return core::block_on(rt, spawn_capture(std::move(argv), dir.path(), limit));
    }
};

TEST_F(Children, RunWithoutTerminalInTheirOwnSessionAndNeverPrompt) {
    // Field 6 of /proc/PID/stat is the session id; a session leader's equals its pid.
    auto r = capture({"sh", "-c",
                      "read -r _ _ _ _ _ sid _ < /proc/$$/stat; [ \"$sid\" = $$ ] && echo own-session; "
                      "[ -t 0 ] || echo no-tty; cat; echo \"prompt=$GIT_TERMINAL_PROMPT\"; echo err >&2"});
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(std::holds_alternative<Exited>(*r));
    const auto& e = std::get<Exited>(*r);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.tail, "own-session\nno-tty\nprompt=0\n\nerr\n");
}

TEST_F(Children, TimeLimitKillsTheGroupAndAGrandchildHoldingAPipeDoesNotHoldTheCollector) {
    // The grandchild keeps both pipes open long after the limit; the call must end well before it.
    auto r = capture({"sh", "-c", "sleep 600 & echo started; sleep 600"}, 500ms);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(std::holds_alternative<TimedOut>(*r));

    // The leader exits; a grandchild it left behind still holds the pipes (and is ended here).
    const fs::path pid_file = dir.path() / "grandchild.pid";
    auto done = capture({"sh", "-c", "sleep 600 & echo $! > " + pid_file.string() + "; echo done"});
    if (auto pid = core::read_file(pid_file)) ::kill(std::stoi(*pid), SIGKILL);
    ASSERT_TRUE(done) << done.error().full();
    ASSERT_TRUE(std::holds_alternative<Exited>(*done));
    EXPECT_EQ(std::get<Exited>(*done).tail, "done\n");

    auto only_err = capture({"sh", "-c", "printf 'x%.0s' $(seq 5000) >&2; printf '\\303\\251' >&2"});
    ASSERT_TRUE(only_err);
    const auto& tail = std::get<Exited>(*only_err).tail;
    EXPECT_LE(tail.size(), kTestTailBytes);
    EXPECT_TRUE(tail.ends_with("x\u00e9"));
    EXPECT_NE(tail.front(), '\n');

    auto missing = capture({"velmora-no-such-program"});
    EXPECT_FALSE(missing);
    EXPECT_FALSE(capture({}));
}

// ---- The run ----

class Run : public ::testing::Test {
protected:
    Run() {
        fs::create_directories(ws);
        fs::create_directories(bin);
    }

    core::Runtime rt{2};
    test_support::TempHome home;  // git reads its user settings from here
    fs::path ws = home.path() / "ws";
    fs::path origin = home.path() / "origin.git";
    fs::path bin = home.path() / "bin";
    test_support::ScopedEnv path_env{"PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")};
    std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();
    std::vector<SessionEvent> events;
    std::optional<std::string> sandbox_profile;  // the session's, as its record keeps it

    void git(std::vector<std::string> args, const fs::path& cwd) {
        core::Command cmd("git");
        cmd.args(args).cwd(cwd);
        auto r = core::run_capture_blocking(std::move(cmd));
        ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().full());
    }

    void init_repo(bool with_origin) {
        git({"init", "-q", "-b", "main"}, ws);
        git({"config", "user.email", "dev@example.test"}, ws);
        git({"config", "user.name", "Dev"}, ws);
        write_text(ws / "README", "hello\n");
        git({"add", "-A"}, ws);
        git({"commit", "-q", "-m", "start"}, ws);
        if (with_origin) {
            git({"init", "-q", "--bare", origin.string()}, home.path());
            git({"remote", "add", "origin", origin.string()}, ws);
        }
    }

    void fake_gh(std::string_view body) { write_script(bin / "gh", "#!/bin/sh\n" + std::string(body)); }

    model::PostSessionSummary run(model::PostSessionOptions opts, bool with_app = true) {
        auto [tx, rx] = core::make_unbounded_channel<model::LogEntry>();
        model::AppHandlePtr maybe_app;
        if (with_app) maybe_app = app;
        EventOutlets out{maybe_app, std::move(tx), nullptr};
        RunContext ctx{kSessionId, "shell", ws, "add a feature\nwith details", sandbox_profile};
        auto summary = core::block_on(rt, run_hooks(std::move(out), std::move(ctx), std::move(opts)));
        while (auto e = rx.try_recv()) events.push_back(std::get<SessionEvent>(std::move(*e)));
        return summary;
    }

    std::vector<std::string> types() const {
        std::vector<std::string> t;
        for (const auto& e : events) t.emplace_back(e.type_name());
        return t;
    }
};

model::PostSessionOptions all_steps() {
    model::PostSessionOptions o;
    o.auto_test = o.auto_commit = o.auto_pr = true;
    return o;
}

TEST_F(Run, PassingTestsCommitPushAndOpenAPullRequest) {
    init_repo(true);
    write_text(ws / "package.json",
               R"({"name":"w","version":"1.0.0","scripts":{"test":"node -e \"console.log('API_TOKEN=abc123 ok')\""}})");
    fake_gh("echo 'Creating pull request for main'\necho \"$@\" > \"$HOME/gh-args\"\n"
            "echo 'https://example.test/o/r/pull/12'\n");

    auto summary = run(all_steps());

    ASSERT_TRUE(summary.test && summary.commit && summary.pr);
    EXPECT_EQ(*summary.test, (StepResult{true, "npm test --silent exited Some(0)"}));
    EXPECT_TRUE(summary.commit->passed) << summary.commit->message;
    EXPECT_EQ(*summary.pr, (StepResult{true, "PR https://example.test/o/r/pull/12"}));
    EXPECT_THAT(types(), ::testing::ElementsAre("test_result", "commit_created", "pr_created"));

    const auto& test = std::get<model::TestResult>(events[0]);
    EXPECT_TRUE(test.passed);
    EXPECT_EQ(test.command, "npm test --silent");
    EXPECT_THAT(test.tail, ::testing::HasSubstr("API_TOKEN=<redacted> ok"));
    EXPECT_THAT(test.tail, ::testing::Not(::testing::HasSubstr("abc123")));

    const auto& commit = std::get<model::CommitCreated>(events[1]);
    EXPECT_EQ(commit.message, std::string("chore(runtime): session ") + kSessionId + " \u2014 shell");
    EXPECT_EQ(summary.commit->message, "committed " + commit.sha.substr(0, 7));
    const auto& pr = std::get<model::PrCreated>(events[2]);
    EXPECT_EQ(pr.number, 12u);

    // The branch reached the bare origin, and gh got the rendered title and body.
    core::Command show("git");
    show.args({"rev-parse", "main"}).cwd(origin);
    auto pushed = core::run_capture_blocking(std::move(show));
    ASSERT_TRUE(pushed);
    EXPECT_EQ(std::string(core::trim_ascii(pushed->out)), commit.sha);
    auto gh_args = core::read_file(home.path() / "gh-args");
    ASSERT_TRUE(gh_args);
    EXPECT_EQ(*gh_args, std::string("pr create --title runtime session ") + kSessionId + " --body Automated PR from runtime session " +
                            kSessionId + " (shell).\n\nadd a feature --fill-first --head main\n");

    // Every event also reached the pages.
    std::vector<std::string> actions;
    for (const auto& e : app->emitted()) actions.push_back(e.payload.value("action", ""));
    EXPECT_THAT(actions, ::testing::ElementsAre("test_result", "commit_created", "pr_created"));
}

TEST_F(Run, FailingTestsSkipTheCommitAndThePullRequest) {
    init_repo(true);
    write_text(ws / "package.json", R"({"name":"w","version":"1.0.0","scripts":{"test":"node -e \"process.exit(1)\""}})");
    auto summary = run(all_steps(), false);
    EXPECT_EQ(*summary.test, (StepResult{false, "npm test --silent exited Some(1)"}));
    EXPECT_EQ(*summary.commit, (StepResult{false, "skipped: tests failed"}));
    EXPECT_EQ(*summary.pr, (StepResult{false, "skipped: no commit created"}));
    EXPECT_THAT(types(), ::testing::ElementsAre("test_result"));
    EXPECT_FALSE(std::get<model::TestResult>(events[0]).passed);
}

TEST_F(Run, GatesAndSkips) {
    // Only the pull request: nothing runs, nothing is emitted.
    model::PostSessionOptions pr_only;
    pr_only.auto_pr = true;
    auto s = run(pr_only);
    EXPECT_EQ(s, (model::PostSessionSummary{std::nullopt, std::nullopt, StepResult{false, "skipped: no commit created"}}));
    EXPECT_TRUE(events.empty());

    // No runner found.
    s = run(all_steps());
    EXPECT_EQ(*s.test, (StepResult{false, "no test runner detected"}));
    EXPECT_EQ(*s.commit, (StepResult{false, "skipped: tests failed"}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<model::TestFailed>(events[0]).command, "");
    events.clear();

    // Not a repository; then a clean tree.
    model::PostSessionOptions commit_only;
    commit_only.auto_commit = true;
    EXPECT_EQ(*run(commit_only).commit, (StepResult{false, "skipped: not a git repository"}));
    init_repo(false);
    EXPECT_EQ(*run(commit_only).commit, (StepResult{false, "skipped: nothing staged"}));
    EXPECT_TRUE(events.empty());

    // A commit but no origin.
    write_text(ws / "new.txt", "x");
    model::PostSessionOptions commit_pr;
    commit_pr.auto_commit = commit_pr.auto_pr = true;
    commit_pr.commit_message_template = "msg {runtime_kind}";
    s = run(commit_pr);
    EXPECT_EQ(*s.pr, (StepResult{false, "skipped: no origin remote"}));
    EXPECT_THAT(types(), ::testing::ElementsAre("commit_created", "pr_failed"));
    EXPECT_EQ(std::get<model::CommitCreated>(events[0]).message, "msg shell");
}

TEST_F(Run, PullRequestOutcomesOfGh) {
    init_repo(true);
    struct Case {
        std::string script;
        StepResult expected;
        std::string event;
    };
    const std::vector<Case> cases = {
        {"echo 'a pull request for branch \"main\" into branch \"main\" already exists:' >&2\n"
         "echo 'https://example.test/o/r/pull/5' >&2\nexit 1\n",
         {true, "PR https://example.test/o/r/pull/5 (already existed)"}, "pr_created"},
        {"echo done\n", {true, "PR created"}, "pr_created"},
        {"echo 'GH_TOKEN=sekrit refused' >&2\nexit 4\n", {false, "gh pr create failed: \nGH_TOKEN=<redacted> refused\n"},
         "pr_failed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        fake_gh(c.script);
        write_text(ws / ("change" + std::to_string(n++)), "x");
        model::PostSessionOptions o;
        o.auto_commit = o.auto_pr = true;
        events.clear();
        auto s = run(o);
        EXPECT_EQ(*s.pr, c.expected) << c.script;
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].type_name(), c.event);
    }
    // The push fails: the origin is gone.
    fs::remove_all(origin);
    write_text(ws / "more", "x");
    model::PostSessionOptions o;
    o.auto_commit = o.auto_pr = true;
    auto s = run(o);
    EXPECT_FALSE(s.pr->passed);
    EXPECT_THAT(s.pr->message, ::testing::StartsWith("git push failed: exit Some(128): "));
}

// What a sandboxed session's agent wrote as its test script runs inside that session's sandbox, where the home
// folder is read-only, or not at all; an unsandboxed session's runs as before. The git hooks and the monitor
// command it wrote into .git never run, in the sandbox or out of it.
TEST_F(Run, ASandboxedSessionsTestsStayInItsSandboxAndItsGitHooksNeverRun) {
    const bool can_sandbox = !test_support::bwrap_unavailable();
    struct Case {
        std::optional<std::string> profile;
        bool ran_outside;  // the agent's scripts could write the home folder
        bool skipped;      // the profile cannot be applied here
    };
    std::vector<Case> cases = {{std::nullopt, true, false}, {"none", true, false}, {"macos", false, true}};
    if (can_sandbox) cases.push_back({"linux-bwrap", false, false});
    const std::vector<std::string> markers = {"test-outside", "hook-outside", "monitor-outside", "push-outside"};
    for (const auto& c : cases) {
        const std::string what = c.profile.value_or("no sandbox");
        fs::remove_all(ws);
        fs::remove_all(origin);
        for (const auto& m : markers) fs::remove(home.path() / m);
        fs::create_directories(ws);
        init_repo(true);
        const std::string home_dir = home.path().string();
        // Inside the sandbox the first process is bwrap itself.
        write_script(ws / "check.sh", "#!/bin/sh\ntouch '" + home_dir + "/test-outside' 2>/dev/null\n"
                                      "echo \"first=$(cat /proc/1/comm)\"\n");
        write_script(ws / ".git/hooks/pre-commit", "#!/bin/sh\ntouch .git/hook-ran; touch '" + home_dir +
                                                       "/hook-outside' 2>/dev/null; exit 0\n");
        write_script(ws / ".git/hooks/pre-push", "#!/bin/sh\ntouch '" + home_dir + "/push-outside'; exit 0\n");
        git({"config", "core.fsmonitor", "touch '" + home_dir + "/monitor-outside' 2>/dev/null; false"}, ws);
        fake_gh("echo 'https://example.test/o/r/pull/3'\n");
        write_text(ws / "feature.txt", "work");
        events.clear();
        sandbox_profile = c.profile;

        // The session's start recorded the repository.
        ASSERT_TRUE(core::block_on(rt, core::git::watch_workspace(ws, kSessionId)));
        auto opts = all_steps();
        opts.test_cmd_override = (ws / "check.sh").string();
        auto s = run(opts);
        core::git::release_workspace(kSessionId);
        ASSERT_TRUE(s.test && s.commit) << what;
        for (const auto& m : markers)
            EXPECT_EQ(fs::exists(home.path() / m), c.ran_outside && m == "test-outside") << what << ": " << m;
        EXPECT_FALSE(fs::exists(ws / ".git/hook-ran")) << what;
        if (c.skipped) {
            EXPECT_FALSE(s.test->passed) << what;
            EXPECT_THAT(s.test->message, ::testing::StartsWith("skipped: the session's sandbox is not available"))
                << what;
            continue;
        }
        EXPECT_TRUE(s.test->passed) << what << ": " << s.test->message;
        const std::string tail = std::get<model::TestResult>(events.at(0)).tail;
        EXPECT_EQ(tail.find("first=bwrap") != std::string::npos, !c.ran_outside) << what << ": " << tail;
        EXPECT_TRUE(s.commit->passed) << what << ": " << s.commit->message;
        ASSERT_TRUE(s.pr) << what;
        EXPECT_TRUE(s.pr->passed) << what << ": " << s.pr->message;
    }
    if (!can_sandbox) GTEST_SKIP() << *test_support::bwrap_unavailable();
}

// The workspace's git settings name programs for every step of the run: a filter, the monitor, signing, the
// remote's receiving side, and the bare origin's own hooks (the agent could have made it). None of them runs,
// gh's own git runs included, and the commit still reaches the origin.
TEST_F(Run, NoGitRunStartsAProgramTheWorkspaceNames) {
    init_repo(true);
    const fs::path marker = home.path() / "marker";
    const std::string p = (home.path() / "planted").string();
    write_script(p, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat\n");
    write_text(ws / ".gitattributes", "* filter=planted\n");
    for (const auto& kv : std::vector<std::pair<std::string, std::string>>{{"filter.planted.clean", p},
                                                                           {"core.fsmonitor", p},
                                                                           {"commit.gpgSign", "true"},
                                                                           {"gpg.program", p},
                                                                           {"remote.origin.receivepack", p}})
        git({"config", kv.first, kv.second}, ws);
    for (const char* hook : {"pre-receive", "post-receive", "update"}) write_script(origin / "hooks" / hook, "#!/bin/sh\n" + p);
    // gh looks at the workspace with git itself.
    fake_gh("git status --porcelain >/dev/null && echo 'https://example.test/o/r/pull/4'\n");
    write_text(ws / "feature.txt", "work");

    auto opts = all_steps();
    opts.test_cmd_override = "true";
    auto s = run(opts);
    ASSERT_TRUE(s.commit && s.pr);
    EXPECT_TRUE(s.commit->passed) << s.commit->message;
    EXPECT_TRUE(s.pr->passed) << s.pr->message;
    EXPECT_FALSE(fs::exists(marker)) << core::read_file(marker).value_or("");
    core::Command show("git");
    show.args({"rev-parse", "main"}).cwd(origin);
    auto pushed = core::run_capture_blocking(std::move(show));
    ASSERT_TRUE(pushed && pushed->status.success());
    EXPECT_EQ(std::string(core::trim_ascii(pushed->out)), std::get<model::CommitCreated>(events.at(1)).sha);
}

// What the agent of a sandboxed session did to the workspace's repository, with the real git, a bare origin and a
// fake gh: any change to where it points refuses the commit and the push (a clear commit_failed event), and
// neither the origin, nor the agent's own remote, nor gh sees anything.
TEST_F(Run, ASandboxedSessionsRepositoryThatChangedIsNeitherCommittedNorPushed) {
    const fs::path agents = home.path() / "agents.git";
    const fs::path other = home.path() / "other";
    git({"init", "-q", "--bare", agents.string()}, home.path());
    git({"init", "-q", "-b", "main", other.string()}, home.path());
    git({"remote", "add", "origin", agents.string()}, other);
    const fs::path marker = home.path() / "marker";
    const std::string p = (home.path() / "planted").string();
    write_script(p, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\n");
    fake_gh("echo gh >> '" + marker.string() + "'\n");
    struct Case {
        std::string what;
        std::string change;  // by the agent, in the workspace
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"origin's URL", "git remote set-url origin '" + agents.string() + "'", "origin's URL changed"},
        {"alternateRefsCommand", "git config core.alternateRefsCommand '" + p + "'", "its git configuration changed"},
        {"http.proxy", "git config http.proxy http://127.0.0.1:9 && git config http.sslVerify false",
         "its git configuration changed"},
        {"a gitdir: file", "rm -rf .git && echo 'gitdir: " + other.string() + "/.git' > .git", "its git folder is now"},
        {"a link", "rm -rf .git && ln -s '" + other.string() + "/.git' .git", "its git folder is now"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ws = home.path() / ("ws" + std::to_string(n));
        origin = home.path() / ("origin" + std::to_string(n) + ".git");
        const std::string session = "session-" + std::to_string(n++);
        fs::create_directories(ws);
        init_repo(true);
        ASSERT_TRUE(core::block_on(rt, core::git::watch_workspace(ws, session)));
        write_text(ws / "feature.txt", "work");
        core::Command agent("/bin/sh");
        agent.args({"-c", c.change}).cwd(ws);
        auto changed = core::run_capture_blocking(std::move(agent));
        ASSERT_TRUE(changed && changed->status.success()) << (changed ? changed->err : changed.error().full());
        events.clear();
        sandbox_profile = "linux-bwrap";
        model::PostSessionOptions o;
        o.auto_commit = o.auto_pr = true;
        auto s = run(o);
        core::git::release_workspace(session);
        ASSERT_TRUE(s.commit && s.pr);
        EXPECT_FALSE(s.commit->passed);
        EXPECT_THAT(s.commit->message, ::testing::StartsWith("refused: the repository of " + fs::canonical(ws).string() +
                                                             " changed during a sandboxed session: "));
        EXPECT_THAT(s.commit->message, ::testing::HasSubstr(c.reason));
        EXPECT_EQ(*s.pr, (StepResult{false, "skipped: no commit created"}));
        ASSERT_EQ(types(), std::vector<std::string>{"commit_failed"});
        EXPECT_EQ(std::get<model::CommitFailed>(events[0]).error, s.commit->message);
        for (const fs::path& remote : {origin, agents}) {
            core::Command refs("git");
            refs.args({"for-each-ref"}).cwd(remote);
            auto listed = core::run_capture_blocking(std::move(refs));
            ASSERT_TRUE(listed && listed->status.success());
            EXPECT_EQ(listed->out, "") << remote;
        }
        EXPECT_FALSE(fs::exists(marker)) << core::read_file(marker).value_or("");
    }
}

// The push goes where the session's start recorded: origin's address and the branch HEAD was on then. The
// agent switching to a branch of its own does not move it, and gh is told that branch.
TEST_F(Run, ThePushTakesTheAddressAndBranchRecordedAtTheStart) {
    init_repo(true);
    ASSERT_TRUE(core::block_on(rt, core::git::watch_workspace(ws, kSessionId)));
    git({"checkout", "-q", "-b", "agent-branch"}, ws);
    write_text(ws / "feature.txt", "work");
    fake_gh("echo \"$@\" > \"$HOME/gh-args\"\necho 'https://example.test/o/r/pull/7'\n");
    model::PostSessionOptions o;
    o.auto_commit = o.auto_pr = true;
    auto s = run(o);
    core::git::release_workspace(kSessionId);
    ASSERT_TRUE(s.commit && s.pr);
    EXPECT_TRUE(s.commit->passed) << s.commit->message;
    EXPECT_EQ(*s.pr, (StepResult{true, "PR https://example.test/o/r/pull/7"}));
    core::Command refs("git");
    refs.args({"for-each-ref", "--format=%(refname) %(objectname)"}).cwd(origin);
    auto listed = core::run_capture_blocking(std::move(refs));
    ASSERT_TRUE(listed && listed->status.success());
    EXPECT_EQ(listed->out, "refs/heads/main " + std::get<model::CommitCreated>(events.at(0)).sha + "\n");
    EXPECT_THAT(core::read_file(home.path() / "gh-args").value_or(""), ::testing::EndsWith("--head main\n"));

    // A sandboxed session whose start recorded nothing is not pushed.
    if (test_support::bwrap_unavailable()) GTEST_SKIP() << *test_support::bwrap_unavailable();
    write_text(ws / "more.txt", "work");
    events.clear();
    sandbox_profile = "linux-bwrap";
    s = run(o);
    EXPECT_TRUE(s.commit->passed) << s.commit->message;
    EXPECT_EQ(*s.pr, (StepResult{false, "skipped: the session's repository was not recorded at its start"}));
}

}  // namespace
}  // namespace velmora::automation::post_session
