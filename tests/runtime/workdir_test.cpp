// Task work folders against real git: isolation, collisions, leftovers, non-repositories, the id check
// and one worktree creation at a time per repository.
#include "runtime/workdir.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/process.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::runtime {
namespace {

namespace fs = std::filesystem;

const std::string kTask = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kTwin = "0f8fad5b-0000-4000-8000-000000000001";  // same first 8 characters

std::string git_out(const fs::path& cwd, std::vector<std::string> args) {
    core::Command cmd("git");
    cmd.args(args).cwd(cwd);
    auto r = core::run_capture_blocking(std::move(cmd));
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().full());
    return r ? r->out : std::string();
}

class WorkdirTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(repo);
        git_out(repo, {"init", "-q", "-b", "main"});
        git_out(repo, {"config", "user.email", "dev@example.test"});
        git_out(repo, {"config", "user.name", "Dev"});
        test_support::write_text(repo / "a.txt", "a\n");
        git_out(repo, {"add", "."});
        git_out(repo, {"commit", "-q", "-m", "start"});
    }

    core::Result<fs::path> prepare(const fs::path& root, const std::string& id) {
        return core::block_on(rt, workdir::prepare(root, id));
    }
    std::string branch_of(const fs::path& wt) {
        auto b = git_out(wt, {"rev-parse", "--abbrev-ref", "HEAD"});
        while (!b.empty() && b.back() == '\n') b.pop_back();
        return b;
    }

    test_support::TempHome home;
    fs::path repo = home.path() / "repo";
    core::Runtime rt{2};
};

TEST(WorkdirNames, FolderBranchAndIdCheck) {
    EXPECT_EQ(workdir::worktree_dir("/p", kTask), fs::path("/p/.velmora/tasks") / kTask);
    EXPECT_EQ(workdir::branch_for(kTask), "velmora/0f8fad5b");
    EXPECT_EQ(workdir::branch_for("abc"), "velmora/abc");
    EXPECT_TRUE(workdir::check_task_id(kTask));
    for (std::string bad : {"", "abc", "../../etc", "0f8fad5bd9cb469fa16570867728950e",
                            "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
                            "0f8fad5b-d9cb-469f-a165-70867728950/"}) {
        auto r = workdir::check_task_id(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().full(), "invalid session_id: must be a UUID");
    }
}

TEST_F(WorkdirTest, NewWorktreeOnItsOwnBranch) {
    auto wt = prepare(repo, kTask);
    ASSERT_TRUE(wt) << wt.error().full();
    EXPECT_EQ(*wt, repo / ".velmora" / "tasks" / kTask);
    EXPECT_TRUE(fs::exists(*wt / "a.txt"));
    EXPECT_EQ(branch_of(*wt), "velmora/0f8fad5b");
}

// The repository's hooks, monitor and checkout filter (an earlier session's agent could have written them) do
// not run when a task's worktree is made; the worktree still has the files.
TEST_F(WorkdirTest, TheRepositorysHooksMonitorAndFiltersDoNotRunOnTheWorktree) {
    const fs::path marker = home.path() / "marker";
    const auto planted =
        test_support::write_script(home.path() / "planted", "echo \"$0 $*\" >> '" + marker.string() + "'\ncat");
    for (const char* hook : {"post-checkout", "reference-transaction", "post-index-change"})
        fs::copy_file(planted, repo / ".git/hooks" / hook);
    test_support::write_text(repo / ".git/info/attributes", "* filter=planted\n");
    git_out(repo, {"config", "filter.planted.smudge", planted.string()});
    git_out(repo, {"config", "core.fsmonitor", planted.string()});
    auto wt = prepare(repo, kTask);
    ASSERT_TRUE(wt) << wt.error().full();
    EXPECT_TRUE(fs::exists(*wt / "a.txt"));
    EXPECT_FALSE(fs::exists(marker));
    // Plain git runs them: the fixture is sound.
    git_out(repo, {"worktree", "add", "-q", "-b", "plain", (home.path() / "plain").string()});
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(WorkdirTest, SharedPrefixCollidesAndRetriesWithTimestamp) {
    test_support::LogCapture log;
    ASSERT_TRUE(prepare(repo, kTask));
    auto second = prepare(repo, kTwin);
    ASSERT_TRUE(second) << second.error().full();
    auto b = branch_of(*second);
    EXPECT_TRUE(b.starts_with("velmora/0f8fad5b-")) << b;
    EXPECT_EQ(log.starting_with("git worktree add collided on branch name; retrying with timestamp suffix").size(), 1u);
}

TEST_F(WorkdirTest, SameTaskAgainRemovesTheLeftoverWorktree) {
    auto first = prepare(repo, kTask);
    ASSERT_TRUE(first);
    test_support::write_text(*first / "scratch.txt", "left behind\n");
    auto again = prepare(repo, kTask);
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(*again, *first);
    EXPECT_FALSE(fs::exists(*again / "scratch.txt"));
    EXPECT_TRUE(branch_of(*again).starts_with("velmora/0f8fad5b-"));
}

TEST_F(WorkdirTest, AFolderGitCannotRemoveFailsBothAttempts) {
    // Not a worktree: the forced removal refuses it, and the retry (only the branch changes) fails too.
    const auto folder = workdir::worktree_dir(repo, kTask);
    test_support::write_text(folder / "own.txt", "mine\n");
    auto r = prepare(repo, kTask);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().full().starts_with("git worktree add at " + folder.string() + " failed (exit Some(")) << r.error().full();
    EXPECT_TRUE(fs::exists(folder / "own.txt"));
}

