#include "workbench/git.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/scoped_env.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velmora::workbench {
namespace {

namespace fs = std::filesystem;

template <class T>
T run(boost::asio::awaitable<T> task) {
    static core::Runtime rt(2);
    return core::block_on(rt, std::move(task));
}

// Runs a shell script in `dir`; fails the test when it fails.
std::string sh(const fs::path& dir, const std::string& script) {
    core::Command cmd("/bin/sh");
    cmd.args({"-c", script}).cwd(dir);
    auto r = core::run_capture_blocking(cmd);
    EXPECT_TRUE(r && r->status.success()) << script << ": " << (r ? r->err : r.error().full());
    return r ? r->out : "";
}

using test_support::write_text;

class GitRepoTest : public ::testing::Test {
protected:
    test_support::TempHome home;
    test_support::ScopedEnv an{"GIT_AUTHOR_NAME", "T"}, ae{"GIT_AUTHOR_EMAIL", "t@example.com"},
        cn{"GIT_COMMITTER_NAME", "T"}, ce{"GIT_COMMITTER_EMAIL", "t@example.com"};
    fs::path repo = home.path() / "repo";

    void SetUp() override {
        fs::create_directories(repo / "sub");
        sh(repo, "git init -q -b main && echo a > a.txt && echo r > README.md && echo s > sub/s.txt && "
                 "git add -A && git commit -qm one");
    }
    std::string ws() const { return repo.string(); }
};

TEST(GitPieces, WorkspaceCheck) {
    struct Case {
        std::string path, error;
    };
    for (const auto& c : std::vector<Case>{{"   ", "workspace_path required"},
                                           {"", "workspace_path required"},
                                           {"repo", "workspace_path must be an absolute path"},
                                           {"\\repo", "workspace_path must be an absolute path"},
                                           {"/repo", ""}}) {
        auto r = validate_workspace(c.path);
        EXPECT_EQ(r ? "" : r.error().full(), c.error) << c.path;
    }
}

TEST(GitPieces, AheadBehind) {
    using P = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(parse_ahead_behind("ahead 2, behind 3"), P(2, 3));
    EXPECT_EQ(parse_ahead_behind("ahead 3"), P(3, 0));
    EXPECT_EQ(parse_ahead_behind("behind 4"), P(0, 4));
    EXPECT_EQ(parse_ahead_behind("ahead +5"), P(5, 0));
    EXPECT_EQ(parse_ahead_behind("ahead many"), P(0, 0));
    EXPECT_EQ(parse_ahead_behind("gone"), P(0, 0));
    EXPECT_EQ(parse_ahead_behind(""), P(0, 0));
    EXPECT_EQ(parse_ahead_behind("ahead 99999999999"), P(0, 0));
}

TEST(GitPieces, FileStatusLines) {
    const std::string porcelain = "?? new.txt\n M a.rs\nM  b.rs\nMM c.rs\nR  old.rs -> new.rs\nUU u.rs\r\nxy\n";
    const std::vector<GitFileStatus> want{{"/repo/new.txt", "??"}, {"/repo/a.rs", "M"},
                                          {"/repo/b.rs", "M"},     {"/repo/c.rs", "M"},
                                          {"/repo/old.rs -> new.rs", "R"}, {"/repo/u.rs", "U"}};
    EXPECT_EQ(parse_file_statuses(porcelain, "/repo", ""), want);
    EXPECT_EQ(parse_file_statuses(porcelain, "/repo/", ""), want);

    // Below the top level git still prints paths from the top.
    const std::vector<GitFileStatus> below{{"/repo/sub/x.txt", "M"},
                                           {"/repo/top.txt", "M"},
                                           {"/repo/sub/\"q \\\"x\\\".txt\"", "??"},
                                           {"/repo/sub/a -> b", "R"}};
    EXPECT_EQ(parse_file_statuses(" M sub/x.txt\n M top.txt\n?? \"sub/q \\\"x\\\".txt\"\nR  sub/a -> sub/b\n",
                                  "/repo/sub", "sub/"),
              below);
}

TEST_F(GitRepoTest, RepoStatusCleanDirtyAndDetached) {
    auto s = run(git_repo_status({ws()}));
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(to_json(*s).dump(),
              nlohmann::ordered_json({{"root", fs::canonical(repo).string()}, {"current_branch", "main"},
                                      {"detached", false}, {"dirty", false}})
                  .dump());
    EXPECT_TRUE(run(git_file_statuses({ws()})).value().empty());

    write_text(repo / "a.txt", "changed\n");
    EXPECT_TRUE(run(git_repo_status({ws()})).value().dirty);

    sh(repo, "git checkout -q . && git checkout -q --detach HEAD");
    s = run(git_repo_status({ws()}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->current_branch, "HEAD");
    EXPECT_TRUE(s->detached);
    const auto branches = run(git_list_branches({ws()})).value();
    for (const auto& b : branches) EXPECT_FALSE(b.is_current) << b.name;
}

// The workspace's .git/config is the agent's to write: none of the workbench's git runs, a checkout or a new
// worktree the user asked for included, starts the file-system monitor command, the hooks or the filter it
// names.
TEST_F(GitRepoTest, TheWorkspacesMonitorHooksAndFiltersNeverRun) {
    const fs::path monitor = home.path() / "monitor-ran";
    const fs::path hooked = home.path() / "hook-ran";
    const fs::path filtered = home.path() / "filter-ran";
    sh(repo, "git config core.fsmonitor 'touch " + monitor.string() + "; false'");
    fs::create_directories(home.path() / "hooks");
    test_support::write_script(home.path() / "hooks/post-checkout", "touch " + hooked.string());
    test_support::write_script(home.path() / "hooks/reference-transaction", "touch " + hooked.string());
    sh(repo, "git config core.hooksPath " + (home.path() / "hooks").string());
    const auto filter = test_support::write_script(home.path() / "filter", "touch " + filtered.string() + "; cat");
    sh(repo, "echo '* filter=planted' > .git/info/attributes && git config filter.planted.clean " + filter.string() +
                 " && git config filter.planted.smudge " + filter.string());
    // The fixture is sound: plain git obeys all three.
    sh(repo, "touch -d @2000 README.md && git status --porcelain >/dev/null && git checkout -q -b plain && "
             "git checkout -q main");
    ASSERT_TRUE(fs::exists(monitor));
    ASSERT_TRUE(fs::exists(hooked));
    ASSERT_TRUE(fs::exists(filtered));
    fs::remove(monitor);
    fs::remove(hooked);
    fs::remove(filtered);
    write_text(repo / "a.txt", "changed\n");
    sh(repo, "touch -d @3000 README.md");

    ASSERT_TRUE(run(git_repo_status({ws()})));
    ASSERT_TRUE(run(git_file_statuses({ws()})));
    ASSERT_TRUE(run(git_list_branches({ws()})));
    ASSERT_TRUE(run(git_list_worktrees({ws()})));
    auto made = run(git_checkout({ws(), "feature", true, std::nullopt}));
    ASSERT_TRUE(made) << made.error().full();
    auto added = run(git_add_worktree({ws(), "side", ""}));
    ASSERT_TRUE(added) << added.error().full();
    EXPECT_TRUE(fs::exists(fs::path(added->path) / "README.md"));
    EXPECT_FALSE(fs::exists(monitor));
    EXPECT_FALSE(fs::exists(hooked));
    EXPECT_FALSE(fs::exists(filtered));
}

TEST_F(GitRepoTest, OutsideARepositoryGitsOwnMessageIsTheError) {
    test_support::TempDir plain;
    auto s = run(git_repo_status({plain.path().string()}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full().rfind("fatal: not a git repository", 0), 0u) << s.error().full();
}

TEST_F(GitRepoTest, FileStatusesWithRenamesAndBelowTheTopLevel) {
    sh(repo, "git mv a.txt b.txt && echo new > n.txt && echo more >> sub/s.txt && echo u > sub/u.txt");
    auto all = run(git_file_statuses({ws()}));
    ASSERT_TRUE(all) << all.error().full();
    const std::vector<GitFileStatus> want{{ws() + "/a.txt -> b.txt", "R"},
                                          {ws() + "/sub/s.txt", "M"},
                                          {ws() + "/n.txt", "??"},
                                          {ws() + "/sub/u.txt", "??"}};
    EXPECT_EQ(*all, want);

    // From the sub folder each path still names the changed file.
    auto below = run(git_file_statuses({(repo / "sub").string()}));
    ASSERT_TRUE(below) << below.error().full();
    for (const auto& f : *below) {
        if (f.status == "R") continue;
        EXPECT_TRUE(fs::exists(f.path)) << f.path;
    }
    const std::vector<std::string> paths = [&] {
        std::vector<std::string> p;
        for (const auto& f : *below) p.push_back(f.path);
        return p;
    }();
    EXPECT_NE(std::find(paths.begin(), paths.end(), (repo / "sub" / "s.txt").string()), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), (repo / "n.txt").string()), paths.end());
}

TEST_F(GitRepoTest, BranchesWithUpstreamAheadBehindAndRemotes) {
    const fs::path clone = home.path() / "clone";
    sh(home.path(), "git clone -q repo clone");
    sh(clone, "git checkout -q -b solo && git checkout -q main && echo c >> a.txt && git commit -qam two");
    sh(repo, "echo d > d.txt && git add d.txt && git commit -qm three && echo e > e.txt && git add e.txt && "
             "git commit -qm four");
    sh(clone, "git fetch -q origin");
    auto branches = run(git_list_branches({clone.string()}));
    ASSERT_TRUE(branches) << branches.error().full();
    ASSERT_EQ(branches->size(), 3u);
    const auto& main = (*branches)[0];
    EXPECT_EQ(main.name, "main");
    EXPECT_TRUE(main.is_current);
    EXPECT_EQ(main.upstream, "origin/main");
    EXPECT_EQ(main.ahead, 1u);
    EXPECT_EQ(main.behind, 2u);
    EXPECT_EQ((*branches)[1].name, "solo");
    EXPECT_FALSE((*branches)[1].upstream);
    EXPECT_EQ((*branches)[2].name, "origin/main");  // origin/HEAD is left out
    EXPECT_TRUE((*branches)[2].is_remote);
    EXPECT_EQ(to_json((*branches)[2]).dump(),
              R"({"name":"origin/main","is_current":false,"is_remote":true,"upstream":null,"ahead":0,"behind":0})");

    // An upstream that is gone keeps its name and counts nothing.
    sh(clone, "git branch -q -u origin/main solo && git update-ref -d refs/remotes/origin/main");
    branches = run(git_list_branches({clone.string()}));
    ASSERT_TRUE(branches);
    EXPECT_EQ((*branches)[1].upstream, "origin/main");
    EXPECT_EQ((*branches)[1].ahead + (*branches)[1].behind, 0u);
}

TEST_F(GitRepoTest, CheckoutNeverTreatsTheNameAsAFile) {
    write_text(repo / "README.md", "unsaved work\n");
    auto r = run(git_checkout({ws(), "README.md", false, std::nullopt}));
    EXPECT_FALSE(r);
    std::ifstream in(repo / "README.md");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "unsaved work\n");

