#include "runtime/post_session_runner.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "automation/session_log.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "runtime/manager.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void git(std::vector<std::string> args, const fs::path& cwd) {
    core::Command cmd("git");
    cmd.args(args).cwd(cwd);
    auto r = core::run_capture_blocking(std::move(cmd));
    ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().full());
}

TEST(PostSessionRunner, ShellSessionEndsWithTestCommitAndPullRequestInItsLog) {
    test_support::TempHome home;
    const fs::path base = home.path() / ".velmora", ws = home.path() / "ws", bin = home.path() / "bin";
    fs::create_directories(ws);
    fs::create_directories(bin);
    {
        std::ofstream(bin / "gh") << "#!/bin/sh\necho https://example.test/o/r/pull/3\n";
        fs::permissions(bin / "gh", fs::perms::owner_all);
    }
    test_support::ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};
    git({"init", "-q", "-b", "main"}, ws);
    git({"config", "user.email", "dev@example.test"}, ws);
    git({"config", "user.name", "Dev"}, ws);
    git({"commit", "-q", "--allow-empty", "-m", "start"}, ws);
    git({"init", "-q", "--bare", (home.path() / "origin.git").string()}, home.path());
    git({"remote", "add", "origin", (home.path() / "origin.git").string()}, ws);

    core::Runtime rt{2};
    auto m = core::block_on(rt, RuntimeManager::create(rt.executor(), base, RuntimeServices{.post_session = make_post_session_runner()}));
    CreateSessionArgs a{.runtime_kind = "shell", .workspace_path = ws.string(), .prompt = "echo change > new.txt"};
    a.close_stdin_after_prompt = true;
    model::PostSessionOptions opts;
    opts.auto_test = opts.auto_commit = opts.auto_pr = true;
    opts.test_cmd_override = "test -f new.txt";
    a.post_session_options = opts;
    auto s = core::block_on(rt, m->start_session(a, nullptr));
    ASSERT_TRUE(s) << s.error().full();

    // The live handle goes only after the post-session run and the record's rewrite.
    std::vector<std::string> types;
    for (int i = 0; i < 3000 && (m->live_handle(s->id) || types.empty()); ++i) {
        std::this_thread::sleep_for(20ms);
        if (m->live_handle(s->id)) continue;
        auto ev = core::block_on(rt, automation::session_log::read_events(base, s->id));
        ASSERT_TRUE(ev);
        for (const auto& e : *ev) types.emplace_back(e.type_name());
    }
    EXPECT_THAT(types, ::testing::IsSupersetOf({"completed", "test_result", "commit_created", "pr_created"}));
    const auto completed = std::find(types.begin(), types.end(), "completed");
    EXPECT_THAT(std::vector<std::string>(completed, types.end()),
                ::testing::ElementsAre("completed", "test_result", "commit_created", "pr_created"));

    auto record = core::block_on(rt, m->get_session(s->id));
    ASSERT_TRUE(record && record->post_session);
    EXPECT_EQ(record->post_session->test, (model::StepResult{true, "test -f new.txt exited Some(0)"}));
    EXPECT_TRUE(record->post_session->commit->passed);
    EXPECT_EQ(record->post_session->pr, (model::StepResult{true, "PR https://example.test/o/r/pull/3"}));
}

}  // namespace
}  // namespace velmora::runtime