// The tasks folder is in the workspace, which an earlier sandboxed agent wrote: a link there, on the way or in
// the task's own place, would take the checkout (or the removal of a leftover) elsewhere. Each is refused with
// the real worktree step, and the folder the link leads to stays as it was.
TEST_F(WorkdirTest, ALinkOnTheWayToTheTaskFolderIsRefused) {
    const fs::path outside = home.path() / "plugins";
    struct Case {
        std::string what;
        fs::path link;  // below the repository, to `outside`
    };
    const std::vector<Case> cases = {
        {".velmora", ".velmora"},
        {".velmora/tasks", ".velmora/tasks"},
        {"the task's own folder", fs::path(".velmora/tasks") / kTask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(repo / ".velmora");
        fs::remove_all(outside);
        fs::create_directories(outside);
        test_support::write_text(outside / "keep.txt", "mine\n");
        fs::create_directories((repo / c.link).parent_path());
        fs::create_symlink(outside, repo / c.link);
        auto r = prepare(repo, kTask);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "task worktree folder: " + (repo / c.link).string() + " is a link, refused");
        EXPECT_EQ(test_support::read_text(outside / "keep.txt"), "mine\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        EXPECT_EQ(git_out(repo, {"branch", "--list", "velmora/*"}), "");
    }
    // Without the link, the same task gets its worktree in a folder of its own.
    fs::remove_all(repo / ".velmora");
    auto made = prepare(repo, kTask);
    ASSERT_TRUE(made) << made.error().full();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(repo / ".velmora/tasks")));
    EXPECT_TRUE(fs::exists(*made / "a.txt"));
}

TEST_F(WorkdirTest, NotARepositoryIsTheRootWithoutLockOrFolder) {
    const auto plain = home.path() / "plain";
    fs::create_directories(plain);
    const size_t locks = workdir::repo_lock_count();
    auto r = prepare(plain, kTask);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, plain);
    EXPECT_FALSE(fs::exists(plain / ".velmora"));
    EXPECT_EQ(workdir::repo_lock_count(), locks);

    test_support::ScopedEnv no_git{"PATH", (home.path() / "empty-bin").string()};
    auto r2 = prepare(repo, kTask);
    ASSERT_TRUE(r2);
    EXPECT_EQ(*r2, repo);
}

TEST_F(WorkdirTest, AnIdThatIsNoUuidTouchesNothing) {
    auto r = prepare(repo, "../../outside");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "invalid session_id: must be a UUID");
    EXPECT_FALSE(fs::exists(repo / ".velmora"));
    EXPECT_EQ(git_out(repo, {"branch", "--list", "velmora/*"}), "");
}

TEST_F(WorkdirTest, OneLockForEveryPathTextOfARepository) {
    fs::create_symlink(repo, home.path() / "link");
    auto a = workdir::lock_for_repo(fs::canonical(repo));
    EXPECT_EQ(a, workdir::lock_for_repo(fs::canonical(repo.string() + "/")));
    EXPECT_EQ(a, workdir::lock_for_repo(fs::canonical(home.path() / "link")));
    EXPECT_NE(a, workdir::lock_for_repo(home.path()));
}

TEST_F(WorkdirTest, ConcurrentPreparesOfOneRepositoryNeverOverlap) {
    // A git in front of the real one marks each worktree add; a second add that starts while a
    // mark is held records an overlap.
    const auto bin = home.path() / "bin", marks = home.path() / "marks";
    fs::create_directories(marks);
    const std::string real_git = core::find_executable("git").value_or(fs::path("/usr/bin/git")).string();
    test_support::write_script(bin / "git",
        "case \" $* \" in *\" worktree add \"*)\n"
        "  mkdir \"" + marks.string() + "/held\" 2>/dev/null || echo overlap >> \"" +
        marks.string() + "/overlaps\"\n"
        "  sleep 0.3\n"
        "  \"" + real_git + "\" \"$@\"; rc=$?\n"
        "  rmdir \"" + marks.string() + "/held\"\n"
        "  exit $rc;;\n"
        "esac\n"
        "exec \"" + real_git + "\" \"$@\"");
    test_support::ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};

    const std::vector<std::string> ids = {"11111111-0000-4000-8000-000000000001", "22222222-0000-4000-8000-000000000002",
                                          "33333333-0000-4000-8000-000000000003", "44444444-0000-4000-8000-000000000004"};
    std::vector<std::thread> threads;
    std::vector<core::Result<fs::path>> results(ids.size(), core::fail("not run"));
    for (size_t i = 0; i < ids.size(); ++i) {
        // Half the calls name the repository with a trailing separator: still one lock.
        fs::path root = i % 2 ? fs::path(repo.string() + "/") : repo;
        threads.emplace_back([&, i, root] { results[i] = prepare(root, ids[i]); });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(results[i]) << results[i].error().full();
    EXPECT_FALSE(fs::exists(marks / "overlaps"));
    for (auto& id : ids) EXPECT_TRUE(fs::exists(workdir::worktree_dir(repo, id) / "a.txt"));
}

}  // namespace
}  // namespace velmora::runtime
