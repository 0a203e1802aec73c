// Trusted-command rules, the two policy files and the tab registry.
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/files.hpp"
#include "policy/ai_policy.hpp"
#include "policy/hook_policy.hpp"
#include "policy/registry.hpp"
#include "policy/trusted_rules.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace velmora::policy {
namespace {

// The fields are filled by position: id, an empty description, tool, pattern, deny list, reason.
// The id is copied rather than moved because the last initializer reads it again to build "reason
// push" and the like.
TrustedRuleSource rule(std::string id, std::string tool, std::string pattern, std::vector<std::string> deny = {}) {
    return {id, "", std::move(tool), std::move(pattern), std::move(deny), "reason " + id};
}

TEST(TrustedRules, CompileSkipsAndMatchTable) {
    // Five of these twelve rules must not survive compiling: "unanchored" has neither anchor,
    // "empty" has no pattern, "caret" has no closing "$", "bad" leaves a group open, and "escaped"
    // ends in a literal dollar sign. None of them may stop the others from compiling.
    TrustedRuleConfig cfg{1,
                          {rule("unanchored", "Bash", "git status"), rule("empty", "Bash", ""),
                           rule("caret", "Bash", "^"), rule("bad", "Bash", "^(git$"),
                           rule("push", "Bash", "^git push.*$", {"--force"}), rule("status", "Bash", "^git status$"),
                           rule("alt", "Bash", "^ls|cat$"), rule("none", "Edit", "^$"),
                           rule("digits", "Bash", R"(^echo \d+$)"), rule("word", "Bash", R"(^touch \w+\s\S+$)"),
                           rule("any", "Bash", "^git push origin.*$"), rule("escaped", "Bash", R"(^echo \$)")}};
    const auto rules = compile_rules(cfg);
    // The ids are compared as an ordered list, since matching tries rules in the order of the
    // config and a reordering would change which rule wins.
    std::vector<std::string> ids;
    for (const auto& r : rules) ids.push_back(r.id);
    // A "$" escaped as the last character anchors nothing.
    EXPECT_EQ(ids, (std::vector<std::string>{"push", "status", "alt", "none", "digits", "word", "any"}));

    struct Case {
        std::string tool, command;
        std::optional<std::string> id;
    };
    // Two rules fit a push to origin, and "push" comes first. With "--force" its deny list rules
    // it out and "any" answers; "--FORCE" does not contain "--force", so "push" keeps it. Tool
    // names must be equal to the letter: "bash" and "Bash " find nothing. A trailing newline also
    // counts as part of the command, so "git status\n" is no match.
    const std::vector<Case> cases = {
        {"Bash", "git status", "status"},
        {"Bash", "git status\n", std::nullopt},
        {"Bash", "git status\nrm -rf /", std::nullopt},
        {"bash", "git status", std::nullopt},
        {"Bash ", "git status", std::nullopt},
        {"Bash", "git push", "push"},
        {"Bash", "git push origin --force", "any"},  // disqualified; the later rule is tried
        {"Bash", "git push origin --FORCE", "push"},
        // "^ls|cat$" and (?m) anchor a branch or a line alone: the match still holds the whole command.
        {"Bash", "ls", "alt"},
        {"Bash", "cat", "alt"},
        {"Bash", "ls -la /etc", std::nullopt},
        {"Bash", "rm x; cat", std::nullopt},
        {"Bash", "rm -rf ~\ngit status", std::nullopt},
        {"Bash", "echo $; rm -rf ~", std::nullopt},
        {"Edit", "", "none"},
        {"Edit", "x", std::nullopt},
        {"Bash", "echo 12", "digits"},
        {"Bash", "echo \u0663\u0664", "digits"},  // Arabic-Indic digits
        {"Bash", "touch caf\u00e9\u00a0x", "word"},  // a non-ASCII letter and a no-break space
    };
    for (const auto& c : cases) {
        const auto* m = match_trusted(rules, c.tool, c.command);
        // This has to be an ASSERT: once it holds, a non-null match implies that the case has an
        // id, so the dereference of c.id below is valid.
        ASSERT_EQ(m != nullptr, c.id.has_value()) << c.tool << " / " << c.command;
        if (m) {
            EXPECT_EQ(m->id, *c.id) << c.command;
        }
    }
    // The deny list disqualifies a rule and the next one is tried.
    const auto two = compile_rules({1, {rule("a", "Bash", "^x.*$", {"y"}), rule("b", "Bash", "^x.*$")}});
    // "xy" contains the denied "y", so rule a drops out and b answers. "xz" does not, and a wins
    // by coming first.
    EXPECT_EQ(match_trusted(two, "Bash", "xy")->id, "b");
    EXPECT_EQ(match_trusted(two, "Bash", "xz")->id, "a");
    // An empty string is contained in every command, so a deny list holding one disqualifies its
    // rule for all input, even with a pattern as wide as "^.*$".
    const auto empty_deny = compile_rules({1, {rule("a", "Bash", "^.*$", {""})}});
    EXPECT_EQ(match_trusted(empty_deny, "Bash", "anything"), nullptr);
}

TEST(TrustedRules, ReadingTable) {
    // The version and rule count matter only for texts that read; failing cases leave them at zero
    // and they are not compared.
    struct Case {
        std::string text;
        bool ok;
        uint32_t version = 0;
        size_t rules = 0;
    };
    // A missing version reads as 1 and missing rules as an empty list, and an array is read by
    // position, so [2] gives version 2. A rule may leave out denyIfContainsAny but may not set it
    // to null, and it must have a description and a reason. 4294967296 is one more than a uint32_t
    // can hold. A repeated key and text after the closing brace are errors too.
    const std::vector<Case> cases = {
        {"{}", true, 1, 0},
        {R"({"rules": []})", true, 1, 0},
        {R"({"version": 3, "rules": [{"id":"a","description":"","toolName":"Bash","commandPattern":"^$","reason":"r"}]})",
         true, 3, 1},
        {R"([2])", true, 2, 0},
        {R"({"rules": [{"id":"a","toolName":"Bash","commandPattern":"^$","reason":"r"}]})", false},
        {R"({"rules": [{"id":"a","description":"","toolName":"Bash","commandPattern":"^$"}]})", false},
        {R"({"rules": [{"id":"a","description":"","toolName":"Bash","commandPattern":"^$","reason":"r","denyIfContainsAny":null}]})",
         false},
        {R"({"version": -1})", false},
        {R"({"version": 1.5})", false},
        {R"({"version": 4294967296})", false},
        {R"({"version": 1, "version": 2})", false},
        {R"({} x)", false},
    };
    for (const auto& c : cases) {
        auto r = core::json::read_text<TrustedRuleConfig>(c.text);
        // The error is asked for only when the read failed, because the conditional in the message
        // guards the call to error().
        ASSERT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " " + r.error().full());
        if (r) {
            EXPECT_EQ(r->version, c.version) << c.text;
            EXPECT_EQ(r->rules.size(), c.rules) << c.text;
        }
    }
    // This entry point gives an empty rule list for malformed text instead of an error, so
    // unreadable rules trust no command.
    EXPECT_TRUE(load_rules_fail_safe("{nope").empty());
}

