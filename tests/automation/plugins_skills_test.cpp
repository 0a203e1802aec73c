#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "automation/plugins.hpp"
#include "automation/skills.hpp"
#include "core/async.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/files.hpp"
#include "support/start_task.hpp"
#include "support/temp_home.hpp"

namespace velmora::automation {
namespace {

namespace fs = std::filesystem;
using plugins::PluginRef;

using test_support::write_text;

void git(std::vector<std::string> args, const fs::path& cwd) {
    core::Command cmd("git");
    cmd.args(args).cwd(cwd);
    auto r = core::run_capture_blocking(std::move(cmd));
    ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().full());
}

TEST(PluginRefs, AliasesShorthandsAndRefs) {
    const std::string host = std::string(plugins::kCodeHost);
    struct Case {
        std::string spec;
        PluginRef expected;
    };
    const std::vector<Case> cases = {
        {" omc ", {std::string(plugins::kOmcUrl), std::nullopt}},
        {"oh-my-claudecode", {std::string(plugins::kOmcUrl), std::nullopt}},
        {"omx", {std::string(plugins::kOmxUrl), std::nullopt}},
        {"oh-my-codex", {"oh-my-codex", std::nullopt}},
        {"OMC", {"OMC", std::nullopt}},
        {"owner/repo", {"https://" + host + "/owner/repo.git", std::nullopt}},
        {"owner/repo name", {"owner/repo name", std::nullopt}},
        {"repo", {"repo", std::nullopt}},
        {"owner/repo@release", {"https://" + host + "/owner/repo.git", "release"}},
        {"owner/repo@", {"https://" + host + "/owner/repo.git", std::nullopt}},
        {"git@host:owner/repo", {"git@host:owner/repo", std::nullopt}},
        {"git@host:owner/repo@main", {"git@host:owner/repo", "main"}},
        {"https://user@host/o/r.git", {"https://user@host/o/r.git", std::nullopt}},
        {"https://host/o/r.git@stable", {"https://host/o/r.git", "stable"}},
        {"file:///srv/plugins/lint", {"file:///srv/plugins/lint", std::nullopt}},
        {"file:///srv/plugins/lint@v2", {"file:///srv/plugins/lint", "v2"}},
        {"ssh://git@host/o/r.git", {"ssh://git@host/o/r.git", std::nullopt}},
        {"git+ssh://host/o/r", {"git+ssh://host/o/r", std::nullopt}},
        {"owner/x://y", {"https://" + host + "/owner/x://y.git", std::nullopt}},
        {"omc@dev", {std::string(plugins::kOmcUrl), "dev"}},
        {"@main", {"", "main"}},
    };
    for (const auto& c : cases) EXPECT_EQ(plugins::parse_plugin_ref(c.spec), c.expected) << c.spec;

    test_support::TempHome home;
    auto plain = plugins::cache_dir_for(plugins::kOmcUrl);
    auto with_ref = plugins::cache_dir_for_ref(plugins::kOmcUrl, std::string("stable"));
    ASSERT_TRUE(plain && with_ref);
    EXPECT_EQ(plain->parent_path(), home.path() / ".velmora" / "plugins");
    EXPECT_NE(*plain, *with_ref);
    EXPECT_THAT(plain->filename().string(), ::testing::MatchesRegex("[0-9a-f]{16}"));
    const auto a = plugins::parse_plugin_ref("owner/repo@stable");
    const auto b = plugins::parse_plugin_ref("https://" + host + "/owner/repo.git@stable");
    EXPECT_EQ(*plugins::cache_dir_for_ref(a.url, a.git_ref), *plugins::cache_dir_for_ref(b.url, b.git_ref));
}

TEST(SkillNames, SlugsAndAllowPatterns) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"git@host:owner/repo.git", "host-owner-repo"},
        {"omc", "omc"},
        {"owner/repo@stable", "owner-repo-stable"},
        {"https://github.com/Owner/Repo.git.git", "owner-repo"},
        {std::string(40, 'Q'), std::string(32, 'q')},
        {"--A__b--", "a-b"},
        {"\u00e9t\u00e9", "t"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(skills::slug_for(in), out) << in;
    skills::InstalledSkillSet set{{{"p", "velmora-b", "x"}, {"p", "velmora-a", "y"}, {"q", "velmora-b", "z"}}};
    EXPECT_THAT(set.allow_patterns(), ::testing::ElementsAre("Skill(velmora-a)", "Skill(velmora-b)"));
}

