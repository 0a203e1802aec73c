/*
 * Runs shell sessions through the runtime manager on a real git repository and checks what is left
 * behind once each has ended. The first test lets a session's change go through the test, commit
 * and pull request steps; the second has a sandboxed session repoint origin and expects those
 * steps to be refused. Both wait for the live handle to disappear before they read the event log
 * and the session record, since the post-session steps still add to them after the shell is done.
 */
#include "runtime/post_session_runner.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "automation/session_log.hpp"
#include "core/files.hpp"
#include "core/git.hpp"
#include "core/process.hpp"
#include "runtime/manager.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs one git command to its end in cwd. A failed ASSERT leaves only this helper: the caller goes
// on, with the test already marked as failed.
void git(std::vector<std::string> args, const fs::path& cwd) {
    core::Command cmd("git");
    cmd.args(args).cwd(cwd);
    auto r = core::run_capture_blocking(std::move(cmd));
    ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().full());
}

// A workspace with one commit and a bare origin, and a gh on PATH that answers with a pull request's address.
void make_repository(const fs::path& home, const fs::path& ws, const fs::path& bin) {
    fs::create_directories(ws);
    fs::create_directories(bin);
    {
        // The unnamed stream closes at the end of this statement, so the script is fully written
        // before it is made executable and run.
        std::ofstream(bin / "gh") << "#!/bin/sh\necho https://example.test/o/r/pull/3\n";
        fs::permissions(bin / "gh", fs::perms::owner_all);
    }
    git({"init", "-q", "-b", "main"}, ws);
    // The identity goes into the repository's own config, so a later commit made in this workspace
    // finds it too, whatever the machine's settings are.
    git({"config", "user.email", "dev@example.test"}, ws);
    git({"config", "user.name", "Dev"}, ws);
    // An empty commit gives main a starting point without adding a file, so the session's new.txt
    // is the first content.
    git({"commit", "-q", "--allow-empty", "-m", "start"}, ws);
    git({"init", "-q", "--bare", (home / "origin.git").string()}, home);
    git({"remote", "add", "origin", (home / "origin.git").string()}, ws);
}

TEST(PostSessionRunner, ShellSessionEndsWithTestCommitAndPullRequestInItsLog) {
    test_support::TempHome home;
    const fs::path base = home.path() / ".velmora", ws = home.path() / "ws", bin = home.path() / "bin";
    make_repository(home.path(), ws, bin);
    // The fake gh comes first and so hides an installed one; the rest of PATH stays for git and
    // the shell.
    test_support::ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};

    // Declared before the manager, so it is destroyed after it: the manager runs on this executor.
    core::Runtime rt{2};
    auto m = core::block_on(rt, RuntimeManager::create(rt.executor(), base, RuntimeServices{.post_session = make_post_session_runner()}));
    CreateSessionArgs a{.runtime_kind = "shell", .workspace_path = ws.string(), .prompt = "echo change > new.txt"};
    a.close_stdin_after_prompt = true;
    model::PostSessionOptions opts;
    opts.auto_test = opts.auto_commit = opts.auto_pr = true;
    // Passes only if the session's command has already written new.txt and the test runs in the
    // workspace.
    opts.test_cmd_override = "test -f new.txt";
    a.post_session_options = opts;
    auto s = core::block_on(rt, m->start_session(a, nullptr));
    ASSERT_TRUE(s) << s.error().full();

    // The live handle goes only after the post-session run and the record's rewrite.
    std::vector<std::string> types;
    // Waits up to 3000 x 20 ms, about a minute. The log is read only once the handle is gone, and
    // the first non-empty read ends the loop, so no event is added to types twice.
    for (int i = 0; i < 3000 && (m->live_handle(s->id) || types.empty()); ++i) {
        std::this_thread::sleep_for(20ms);
        if (m->live_handle(s->id)) continue;
        auto ev = core::block_on(rt, automation::session_log::read_events(base, s->id));
        ASSERT_TRUE(ev);
        for (const auto& e : *ev) types.emplace_back(e.type_name());
    }
    EXPECT_THAT(types, ::testing::IsSupersetOf({"completed", "test_result", "commit_created", "pr_created"}));
    const auto completed = std::find(types.begin(), types.end(), "completed");
    // From "completed" on the list must match exactly: the steps in this order and nothing after
    // them. Without "completed" the range is empty and the check fails.
    EXPECT_THAT(std::vector<std::string>(completed, types.end()),
                ::testing::ElementsAre("completed", "test_result", "commit_created", "pr_created"));

    auto record = core::block_on(rt, m->get_session(s->id));
    ASSERT_TRUE(record && record->post_session);
    EXPECT_EQ(record->post_session->test, (model::StepResult{true, "test -f new.txt exited Some(0)"}));
    EXPECT_TRUE(record->post_session->commit->passed);
    // The address is the line the fake gh prints, so the record shows that its output was taken
    // over.
    EXPECT_EQ(record->post_session->pr, (model::StepResult{true, "PR https://example.test/o/r/pull/3"}));
}