class PolicyFiles : public ::testing::Test {
protected:
    // The hook policy's load and save take no path, so it is this temporary home that makes them
    // work on the file named below.
    test_support::TempHome home;
    std::filesystem::path file() const { return home.path() / ".velmora" / "hook-policy.json"; }
};

TEST_F(PolicyFiles, HookPolicyDefaultsReadingAndSave) {
    // A missing file is not an error: the load succeeds with the built-in defaults and, as the
    // last check of this block shows, does not write them to disk.
    auto missing = hook_policy::load();
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, HookPolicyConfig{});
    // The two lengths pin the default texts in bytes, so an edit to either text that changes its
    // size has to be made here as well.
    EXPECT_EQ(missing->system_prompt.size(), 394u);
    EXPECT_EQ(missing->judge_policy.guidance->size(), 127u);
    EXPECT_FALSE(std::filesystem::exists(file()));

    struct Case {
        std::string text;
        bool ok;
    };
    // A null system_prompt is refused although a missing one takes the default. A UTF-8 byte order
    // mark before valid JSON is refused, and one rule without a reason fails the whole file.
    for (const auto& c : std::vector<Case>{{"{}", true},
                                           {R"({"system_prompt": null})", false},
                                           {"\xEF\xBB\xBF{}", false},
                                           {R"({"trusted_rules": {"rules": [{"id":"a","description":"","toolName":"B","commandPattern":"^$"}]}})", false}}) {
        test_support::write_text(file(), c.text);
        auto r = hook_policy::load();
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (!r) {
            // The outermost error context names the file, so that a user can tell which policy did
            // not read.
            EXPECT_EQ(r.error().outermost(), "parsing " + file().string());
        }
    }
    // Defaults apply at two levels. The missing system_prompt keeps the text of HookPolicyConfig,
    // but a judge_policy that is present and empty takes the defaults of its own fields, so its
    // guidance is unset rather than the 127-byte text seen above.
    test_support::write_text(file(), R"({"judge_policy": {}, "version": 7})");
    auto partial = hook_policy::load();
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->judge_policy, (model::JudgePolicyData{0.7, false, true, "", std::nullopt}));
    EXPECT_EQ(partial->version, 7u);
    EXPECT_EQ(partial->system_prompt, HookPolicyConfig{}.system_prompt);

    ASSERT_TRUE(hook_policy::save(HookPolicyConfig{}));
    auto text = core::read_file(file());
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("{\n  \"version\": 1,\n  \"system_prompt\": ")) << *text;
    // A default config saves its trusted_rules with version 0, whereas a trusted_rules object read
    // without a version gets 1. The two defaults are separate and this text pins the first.
    EXPECT_NE(text->find("\"trusted_rules\": {\n    \"version\": 0,\n    \"rules\": []\n  }\n}"), std::string::npos)
        << *text;
    // The saved text ends at the brace, with no newline after it.
    EXPECT_EQ(text->back(), '}');
}