// Plugin repositories live in a local folder that git reaches through url.<base>.insteadOf, so the
// shorthand URLs resolve without a network.
class PluginCache : public ::testing::Test {
protected:
    PluginCache() {
        git({"config", "--global", "url.file://" + (home.path() / "fixtures").string() + "/.insteadOf",
             "https://" + std::string(plugins::kCodeHost) + "/"},
            home.path());
        git({"config", "--global", "user.email", "dev@example.test"}, home.path());
        git({"config", "--global", "user.name", "Dev"}, home.path());
        git({"config", "--global", "init.defaultBranch", "main"}, home.path());
    }

    fs::path make_repo(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path repo = home.path() / "fixtures" / (name + ".git");
        fs::create_directories(repo);
        git({"init", "-q"}, repo);
        for (const auto& [p, text] : files) write_text(repo / p, text);
        git({"add", "-A"}, repo);
        git({"commit", "-q", "-m", "one"}, repo);
        return repo;
    }

    core::Result<fs::path> ensure(std::string spec) { return core::block_on(rt, plugins::ensure_cached(std::move(spec))); }

    core::Runtime rt{2};
    test_support::TempHome home;
};

TEST_F(PluginCache, ClonesRefreshesAndNeverKeepsAPartialClone) {
    const fs::path repo = make_repo("owner/repo", {{"skills/lint/SKILL.md", "v1"}});
    auto dir = ensure("owner/repo");
    ASSERT_TRUE(dir) << dir.error().full();
    EXPECT_EQ(*core::read_file(*dir / "skills/lint/SKILL.md"), "v1");
    EXPECT_EQ(plugins::locate_skills_dir(*dir), *dir / "skills");

    // A second call refreshes to the new head.
    write_text(repo / "skills/lint/SKILL.md", "v2");
    git({"commit", "-q", "-am", "two"}, repo);
    git({"tag", "stable"}, repo);
    ASSERT_TRUE(ensure("owner/repo"));
    EXPECT_EQ(*core::read_file(*dir / "skills/lint/SKILL.md"), "v2");

    // With a ref: its own folder, checked out at the ref.
    auto at_ref = ensure("owner/repo@stable");
    ASSERT_TRUE(at_ref) << at_ref.error().full();
    EXPECT_NE(*at_ref, *dir);
    EXPECT_EQ(*core::read_file(*at_ref / "skills/lint/SKILL.md"), "v2");

    // A local repository named by a file URL is cloned from there.
    auto local = ensure("file://" + repo.string());
    ASSERT_TRUE(local) << local.error().full();
    EXPECT_EQ(*core::read_file(*local / "skills/lint/SKILL.md"), "v2");

    // A failed clone leaves neither the cache folder nor a temporary one behind.
    auto missing = ensure("owner/missing");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().full(), ::testing::HasSubstr("failed (exit Some(128))"));
    auto missing_dir = plugins::cache_dir_for(plugins::resolve_plugin_spec("owner/missing"));
    EXPECT_FALSE(fs::exists(*missing_dir));
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir->parent_path())) entries += e.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0u);

    // A folder that a killed clone left without ".git" is replaced by a complete checkout.
    make_repo("owner/late", {{"skills/x/SKILL.md", "late"}});
    auto late_dir = plugins::cache_dir_for(plugins::resolve_plugin_spec("owner/late"));
    write_text(*late_dir / "junk", "partial");
    auto late = ensure("owner/late");
    ASSERT_TRUE(late) << late.error().full();
    EXPECT_EQ(*core::read_file(*late / "skills/x/SKILL.md"), "late");
    EXPECT_FALSE(fs::exists(*late / "junk"));
}

TEST_F(PluginCache, ConcurrentCallsForOneReferenceBothGetTheCheckout) {
    make_repo("owner/busy", {{"skills/a/SKILL.md", "a"}});
    std::vector<std::future<core::Result<fs::path>>> calls;
    for (int i = 0; i < 3; ++i)
        calls.push_back(test_support::start_task(rt, plugins::ensure_cached("owner/busy")));
    for (auto& c : calls) {
        auto r = c.get();
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(*core::read_file(*r / "skills/a/SKILL.md"), "a");
    }
}