    ASSERT_TRUE(run(git_checkout({ws(), "feat", true, std::string("  ")})));
    EXPECT_EQ(run(git_repo_status({ws()})).value().current_branch, "feat");
    ASSERT_TRUE(run(git_checkout({ws(), "from-main", true, std::string("main")})));
    ASSERT_TRUE(run(git_checkout({ws(), "main", false, std::string("ignored")})));
    EXPECT_EQ(run(git_repo_status({ws()})).value().current_branch, "main");

    struct Case {
        GitCheckoutArgs args;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {{ws(), "  ", false, std::nullopt}, "branch name required"},
             {{ws(), "-f", false, std::nullopt}, "branch name must not begin with '-'"},
             {{ws(), "x", true, std::string("--orphan")}, "start point must not begin with '-'"},
             {{"rel", "x", false, std::nullopt}, "workspace_path must be an absolute path"},
         }) {
        auto e = run(git_checkout(c.args));
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().full(), c.error);
    }
}

TEST_F(GitRepoTest, DeleteBranchRefusesUnmergedUnlessForced) {
    sh(repo, "git checkout -q -b side && echo x > x.txt && git add x.txt && git commit -qm side && "
             "git checkout -q main");
    auto r = run(git_delete_branch({ws(), "side", false}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("not fully merged"), std::string::npos) << r.error().full();
    ASSERT_TRUE(run(git_delete_branch({ws(), "side", true})));
    EXPECT_EQ(sh(repo, "git branch --list side"), "");
    auto dash = run(git_delete_branch({ws(), "-r", true}));
    ASSERT_FALSE(dash);
    EXPECT_EQ(dash.error().full(), "branch name must not begin with '-'");
}

TEST(GitPieces, WorktreePorcelain) {
    auto list = parse_worktree_list(
        "worktree /r\nHEAD abc\nbranch refs/heads/main\n\n\n"
        "worktree /r/.velmora/worktrees/x\nHEAD def\ndetached\nlocked because\nprunable gone\n\n"
        "worktree /r/f\nbranch refs/heads/refs/heads/feature/x");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(to_json(list[0]).dump(),
              R"({"path":"/r","branch":"main","head":"abc","is_main":true,"detached":false,"locked":false,"dirty":false})");
    EXPECT_FALSE(list[1].branch);
    EXPECT_TRUE(list[1].detached && list[1].locked && !list[1].is_main);
    EXPECT_EQ(list[2].branch, "feature/x");

    for (std::string bad : {"  ", "a/b", "a\\b", "x..y", ".."}) EXPECT_FALSE(sanitize_worktree_name(bad)) << bad;
    EXPECT_EQ(sanitize_worktree_name("  ").error().full(), "worktree name required");
    EXPECT_EQ(sanitize_worktree_name("a\\b").error().full(), "worktree name must not contain '/', '\\' or '..'");
    EXPECT_EQ(sanitize_worktree_name(" feat ").value(), "feat");
}

TEST_F(GitRepoTest, WorktreesAddListLockAndRemove) {
    auto added = run(git_add_worktree({ws(), " feat ", "  "}));
    ASSERT_TRUE(added) << added.error().full();
    const std::string folder = fs::canonical(repo).string() + "/.velmora/worktrees/feat";
    EXPECT_EQ(added->path, folder);
    EXPECT_EQ(added->branch, "feat");
    EXPECT_TRUE(fs::is_directory(folder));
    write_text(fs::path(folder) / "wip.txt", "x");
    sh(repo, "git worktree add -q --detach ../det HEAD && git worktree lock ../det");

    auto list = run(git_list_worktrees({ws()}));
    ASSERT_TRUE(list) << list.error().full();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_TRUE((*list)[0].is_main);
    EXPECT_EQ((*list)[0].branch, "main");
    auto at = [&](const std::string& path) {
        for (const auto& w : *list)
            if (w.path == path) return w;
        ADD_FAILURE() << "no worktree " << path;
        return Worktree{};
    };
    const std::string det = fs::canonical(home.path()).string() + "/det";
    EXPECT_TRUE(at(folder).dirty);
    EXPECT_FALSE(at(folder).is_main);
    EXPECT_EQ(at(folder).branch, "feat");
    EXPECT_TRUE(at(det).detached);
    EXPECT_TRUE(at(det).locked);
    EXPECT_FALSE(at(det).branch);
    EXPECT_FALSE(at(det).dirty);

    // A worktree whose folder is gone is listed, not dirty.
    sh(repo, "git worktree unlock ../det && echo x > ../det/dirt && rm -rf ../det");
    list = run(git_list_worktrees({ws()}));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_FALSE(at(det).dirty);

    auto refused = run(git_remove_worktree({ws(), folder, false}));
    EXPECT_FALSE(refused);
    EXPECT_TRUE(fs::exists(folder));
    ASSERT_TRUE(run(git_remove_worktree({ws(), folder, true})));
    EXPECT_FALSE(fs::exists(folder));

    struct Case {
        GitRemoveWorktreeArgs args;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{{ws(), " ", false}, "worktree path required"},
                                           {{ws(), "wt", false}, "worktree path must be an absolute path"}}) {
        auto e = run(git_remove_worktree(c.args));
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().full(), c.error);
    }
    auto dash = run(git_add_worktree({ws(), "x", "-f"}));
    ASSERT_FALSE(dash);
    EXPECT_EQ(dash.error().full(), "start point must not begin with '-'");
}

