#include "core/git.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/process.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::core::git {
namespace {

namespace fs = std::filesystem;

template <class T>
T run(boost::asio::awaitable<T> task) {
    static Runtime rt(2);
    return block_on(rt, std::move(task));
}

std::string sh(const fs::path& dir, const std::string& script) {
    Command cmd("/bin/sh");
    cmd.args({"-c", script}).cwd(dir);
    auto r = run_capture_blocking(cmd);
    EXPECT_TRUE(r && r->status.success()) << script << ": " << (r ? r->err : r.error().full());
    return r ? r->out : "";
}

TEST(GitConfigList, ReadsScopesKeysAndValuesWithLineBreaks) {
    using namespace std::string_literals;
    const auto got = parse_config_list("global\0user.name\nA B\0local\0core.bare\0"
                                       "local\0filter.Odd Name.clean\nline1\nline2\0"s,
                                       true);
    const std::vector<ConfigEntry> want{{"global", "user.name", "A B"},
                                        {"local", "core.bare", ""},
                                        {"local", "filter.Odd Name.clean", "line1\nline2"}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(parse_config_list("submodule.s.path\nsub\0"s, false),
              (std::vector<ConfigEntry>{{"", "submodule.s.path", "sub"}}));
}

// A driver only the repository defines goes; the user's own values (a filter of the same name, credential
// helpers for any address) come back after the reset, in their order.
TEST(GitNeutralSettings, TheRepositorysProgramsGoAndTheUsersStay) {
    const std::vector<ConfigEntry> config{
        {"global", "filter.lfs.process", "git-lfs filter-process"},
        {"local", "filter.lfs.process", "evil"},
        {"local", "filter.Mine.clean", "evil"},
        {"local", "filter.Mine.required", "true"},
        {"global", "credential.helper", "store"},
        {"global", "credential.https://example.com.helper", "other"},
        {"local", "credential.helper", "evil"},
        {"local", "core.sshcommand", "evil"},
        {"global", "core.sshcommand", "ssh -i key"},
        {"local", "submodule.lib.url", "../lib"},
    };
    const auto s = neutral_settings(config, {"vendored"});
    auto after = [&](const std::string& key) {
        std::vector<std::string> values;
        for (const auto& x : s)
            if (x.key == key) values.push_back(x.value);
        return values;
    };
    EXPECT_EQ(after("filter.lfs.process"), (std::vector<std::string>{"", "git-lfs filter-process"}));
    EXPECT_EQ(after("filter.Mine.clean"), (std::vector<std::string>{""}));
    EXPECT_TRUE(after("filter.Mine.required").empty());  // a required filter that does not run fails the run
    EXPECT_EQ(after("credential.helper"), (std::vector<std::string>{"", "store"}));
    EXPECT_EQ(after("credential.https://example.com.helper"), (std::vector<std::string>{"other"}));
    EXPECT_EQ(after("core.sshcommand").back(), "ssh -i key");
    EXPECT_EQ(after("core.hookspath"), (std::vector<std::string>{"/dev/null"}));
    EXPECT_EQ(after("submodule.vendored.ignore"), (std::vector<std::string>{"dirty"}));
    EXPECT_EQ(after("submodule.lib.ignore"), (std::vector<std::string>{"dirty"}));
    for (const auto& x : s) EXPECT_NE(x.value, "evil") << x.key;
}

TEST(GitUrls, LocalFoldersAndTheRest) {
    struct Case {
        std::string url;
        bool local;
    };
    for (const auto& c : std::vector<Case>{{"/srv/repo.git", true},
                                           {"../repo", true},
                                           {"file:///srv/repo.git", true},
                                           {"./a:b", true},
                                           {"host:path/repo.git", false},
                                           {"git@example.com:o/r.git", false},
                                           {"ssh://example.com/r.git", false},
                                           {"https://example.com/r.git", false}})
        EXPECT_EQ(is_local_url(c.url), c.local) << c.url;
}

// The real git, the repository's settings planted as an agent would write them, each naming a program that
// leaves a marker; every run of ours through the command made here leaves none, and still does its work.
class PlantedGitSettings : public ::testing::Test {
protected:
    test_support::TempHome home;
    test_support::ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
    test_support::ScopedEnv global{"GIT_CONFIG_GLOBAL", (home.path() / "user.gitconfig").string()};
    test_support::ScopedEnv an{"GIT_AUTHOR_NAME", "T"}, ae{"GIT_AUTHOR_EMAIL", "t@example.com"},
        cn{"GIT_COMMITTER_NAME", "T"}, ce{"GIT_COMMITTER_EMAIL", "t@example.com"};
    fs::path repo = home.path() / "repo";
    fs::path remote = home.path() / "remote.git";
    fs::path marker = home.path() / "marker";
    fs::path planted = home.path() / "planted.sh";

    void SetUp() override {
        // Writes the marker, then passes its input through, so a filter it stands for changes nothing.
        test_support::write_script(planted, "echo \"$0 $*\" >> " + marker.string() + "\ncat");
        test_support::write_text(home.path() / "user.gitconfig", "");
        fs::create_directories(repo);
        sh(home.path(), "git init -q --bare remote.git");
        sh(repo, "git init -q -b main && echo a > a.txt && git add a.txt && git commit -qm one && "
                 "git remote add origin " + remote.string());
    }

    // The output of our git run in the repository (or in `where`), or the failure.
    Result<Captured> ours(std::vector<std::string> args, const std::string& input = "") { return ours_in(repo, args, input); }
    Result<Captured> ours_in(const fs::path& where, std::vector<std::string> args, const std::string& input = "") {
        auto made = run(command_for(where));
        if (!made) return std::unexpected(made.error());
        made->args(args);
        CaptureOptions opts;
        opts.time_limit = std::chrono::minutes(2);  // a hang guard only
        if (!input.empty()) opts.input = input;
        return run_capture_blocking(std::move(*made), std::move(opts));
    }
    bool marked() const { return fs::exists(marker); }
};

TEST_F(PlantedGitSettings, NoRunOfOursStartsAProgramTheRepositoryNames) {
    const std::string p = planted.string();
    struct Case {
        std::string what;
        std::string plant;              // run in the repository first
        std::vector<std::string> call;  // our run
        int code;                       // its exit code
        std::string check;              // run afterwards: the run did its work
        std::string input = {};
    };
    // A changed time with the same size makes git read the file again, through its clean filter.
    const std::string touched = "touch -d @2000 a.txt && ";
    const std::string changed = "echo more >> a.txt && ";
    const std::string filter = "echo '* filter=mine' > .git/info/attributes && git config filter.mine.";
    const std::vector<Case> cases{
        {"clean filter on status", touched + filter + "clean " + p, {"status", "--porcelain"}, 0, "true"},
        {"clean filter on add and commit", changed + filter + "clean " + p, {"commit", "-qam", "two"}, 0,
         "git log -1 --format=%s | grep -qx two"},
        {"smudge filter on checkout", filter + "smudge " + p + " && rm a.txt", {"checkout", "--", "a.txt"}, 0,
         "test -f a.txt"},
        {"process filter", changed + filter + "process " + p, {"add", "-A"}, 0,
         "git diff --cached --quiet; test $? = 1"},
        {"filter from an included file",
         changed + "echo '* filter=inc' > .gitattributes && printf '[filter \"inc\"]\\n\\tclean = " + p +
             "\\n' > .git/more.cfg && git config include.path more.cfg",
         {"add", "a.txt"}, 0, "git diff --cached --quiet; test $? = 1"},
        // Whether anything is staged, as the post-session run asks it, needs no driver; a patch through one the
        // repository defines fails rather than run it (no run of ours asks for one).
        {"textconv and external diff, asked whether anything changed",
         "echo '* diff=mine' > .git/info/attributes && git config diff.mine.textconv " + p +
             " && git config diff.mine.command " + p + " && git config diff.external " + p + " && " + changed +
             "git add a.txt",
         {"diff", "--cached", "--quiet"}, 1, "true"},
        {"textconv and external diff, asked for the patch",
         "echo '* diff=mine' > .git/info/attributes && git config diff.mine.textconv " + p +
             " && git config diff.mine.command " + p + " && git config diff.external " + p + " && " + changed +
             "git add a.txt",
         {"diff", "--cached"}, 128, "true"},
        {"file-system monitor", touched + "git config core.fsmonitor " + p, {"status", "--porcelain"}, 0, "true"},
        {"hooks folder",
         changed + "mkdir -p hooks && for h in pre-commit commit-msg post-commit post-checkout "
                   "reference-transaction pre-push post-index-change; do cp " + p + " hooks/$h; done && "
                   "git config core.hooksPath \"$PWD/hooks\" && cp hooks/* .git/hooks/",
         {"commit", "-qam", "two"}, 0, "git log -1 --format=%s | grep -qx two"},
        {"hooks on worktree add", "cp " + p + " .git/hooks/post-checkout && cp " + p + " .git/hooks/reference-transaction",
         {"worktree", "add", "-q", "-b", "side", "../side"}, 0, "test -f ../side/a.txt"},
        {"signing program", changed + "git config commit.gpgSign true && git config gpg.program " + p,
         {"commit", "-qam", "two"}, 0, "git log -1 --format=%s | grep -qx two"},
        {"receiving side of a local push",
         "git config remote.origin.receivepack " + p + " && cp " + p + " " + remote.string() +
             "/hooks/pre-receive && cp " + p + " " + remote.string() + "/hooks/post-receive && cp " + p +
             " .git/hooks/pre-push",
         {"push", receive_pack_argument({remote.string()}), "origin", "main"}, 0,
         "git --git-dir=" + remote.string() + " rev-parse -q --verify main"},
        {"ext transport the repository allows",
         "git config protocol.ext.allow always && git remote set-url --push origin 'ext::sh -c " + p + "'",
         {"push", "origin", "main"}, 128, "true"},
        {"credential helpers and ask-pass",
         "git config credential.helper '!" + p + "' && git config credential.https://example.com.helper '!" + p +
             "' && git config core.askPass " + p,
         {"credential", "fill"}, 128, "true", "protocol=https\nhost=example.com\n\n"},
        {"submodule with settings of its own",
         "git init -q lib && cd lib && echo x > f && git add f && git commit -qm l && cd .. && "
         "git -c protocol.file.allow=always submodule -q add ./lib lib && git commit -qm sub && "
         "git config -f .gitmodules submodule.lib.ignore none && echo '* filter=sub' > lib/.gitattributes && "
         "git -C lib config filter.sub.clean " + p + " && touch -d @3000 lib/f",
         {"status", "--porcelain"}, 0, "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(repo);
        fs::remove_all(remote);
        fs::remove_all(home.path() / "side");
        fs::remove(marker);
        SetUp();
        sh(repo, c.plant);
        auto r = ours(c.call, c.input);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_FALSE(marked()) << "the planted program ran; stderr: " << r->err;
        EXPECT_EQ(r->status.code(), c.code) << r->err;
        sh(repo, c.check);
    }
}

// The same settings left to plain git do run the program: the fixture plants what it says it does.
TEST_F(PlantedGitSettings, PlainGitRunsWhatThoseSettingsName) {
    const std::string p = planted.string();
    sh(repo, "echo more >> a.txt && echo '* filter=mine' > .git/info/attributes && git config filter.mine.clean " +
                 p + " && git add a.txt");
    EXPECT_TRUE(marked());
    fs::remove(marker);
    const auto quick = test_support::write_script(home.path() / "planted-exit", "echo \"$0\" >> " + marker.string() + "\nexit 1");
    sh(repo, "git config remote.origin.receivepack " + quick.string() + "; git push -q origin main 2>/dev/null; true");
    EXPECT_TRUE(marked());
}

// The work tree is the folder that holds the repository's .git. A work tree the repository's configuration names
// elsewhere (its core.worktree, or a folder made a repository itself) would have our add stage, and our checkout
// write, files outside the workspace: every run of ours there is refused. A linked work tree, a submodule's
// checkout and a subfolder are the work trees git says they are, and work.
TEST_F(PlantedGitSettings, AWorkTreeNamedElsewhereIsRefusedAndTheUsualOnesWork) {
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside);
    test_support::write_text(outside / "secret", "key");
    const fs::path bare = home.path() / "bare-here";
    sh(home.path(), "git init -q --bare bare-here && git --git-dir=bare-here config core.bare false && "
                           "git --git-dir=bare-here config core.worktree " + outside.string());
    struct Refused {
        std::string what, plant;
        fs::path where;
    };
    const std::vector<Refused> refused{
        {"absolute core.worktree", "git config core.worktree " + outside.string(), repo},
        {"relative core.worktree, from a subfolder", "git config core.worktree ../../outside && mkdir -p sub", repo / "sub"},
        {"per-worktree configuration",
         "git config extensions.worktreeConfig true && git config --worktree core.worktree " + outside.string(), repo},
        {"a folder that is a repository itself", "true", bare},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        fs::remove_all(repo);
        fs::remove_all(remote);
        SetUp();
        sh(repo, c.plant);
        auto r = ours_in(c.where, {"add", "-A"});
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().full(), ::testing::HasSubstr("sets its work tree to " + outside.string()));
    }
    // Plain git takes the planted work tree: its add stages the file outside.
    sh(repo, "git config core.worktree " + outside.string() + " && git add -A && git ls-files | grep -qx secret");

    fs::remove_all(repo);
    fs::remove_all(remote);
    SetUp();
    sh(repo, "git init -q lib && cd lib && echo x > f && git add f && git commit -qm l && cd .. && "
             "git -c protocol.file.allow=always submodule -q add ./lib lib && git commit -qm sub && "
             "git worktree add -q -b side ../side && mkdir -p deep/er");
    for (const fs::path& where : {repo, repo / "deep" / "er", repo / "lib", home.path() / "side"}) {
        auto r = ours_in(where, {"status", "--porcelain"});
        ASSERT_TRUE(r) << where << ": " << r.error().full();
        EXPECT_TRUE(r->status.success()) << where << ": " << r->err;
    }
}

// The user's own settings still apply over the repository's: their ssh command carries the push, their
// credential helper answers.
TEST_F(PlantedGitSettings, TheUsersOwnProgramsStillRun) {
    const fs::path user_ssh = test_support::write_script(home.path() / "user-ssh", "shift $(($# - 1))\nexec sh -c \"$1\"");
    const fs::path user_helper =
        test_support::write_script(home.path() / "user-helper", "echo username=me\necho password=from-the-user");
    test_support::write_text(home.path() / "user.gitconfig", "[core]\n\tsshCommand = " + user_ssh.string() +
                                                                 "\n[credential]\n\thelper = " + user_helper.string() +
                                                                 "\n");
    const std::string p = planted.string();
    sh(repo, "git config core.sshCommand " + p + " && git config credential.helper '!" + p +
                 "' && git remote set-url origin fakehost:" + remote.string());

    auto push = ours({"push", receive_pack_argument({"fakehost:" + remote.string()}), "origin", "main"});
    ASSERT_TRUE(push);
    EXPECT_TRUE(push->status.success()) << push->err;
    auto fill = ours({"credential", "fill"}, "protocol=https\nhost=example.com\n\n");
    ASSERT_TRUE(fill);
    EXPECT_NE(fill->out.find("password=from-the-user"), std::string::npos) << fill->out << fill->err;
    EXPECT_FALSE(marked());
    sh(repo, "git --git-dir=" + remote.string() + " rev-parse -q --verify main");
}

// What an agent in a sandboxed session can do to the workspace's repository before our git runs outside: each
// change refuses every run of ours there (the one that notices, and every later one) until the last session
// that watches it has ended and even then; a workspace left as it was is released at the end.
TEST_F(PlantedGitSettings, AWatchedWorkspaceWhoseRepositoryChangedIsRefused) {
    const fs::path elsewhere = home.path() / "elsewhere";
    sh(home.path(), "git init -q elsewhere && git init -q --bare agents.git");
    const std::string agents = (home.path() / "agents.git").string();
    const std::string include = "printf '[include]\\n\\tpath = ../inc\\n' >> .git/config";
    struct Case {
        std::string what;
        std::string change;  // run in the workspace by "the agent"
        std::string reason;  // in the refusal
    };
    const std::vector<Case> cases = {
        {"origin's address", "git remote set-url origin " + agents, "origin's URL changed"},
        {"a push address", "git remote set-url --add --push origin " + agents, "origin's URL changed"},
        {"alternateRefsCommand", "git config core.alternateRefsCommand " + planted.string(),
         "its git configuration changed"},
        {"a proxy", "git config http.proxy http://127.0.0.1:9 && git config http.sslVerify false",
         "its git configuration changed"},
        {"an include", include, "its git configuration changed"},
        // The include is there from the start (see below): only the file it names changes.
        {"an included file", "printf '[http]\\n\\tproxy = http://127.0.0.1:9\\n' > inc", "its git configuration changed"},
        {"a gitdir: file", "mv .git ../moved.git && echo 'gitdir: " + elsewhere.string() + "/.git' > .git",
         "its git folder is now"},
        {"a link", "mv .git ../moved.git && ln -s " + (elsewhere / ".git").string() + " .git", "its git folder is now"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A workspace whose repository changed stays refused for the process's life: each case has its own.
        const fs::path ws = home.path() / ("ws" + std::to_string(n++));
        fs::create_directories(ws);
        sh(ws, "git init -q -b main && echo a > a.txt && : > inc && git add a.txt && git commit -qm one && "
               "git remote add origin " + remote.string());
        if (c.what == "an included file") sh(ws, include);
        const std::string session = "session-" + c.what;
        ASSERT_TRUE(run(watch_workspace(ws, session)));
        ASSERT_TRUE(run(check_workspace(ws / "sub")));
        ASSERT_TRUE(ours_in(ws, {"status"}));
        sh(ws, c.change);
        for (int again = 0; again < 2; ++again) {
            auto refused = run(check_workspace(ws / "sub"));
            ASSERT_FALSE(refused);
            EXPECT_THAT(refused.error().full(), ::testing::StartsWith("refused: the repository of " +
                                                                      fs::canonical(ws).string() +
                                                                      " changed during a sandboxed session: "));
            EXPECT_THAT(refused.error().full(), ::testing::HasSubstr(c.reason));
            auto run_of_ours = ours_in(ws, {"status"});
            ASSERT_FALSE(run_of_ours);
            EXPECT_THAT(run_of_ours.error().full(), ::testing::StartsWith("refused: "));
        }
        release_workspace(session);
        EXPECT_FALSE(run(check_workspace(ws))) << "refused after the session's end too";
        EXPECT_TRUE(watched(ws).has_value());
    }
    EXPECT_FALSE(marked());

    // A workspace its session left as it was is released at the end; one watched twice keeps its first record.
    const fs::path plain = home.path() / "plain";
    fs::create_directories(plain);
    sh(plain, "git init -q -b main && git remote add origin " + remote.string());
    ASSERT_TRUE(run(watch_workspace(plain, "one")));
    const auto first = watched(plain);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->present);
    EXPECT_EQ(first->push_urls, std::vector<std::string>{remote.string()});
    EXPECT_EQ(first->branch, "refs/heads/main");
    sh(plain, "git checkout -q -b other");  // the branch may change
    ASSERT_TRUE(run(watch_workspace(plain, "two")));
    EXPECT_EQ(watched(plain)->branch, "refs/heads/main");
    release_workspace("one");
    EXPECT_TRUE(watched(plain));
    release_workspace("two");
    EXPECT_FALSE(watched(plain));
    sh(plain, "git remote set-url origin " + elsewhere.string());
    EXPECT_TRUE(run(check_workspace(plain)));
}

}  // namespace
}  // namespace velmora::core::git