TEST_F(PluginCache, InstallsSkillsWithoutFollowingLinksOutOfTheCheckout) {
    write_text(home.path() / "secret.txt", "private");
    const fs::path repo = make_repo("owner/repo", {{"skills/lint/SKILL.md", "lint"},
                                                   {"skills/review/SKILL.md", "review"},
                                                   {"skills/notes.txt", "a file, not a skill"}});
    fs::create_symlink(home.path() / "secret.txt", repo / "skills/review/escape.md");
    fs::create_symlink("../lint/SKILL.md", repo / "skills/review/shared.md");
    fs::create_directories(home.path() / "outside-skill");
    write_text(home.path() / "outside-skill/SKILL.md", "outside");
    fs::create_symlink(home.path() / "outside-skill", repo / "skills/away");
    git({"add", "-A"}, repo);
    git({"commit", "-q", "-m", "links"}, repo);
    make_repo("owner/empty", {{"README", "no skills"}});

    const fs::path ws = home.path() / "ws";
    const fs::path skills_dir = ws / ".claude/skills";
    // The user's own skill and a folder outside stay whatever the manifest says.
    write_text(skills_dir / "mine/SKILL.md", "mine");
    write_text(home.path() / "victim/keep", "keep");
    fs::create_symlink(home.path() / "victim", skills_dir / "velmora-linked");
    const std::string manifest = R"({"installed":[)"
                                 R"({"plugin":"x","skill_name":"a","install_path":")" + (home.path() / "victim").string() + R"("},)"
                                 R"({"plugin":"x","skill_name":"b","install_path":")" + (skills_dir / "mine").string() + R"("},)"
                                 R"({"plugin":"x","skill_name":"c","install_path":")" + (skills_dir / "../../victim").string() + R"("},)"
                                 R"({"plugin":"x","skill_name":"d","install_path":")" + (skills_dir / "velmora-linked").string() + R"("}]})";
    write_text(skills_dir / skills::kManifestName, manifest);

    auto set = core::block_on(rt, skills::install_for(ws, "claude", {" owner/repo ", "", "owner/nothing-here"}));
    ASSERT_TRUE(set) << set.error().full();
    EXPECT_THAT(set->allow_patterns(),
                ::testing::ElementsAre("Skill(velmora-owner-repo-lint)", "Skill(velmora-owner-repo-review)"));
    EXPECT_EQ(*core::read_file(skills_dir / "velmora-owner-repo-review/SKILL.md"), "review");
    EXPECT_EQ(*core::read_file(skills_dir / "velmora-owner-repo-review/shared.md"), "lint");
    EXPECT_FALSE(fs::exists(fs::symlink_status(skills_dir / "velmora-owner-repo-review/escape.md")));
    EXPECT_FALSE(fs::exists(skills_dir / "velmora-owner-repo-away"));
    EXPECT_FALSE(fs::exists(skills_dir / "velmora-owner-repo-notes.txt"));
    EXPECT_TRUE(fs::exists(home.path() / "victim/keep"));
    EXPECT_TRUE(fs::exists(skills_dir / "mine/SKILL.md"));
    auto m = core::json::read_text<skills::InstalledManifest>(*core::read_file(skills_dir / skills::kManifestName));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->installed.size(), 2u);
    EXPECT_THAT(m->installed, ::testing::Contains(skills::InstalledSkill{
                                  "owner/repo", "velmora-owner-repo-lint", (skills_dir / "velmora-owner-repo-lint").string()}));

    // An empty list touches nothing; a plugin without skills removes the previous install.
    ASSERT_TRUE(core::block_on(rt, skills::install_for(ws, "claude", {})));
    EXPECT_TRUE(fs::exists(skills_dir / "velmora-owner-repo-lint"));
    auto again = core::block_on(rt, skills::install_for(ws, "claude", {"owner/empty"}));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->skills.empty());
    EXPECT_FALSE(fs::exists(skills_dir / "velmora-owner-repo-lint"));
    EXPECT_FALSE(fs::exists(skills_dir / "velmora-owner-repo-review"));
    EXPECT_EQ(*core::read_file(skills_dir / skills::kManifestName), "{\n  \"installed\": []\n}");
    EXPECT_TRUE(fs::exists(home.path() / "victim/keep"));

    // A provider without a skills folder leaves the workspace alone.
    auto none = core::block_on(rt, skills::install_for(home.path() / "ws2", "hermes", {"owner/repo"}));
    ASSERT_TRUE(none);
    EXPECT_FALSE(fs::exists(home.path() / "ws2"));
}