// The workspace is written by agents: a link where the worktrees go (on the way or in the worktree's own place)
// is refused for the add and the removal alike, and nothing reaches the folder it leads to.
TEST_F(GitRepoTest, ALinkOnTheWayToAWorktreeIsRefused) {
    const fs::path outside = home.path() / "plugins";
    const std::string top = fs::canonical(repo).string();
    for (const std::string link : {".velmora", ".velmora/worktrees", ".velmora/worktrees/feat"}) {
        SCOPED_TRACE(link);
        fs::remove_all(repo / ".velmora");
        fs::remove_all(outside);
        fs::create_directories(outside / "feat");
        fs::create_directories((repo / link).parent_path());
        fs::create_symlink(link == ".velmora/worktrees/feat" ? outside / "feat" : outside, repo / link);
        const std::string said = top + "/" + link + " is a link, refused";
        auto added = run(git_add_worktree({ws(), "feat", ""}));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().full(), said);
        auto removed = run(git_remove_worktree({ws(), top + "/.velmora/worktrees/feat", true}));
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().full(), said);
        EXPECT_TRUE(fs::is_empty(outside / "feat"));
        EXPECT_EQ(sh(repo, "git branch --list feat"), "");
    }
}

TEST(GitPieces, PullRequestList) {
    auto prs = parse_pr_list(R"([
        {"number":7,"state":"OPEN","url":"u","headRefName":"feat","statusCheckRollup":[
            {"conclusion":"SUCCESS"},{"conclusion":"FAILURE"},{"conclusion":""},{"state":"ERROR"},
            {"conclusion":"NEUTRAL"},{"state":"PENDING"},5]},
        {"number":0,"headRefName":"zero"},{"number":-1,"headRefName":"neg"},{"number":1.5,"headRefName":"frac"},
        {"number":3,"headRefName":""},{"number":4},
        {"number":9,"headRefName":"bare","state":5}])");
    ASSERT_EQ(prs.size(), 2u);
    EXPECT_EQ(to_json(prs[0]).dump(),
              R"({"number":7,"state":"OPEN","url":"u","head_branch":"feat","checks_failed":2,"checks_total":7})");
    EXPECT_EQ(to_json(prs[1]).dump(),
              R"({"number":9,"state":"","url":"","head_branch":"bare","checks_failed":0,"checks_total":0})");
    for (std::string text : {"[]", "{}", "not json", ""}) EXPECT_TRUE(parse_pr_list(text).empty()) << text;
}