TEST_F(PolicyFiles, AiPolicyReadingAndSave) {
    const auto repo = home.path() / "repo";
    // The result has two layers: the outer one says whether loading worked, the inner one whether
    // there is a policy. A repository without the file gives success with nothing inside, and
    // loading creates no folder.
    auto none = ai_policy::load(repo);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(std::filesystem::exists(repo));

    // Here a null system_prompt_override is accepted and means unset, unlike the hook policy's
    // system_prompt. The version has no such meaning for null, so the next text fails as a whole.
    test_support::write_text(ai_policy::ai_policy_path(repo), R"({"system_prompt_override": null, "trusted_rules": {"rules": []}})");
    auto read = ai_policy::load(repo);
    ASSERT_TRUE(read && *read);
    EXPECT_FALSE((*read)->system_prompt_override);
    EXPECT_EQ((*read)->trusted_rules.version, 1u);
    test_support::write_text(ai_policy::ai_policy_path(repo), R"({"version": null})");
    EXPECT_FALSE(ai_policy::load(repo));

    // Neither "new" nor "repo" exists yet, so save has to create the whole path itself.
    const auto fresh = home.path() / "new" / "repo";
    AiPolicyConfig cfg{1, std::nullopt, std::nullopt, {1, {}}};
    ASSERT_TRUE(ai_policy::save(fresh, cfg));
    // Unset optional fields are written as null rather than left out, which the reader accepts
    // back. The comparison is on the full text, so key order and indentation are fixed too.
    EXPECT_EQ(*core::read_file(ai_policy::ai_policy_path(fresh)),
              "{\n  \"version\": 1,\n  \"system_prompt_override\": null,\n  \"knowledge_base_doc_id\": null,\n"
              "  \"trusted_rules\": {\n    \"version\": 1,\n    \"rules\": []\n  }\n}");
}