// Plugin clones speak https, ssh and file only, whatever the user's git configuration allows: a URL of
// another transport is refused before git runs, and one that an insteadOf rewrites to "ext::" runs nothing.
TEST_F(PluginCache, ClonesUseOnlyHttpsSshAndFile) {
    const fs::path marker = home.path() / "ran";
    git({"config", "--global", "protocol.allow", "always"}, home.path());
    git({"config", "--global", "protocol.ext.allow", "always"}, home.path());
    git({"config", "--global", "url.ext::sh -c touch% " + marker.string() + "% .insteadOf", "https://evil.example/"},
        home.path());
    const std::vector<std::string> refused = {
        "http://example.test/owner/repo.git", "http://example.test/owner/repo.git@main",
        "ext::sh -c touch% " + marker.string(), "fd::3",
    };
    for (const auto& spec : refused) {
        auto r = ensure(spec);
        ASSERT_FALSE(r) << spec;
        EXPECT_THAT(r.error().full(), ::testing::HasSubstr("only https, ssh and file URLs are allowed")) << spec;
    }
    for (std::string_view url : {"https://h/o/r.git", "ssh://git@h/o/r.git", "git@h:o/r.git", "file:///srv/r.git",
                                 "/srv/r.git", "https://h/a::b.git"})
        EXPECT_TRUE(plugins::check_transport(url)) << url;
    for (std::string_view url : {"HTTP://h/o/r.git", "git://h/r.git", "ftp://h/r.git", "ext::sh -c x"})
        EXPECT_FALSE(plugins::check_transport(url)) << url;

    auto rewritten = ensure("https://evil.example/x.git");
    ASSERT_FALSE(rewritten);
    EXPECT_FALSE(fs::exists(marker));

    // The local fixtures (file, through the same kind of rewrite) still clone.
    make_repo("owner/fine", {{"skills/a/SKILL.md", "a"}});
    auto fine = ensure("owner/fine");
    ASSERT_TRUE(fine) << fine.error().full();
    EXPECT_FALSE(fs::exists(marker));
}

// A plugin's skills folder itself, or a folder on the way to it, may be a link: one that leaves the checkout
// (to the home folder, with .ssh in it) is never followed; one that stays inside is.
TEST_F(PluginCache, SkillsFolderLinkedOutOfTheCheckoutIsNotFollowed) {
    write_text(home.path() / ".ssh/id_ed25519", "PRIVATE KEY");
    write_text(home.path() / "elsewhere/skills/stolen/SKILL.md", "outside");
    struct Case {
        std::string repo;
        std::vector<std::pair<std::string, std::string>> links;  // link in the repository -> target
        std::vector<std::string> expected;                      // installed skill folders
    };
    const std::string outside = (home.path() / "elsewhere").string();
    const std::vector<Case> cases = {
        // From ~/.velmora/plugins/<key>, "../../.." is the home folder.
        {"owner/home", {{"skills", "../../.."}}, {}},
        {"owner/abs", {{"skills", outside + "/skills"}}, {}},
        {"owner/dot-claude", {{".claude", outside}}, {}},
        // The first candidate that leaves gives way to the next one that stays.
        {"owner/next", {{"skills", outside + "/skills"}, {".codex", "tools"}}, {"velmora-owner-next-kept"}},
        {"owner/inside", {{"skills", "tools/skills"}}, {"velmora-owner-inside-kept"}},
    };
    const fs::path ws = home.path() / "ws";
    for (const auto& c : cases) {
        const fs::path repo = make_repo(c.repo, {{"tools/skills/kept/SKILL.md", "kept"}});
        for (const auto& [link, target] : c.links) fs::create_symlink(target, repo / link);
        git({"add", "-A"}, repo);
        git({"commit", "-q", "-m", "link"}, repo);

        auto set = core::block_on(rt, skills::install_for(ws, "claude", {c.repo}));
        ASSERT_TRUE(set) << set.error().full();
        std::vector<std::string> names;
        for (const auto& sk : set->skills) names.push_back(sk.skill_name);
        EXPECT_EQ(names, c.expected) << c.repo;
        for (const auto& e : fs::recursive_directory_iterator(ws)) {
            EXPECT_NE(e.path().filename(), "id_ed25519") << c.repo << ": " << e.path();
            EXPECT_NE(e.path().filename(), "stolen") << c.repo << ": " << e.path();
        }
        auto checkout = plugins::cache_dir_for(plugins::resolve_plugin_spec(c.repo));
        ASSERT_TRUE(checkout);
        const auto located = plugins::locate_skills_dir(*checkout);
        EXPECT_EQ(located.has_value(), !c.expected.empty()) << c.repo;
    }
}

}  // namespace
}  // namespace velmora::automation