TEST_F(GitRepoTest, PullRequestsComeFromGhInTheWorkspace) {
    test_support::TempDir bin;
    const fs::path gh = bin.path() / "gh";
    write_text(gh, "#!/bin/sh\n"
              "[ \"$LC_ALL\" = C ] || exit 3\n"
              "pwd > \"$0.cwd\"; echo \"$@\" > \"$0.args\"\n"
              "[ -f \"$0.fail\" ] && exit 1\n"
              "echo '[{\"number\":12,\"state\":\"MERGED\",\"url\":\"https://x/12\",\"headRefName\":\"feat\"}]'\n");
    ::chmod(gh.c_str(), 0755);
    test_support::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");

    auto prs = run(git_list_prs({ws()}));
    ASSERT_TRUE(prs);
    ASSERT_EQ(prs->size(), 1u);
    EXPECT_EQ((*prs)[0].number, 12u);
    EXPECT_EQ((*prs)[0].head_branch, "feat");
    EXPECT_EQ(sh(bin.path(), "cat gh.args"),
              "pr list --state all --limit 100 --json number,state,url,headRefName,statusCheckRollup\n");
    EXPECT_EQ(sh(bin.path(), "cat gh.cwd"), fs::canonical(repo).string() + "\n");

    write_text(bin.path() / "gh.fail", "");
    EXPECT_TRUE(run(git_list_prs({ws()})).value().empty());
    fs::remove(gh);
    EXPECT_TRUE(run(git_list_prs({ws()})).value().empty());
    EXPECT_EQ(run(git_list_prs({"rel"})).error().full(), "workspace_path must be an absolute path");
}

TEST_F(GitRepoTest, MissingGitIsReportedAsSuch) {
    test_support::TempDir empty;
    test_support::ScopedEnv path("PATH", empty.path().string());
    auto s = run(git_repo_status({ws()}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full().rfind("failed to run git: ", 0), 0u) << s.error().full();
}

TEST(GitArgs, RecordsReadWithTheirDefaults) {
    auto c = core::json::read_text<GitCheckoutArgs>(R"({"workspace_path":"/r","name":"x"})").value();
    EXPECT_FALSE(c.create);
    EXPECT_FALSE(c.from);
    EXPECT_TRUE(core::json::read_text<GitAddWorktreeArgs>(R"({"workspace_path":"/r","name":"x"})"));
    EXPECT_FALSE(core::json::read_text<GitAddWorktreeArgs>(R"({"workspace_path":"/r","name":"x","from_ref":null})"));
    auto missing = core::json::read_text<GitWorkspaceArgs>("{}");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().full().find("workspace_path"), std::string::npos);
}

}  // namespace
}  // namespace velmora::workbench