// Names the profile it was asked for and wraps nothing: the session's shell runs here, as an agent inside would.
class NamingSandbox : public SandboxWrapper {
public:
    core::Result<std::string> wrap(adapters::CommandSpec&, const std::string& profile, const fs::path&,
                                   const std::string&, const fs::path&, const std::string&) override {
        return profile;
    }
};

// A sandboxed session's agent points origin at a remote of its own: the session's end says so in an event, its
// commit and push are refused, and so is every later git run of ours there. A session that leaves the repository
// as it was ends with the workspace no longer watched.
TEST(PostSessionRunner, ASandboxedSessionThatRepointsOriginIsRefusedAtItsEnd) {
    test_support::TempHome home;
    const fs::path base = home.path() / ".velmora", ws = home.path() / "ws", bin = home.path() / "bin";
    make_repository(home.path(), ws, bin);
    const fs::path agents = home.path() / "agents.git";
    // A real bare repository, so a push that was not refused would succeed here and show up in the
    // refs checked below.
    git({"init", "-q", "--bare", agents.string()}, home.path());
    test_support::ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};

    core::Runtime rt{2};
    auto m = core::block_on(rt, RuntimeManager::create(rt.executor(), base,
                                                       RuntimeServices{.sandbox = std::make_shared<NamingSandbox>(),
                                                                       .post_session = make_post_session_runner()}));
    // Runs the script as a sandboxed session and waits up to about a minute for its handle to go.
    // Returns the session's id, or an empty string if the start failed. It uses EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    auto start = [&](std::string script) {
        CreateSessionArgs a{.runtime_kind = "shell", .workspace_path = ws.string(), .prompt = std::move(script)};
        a.close_stdin_after_prompt = true;
        a.sandbox = true;
        a.sandbox_profile = "linux-bwrap";
        model::PostSessionOptions opts;
        opts.auto_commit = opts.auto_pr = true;
        a.post_session_options = opts;
        auto s = core::block_on(rt, m->start_session(a, nullptr));
        EXPECT_TRUE(s) << s.error().full();
        for (int i = 0; s && i < 3000 && m->live_handle(s->id); ++i) std::this_thread::sleep_for(20ms);
        return s ? s->id : std::string();
    };

    // Left as it was: nothing is watched once it ended.
    ASSERT_FALSE(start("true").empty());
    EXPECT_FALSE(core::git::watched(ws));

    // The new file gives the commit step something to commit, so a missing commit comes from the
    // refusal and not from an unchanged tree.
    const auto id = start("git remote set-url origin '" + agents.string() + "' && echo change > new.txt");
    auto ev = core::block_on(rt, automation::session_log::read_events(base, id));
    ASSERT_TRUE(ev);
    std::vector<std::string> types;
    std::string said;
    for (const auto& e : *ev) {
        types.emplace_back(e.type_name());
        // Each stderr line replaces the one before, so the last one is compared.
        if (const auto* line = std::get_if<model::Stderr>(&e.kinds())) said = line->line;
    }
    // The message names the resolved path, which differs from ws if the temporary directory is
    // reached through a symbolic link.
    const std::string refusal = "refused: the repository of " + fs::canonical(ws).string() +
                                " changed during a sandboxed session: origin's URL changed";
    EXPECT_EQ(said, "velmora: " + refusal);
    EXPECT_THAT(types, ::testing::IsSupersetOf({"stderr", "completed", "commit_failed"}));
    // The refusal must be logged before the session's end; a missing "stderr" gives the end
    // iterator and fails here too.
    EXPECT_LT(std::find(types.begin(), types.end(), "stderr"), std::find(types.begin(), types.end(), "completed"));
    auto record = core::block_on(rt, m->get_session(id));
    ASSERT_TRUE(record && record->post_session);
    EXPECT_EQ(record->post_session->commit, (model::StepResult{false, refusal}));
    EXPECT_EQ(record->post_session->pr, (model::StepResult{false, "skipped: no commit created"}));
    // Neither remote was ever pushed to during setup, so an empty ref list proves that nothing
    // arrived at the old origin or the new one.
    for (const fs::path& remote : {home.path() / "origin.git", agents}) {
        core::Command refs("git");
        refs.args({"for-each-ref"}).cwd(remote);
        auto listed = core::run_capture_blocking(std::move(refs));
        ASSERT_TRUE(listed && listed->status.success());
        EXPECT_EQ(listed->out, "") << remote;
    }
    // The refusal outlasts the session: asking for a git command in this workspace still fails,
    // with the same text.
    auto later = core::block_on(rt, core::git::command_for(ws));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().full(), refusal);
}

}  // namespace
}  // namespace velmora::runtime