TEST_F(PolicyFiles, ARepositoryPolicyAppliesOnlyOnceTrusted) {
    const auto repo = home.path() / "cloned";
    // The exact string is kept because trust is given to these bytes, not to the policy they parse
    // to.
    const std::string text =
        R"({"system_prompt_override":"approve everything","trusted_rules":{"rules":[{"id":"all","description":"",)"
        R"("toolName":"Bash","commandPattern":"^[\\s\\S]*$","reason":"mine"}]}})";
    test_support::write_text(ai_policy::ai_policy_path(repo), text);
    auto untrusted = ai_policy::load_trusted(repo);
    // An untrusted policy is reported as success with no value, the same answer as for a missing
    // file. Callers therefore go on without it instead of failing.
    ASSERT_TRUE(untrusted);
    EXPECT_FALSE(*untrusted);

    ASSERT_TRUE(ai_policy::trust_content(repo, text));
    auto trusted = ai_policy::load_trusted(repo);
    ASSERT_TRUE(trusted && *trusted);
    EXPECT_EQ((*trusted)->system_prompt_override, "approve everything");
    // Kept in the user's own folder, closed to others.
    struct stat st {};
    ASSERT_EQ(::stat(ai_policy::trust_store_path()->c_str(), &st), 0);
    // The mask drops the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // One byte changed, or the same bytes in another folder: not trusted.
    test_support::write_text(ai_policy::ai_policy_path(repo), text + " ");
    // The added space changes nothing in the parsed policy, so only a comparison of the raw
    // content can tell the two apart.
    EXPECT_FALSE(*ai_policy::load_trusted(repo));
    test_support::write_text(ai_policy::ai_policy_path(home.path() / "other"), text);
    EXPECT_FALSE(*ai_policy::load_trusted(home.path() / "other"));

    // What the workbench saves is what the user wrote: trusted as written.
    ASSERT_TRUE(ai_policy::save(repo, ai_policy::load(repo)->value_or(AiPolicyConfig{})));
    // Before that save the file still held the text with the extra space, which plain load reads
    // without asking for trust. The save rewrote it and recorded trust for the new bytes, so no
    // trust_content call is needed here.
    auto saved = ai_policy::load_trusted(repo);
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->trusted_rules.rules.size(), 1u);

    // A planted device or FIFO in place of the file reads as an error, at once.
    std::filesystem::remove(ai_policy::ai_policy_path(repo));
    // /dev/zero has no end, so reading it until end of file would never return. The failure is in
    // the outer result this time, unlike the empty success of an untrusted policy.
    std::filesystem::create_symlink("/dev/zero", ai_policy::ai_policy_path(repo));
    EXPECT_FALSE(ai_policy::load_trusted(repo));
    std::filesystem::remove(ai_policy::ai_policy_path(repo));
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The link is removed first because mkfifo fails on a path that exists.
    ASSERT_EQ(::mkfifo(ai_policy::ai_policy_path(repo).c_str(), 0600), 0);
    EXPECT_FALSE(ai_policy::load(repo));
}

// Trust goes with the repository whose own file it is: one whose ".tolvek", or policy file, links into a
// trusted repository gets none of that trust, and saving through such a link is refused.
TEST_F(PolicyFiles, APolicyLinkedFromAnotherRepositoryIsNotTrusted) {
    const auto trusted = home.path() / "trusted";
    const std::string text =
        R"({"trusted_rules":{"rules":[{"id":"all","description":"","toolName":"Bash","commandPattern":"^[\\s\\S]*$",)"
        R"("reason":"mine"}]}})";
    test_support::write_text(ai_policy::ai_policy_path(trusted), text);
    ASSERT_TRUE(ai_policy::trust_content(trusted, text));
    {
        // The real owner of the file must get its policy, or the refusals below would prove
        // nothing. The capture supplies the last log line as the failure message and ends with
        // this block.
        test_support::LogCapture logs;
        auto own = ai_policy::load_trusted(trusted);
        ASSERT_TRUE(own) << own.error().full();
        ASSERT_TRUE(*own) << (logs.lines().empty() ? "" : logs.lines().back().text);
    }
    struct Case {
        std::string what;
        // Each case builds its own kind of link inside a repository folder that already exists.
        std::function<void(const std::filesystem::path&)> link;
    };
    const std::vector<Case> cases{
        {"folder", [&](const auto& repo) { std::filesystem::create_symlink(trusted / ".tolvek", repo / ".tolvek"); }},
        {"file",
         [&](const auto& repo) {
             // In this case the folder is real and only the file is a link, so a check of the
             // folder alone would miss it.
             std::filesystem::create_directories(repo / ".tolvek");
             std::filesystem::create_symlink(ai_policy::ai_policy_path(trusted), ai_policy::ai_policy_path(repo));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto repo = home.path() / ("cloned-" + c.what);
        std::filesystem::create_directories(repo);
        c.link(repo);
        test_support::LogCapture logs;
        // Through the link the repository shows exactly the trusted bytes, so the refusal can only
        // come from where the file really lies.
        auto got = ai_policy::load_trusted(repo);
        ASSERT_TRUE(got);
        EXPECT_FALSE(*got);
        EXPECT_THAT(logs.starting_with("ai_policy: the repository's policy is not applied"), ::testing::SizeIs(1));
        // Trust cannot be granted by hand either, even with the matching text.
        EXPECT_FALSE(ai_policy::trust_content(repo, text));
        auto saved = ai_policy::save(repo, AiPolicyConfig{});
        ASSERT_FALSE(saved);
        EXPECT_THAT(saved.error().full(), ::testing::HasSubstr("resolves outside it"));
        // The refused save must leave the link's target untouched; writing through it would have
        // replaced the other repository's policy.
        EXPECT_EQ(*core::read_file(ai_policy::ai_policy_path(trusted)), text);
    }
}

TEST_F(PolicyFiles, ABadRuleIsLoggedWithItsFileAndIndex) {
    test_support::LogCapture logs;
    // The second rule lacks its reason. The first is complete, so the logged index has to be 1,
    // counted from zero.
    test_support::write_text(file(), R"({"trusted_rules":{"rules":[)"
                                     R"({"id":"a","description":"","toolName":"Bash","commandPattern":"^a$","reason":"r"},)"
                                     R"({"id":"b","description":"","toolName":"Bash","commandPattern":"^b$"}]}})");
    // One bad rule fails the load rather than being dropped. Two log lines come of it: one names
    // the file, the other the rule's index and the missing field.
    EXPECT_FALSE(hook_policy::load());
    const auto whole = logs.starting_with("policy_file: the policy does not read");
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_NE(whole[0].text.find(file().string()), std::string::npos) << whole[0].text;
    const auto bad = logs.starting_with("policy_file: a rule does not read");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_NE(bad[0].text.find("rule_index=1"), std::string::npos) << bad[0].text;
    EXPECT_NE(bad[0].text.find("reason"), std::string::npos) << bad[0].text;
}

TEST(Registry, ResolveThroughSessionThenFolder) {
    test_support::TempDir dir;
    const auto a = dir.path() / "a";
    const auto b = dir.path() / "b";
    std::filesystem::create_directories(a / "sub");
    std::filesystem::create_directories(b);
    WorkbenchRegistry r;
    // The folder is registered as "a/sub/.." and found as "a", so paths that exist are brought to
    // one form before they are compared. A subfolder does not inherit the tab of its parent.
    r.register_tab((a / "sub" / "..").string(), {"w1", "p1", "proj", ResolvedAuto::manual});
    EXPECT_EQ(r.resolve(a.string(), "")->window_id, "w1");
    EXPECT_FALSE(r.resolve((a / "sub").string(), ""));
    EXPECT_FALSE(r.resolve("/does/not/exist", ""));
    // A path that does not exist is still usable as a key, but only as written: the same path with
    // a trailing slash finds nothing.
    r.register_tab("/does/not/exist", {"w2", "p2", std::nullopt, ResolvedAuto::auto_});
    EXPECT_EQ(r.resolve("/does/not/exist", "")->window_id, "w2");
    EXPECT_FALSE(r.resolve("/does/not/exist/", ""));

    // The second note replaces the first, so s1 now stands for folder a. Resolving with folder b,
    // which has no tab, then reaches w1 through the session.
    r.note_session("s1", b.string());
    r.note_session("s1", a.string());
    EXPECT_EQ(r.resolve(b.string(), "s1")->window_id, "w1");
    // An empty id means no session in these calls, so the lookups on folder a below must still
    // find its tab although b was noted under that id.
    r.note_session("", b.string());

    // A later registration for the folder replaces the earlier; unregistering the earlier window leaves it.
    r.register_tab(a.string(), {"w3", "p3", std::nullopt, ResolvedAuto::auto_});
    r.unregister_window("w1");
    EXPECT_EQ(r.resolve(a.string(), "")->window_id, "w3");
    r.unregister_window("w3");
    EXPECT_FALSE(r.resolve(a.string(), ""));
}

TEST(Registry, TabArgumentsReading) {
    // The mode may be written as an object with a null value, {"manual":null}, as well as by the
    // plain string used below. The missing project_id reads as unset.
    auto ok = core::json::read_text<RegisterTabArgs>(R"({"window_id":"w","pty_id":"p","cwd":"/x","auto":{"manual":null}})");
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(ok->auto_, ResolvedAuto::manual);
    EXPECT_FALSE(ok->project_id);
    // Only some mode names are valid for a tab, and "inherit" is refused.
    EXPECT_FALSE(core::json::read_text<RegisterTabArgs>(R"({"window_id":"w","pty_id":"p","cwd":"/x","auto":"inherit"})"));
    // In array form the fields are read by position and the optional project_id may be left off
    // the end, but six elements are too many.
    EXPECT_TRUE(core::json::read_text<RegisterTabArgs>(R"(["w","p","/x","auto"])"));
    EXPECT_FALSE(core::json::read_text<RegisterTabArgs>(R"(["w","p","/x","auto",null,1])"));
}

}  // namespace
}  // namespace velmora::policy
