// Claude Code's user settings through the commands: the permission lists and the managed hook entries.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "commands/session_commands.hpp"
#include "core/async.hpp"
#include "core/files.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// Reads and writes .claude/settings.json in a temporary home through the permission and hook
// commands, then looks at the file itself. The file belongs to the user, so the tests insist that
// a change touches only its own part and that content which cannot be merged stays as it was. The
// permission functions are called directly, while the hook commands are coroutines and need a
// runtime to drive them.
class ClaudeSettings : public ::testing::Test {
protected:
    test_support::TempHome home;
    // Built from home, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    fs::path file = home.path() / ".claude" / "settings.json";

    // The placeholder for an unreadable file is not JSON, so parsed() throws if the file is absent
    // instead of passing for an empty object.
    std::string text() const { return core::read_file(file).value_or("<missing>"); }
    nlohmann::json parsed() const { return nlohmann::json::parse(text()); }
};

TEST_F(ClaudeSettings, NoFileReadsEmptyAndASaveCreatesOnlyThePermissions) {
    auto got = claude_permissions_get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ClaudePermissions{});
    // Reading must leave no trace: not even the folder is created until something is saved.
    EXPECT_FALSE(fs::exists(home.path() / ".claude"));
    EXPECT_EQ(to_json(*got).dump(), R"({"allow":[],"deny":[],"ask":[]})");

    ASSERT_TRUE(claude_permissions_save(ClaudePermissions{{"Bash(ls)"}, {}, {}}));
    // The file is indented by two spaces, has no line end after the last brace and sorts its keys,
    // so "ask" comes before "deny". The command's own JSON above uses the order allow, deny, ask.
    EXPECT_EQ(text(), "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\"\n    ],\n    \"ask\": [],\n"
                      "    \"deny\": []\n  }\n}");
    got = claude_permissions_get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->allow, std::vector<std::string>{"Bash(ls)"});
}

TEST_F(ClaudeSettings, ASaveReplacesTheListsAndKeepsEverythingElse) {
    test_support::write_text(file, R"({"z": 1, "permissions": {"defaultMode": "plan", "allow": ["x"]},
                                       "hooks": {"Stop": []}, "a": {"y": 2, "b": 3}})");
    // The initialiser's order is allow, deny, ask, so "y" is a deny rule. The lists are replaced,
    // not merged: the old "x" disappears from allow, while defaultMode beside them survives.
    ASSERT_TRUE(claude_permissions_save(ClaudePermissions{{}, {"y"}, {}}));
    auto j = parsed();
    EXPECT_EQ(j["permissions"], (nlohmann::json{{"allow", nlohmann::json::array()},
                                                {"ask", nlohmann::json::array()},
                                                {"deny", {"y"}},
                                                {"defaultMode", "plan"}}));
    EXPECT_EQ(j["z"], 1);
    EXPECT_EQ(j["hooks"], (nlohmann::json{{"Stop", nlohmann::json::array()}}));
    EXPECT_EQ(j["a"], (nlohmann::json{{"b", 3}, {"y", 2}}));
    // Keys sorted at every level.
    EXPECT_LT(text().find("\"a\""), text().find("\"hooks\""));
    EXPECT_LT(text().find("\"b\""), text().find("\"y\""));
}

TEST_F(ClaudeSettings, ReadingTakesOnlyStringElementsOfArrays) {
    struct Case {
        std::string file;
        ClaudePermissions want;
    };
    // In the first case 3 and null are dropped, leaving a and b, and the third list is ask. A list
    // or a permissions value of the wrong type reads as empty, never as an error.
    const std::vector<Case> cases = {
        {R"({"permissions": {"allow": ["a", 3, null, "b"], "ask": ["q"]}})", {{"a", "b"}, {}, {"q"}}},
        {R"({"permissions": {"allow": "a", "deny": {"x": 1}}})", {}},
        {R"({"permissions": "all"})", {}},
        {R"({"permissions": null})", {}},
        {R"({})", {}},
    };
    for (const auto& c : cases) {
        test_support::write_text(file, c.file);
        auto got = claude_permissions_get();
        ASSERT_TRUE(got) << c.file;
        EXPECT_EQ(*got, c.want) << c.file;
    }
}

TEST_F(ClaudeSettings, AFileThatCannotBeMergedIsRefusedAndKeptByteForByte) {
    const std::string path = file.string();
    struct Case {
        std::string content;
        std::string message;
        // Reading is more lenient than saving: it fails on a file that is not a JSON object, but
        // takes a misshapen permissions value as three empty lists.
        bool get_fails;
    };
    // Parsing is strict, so a trailing comma or a comment after the object makes the whole file
    // unusable, even though many editors accept both.
    const std::vector<Case> cases = {
        {"{not json", path + " is not valid JSON — refusing to overwrite an existing config; fix or remove it by "
                             "hand and retry", true},
        {R"({"a": 1,})", path + " is not valid JSON — refusing to overwrite an existing config; fix or remove it "
                                 "by hand and retry", true},
        {"{} // note", path + " is not valid JSON — refusing to overwrite an existing config; fix or remove it "
                               "by hand and retry", true},
        {"[1, 2]", path + " does not contain a JSON object at its root — refusing to overwrite", true},
        // A "permissions" value of another shape is the user's: a save does not replace it.
        {R"({"permissions": ["Bash"]})", "settings.json 'permissions' field must be a JSON object", false},
        {R"({"permissions": "all"})", "settings.json 'permissions' field must be a JSON object", false},
    };
    for (const auto& c : cases) {
        test_support::write_text(file, c.content);
        auto saved = claude_permissions_save(ClaudePermissions{{"x"}, {}, {}});
        ASSERT_FALSE(saved) << c.content;
        EXPECT_EQ(saved.error().outermost(), c.message);
        EXPECT_EQ(text(), c.content);
        auto got = claude_permissions_get();
        EXPECT_EQ(!got, c.get_fails) << c.content;
        if (!got) {
            EXPECT_EQ(got.error().outermost(), c.message);
        }
    }
}

TEST_F(ClaudeSettings, ANullPermissionsMemberBecomesTheThreeLists) {
    test_support::write_text(file, R"({"permissions": null, "model": "opus"})");
    // Null counts as no value here, so it is filled in, unlike the array and the string that a
    // save refuses to replace.
    ASSERT_TRUE(claude_permissions_save(ClaudePermissions{}));
    EXPECT_EQ(parsed(), (nlohmann::json{{"model", "opus"},
                                        {"permissions",
                                         {{"allow", nlohmann::json::array()},
                                          {"ask", nlohmann::json::array()},
                                          {"deny", nlohmann::json::array()}}}}));
}

TEST_F(ClaudeSettings, AFolderThatCannotBeMadeIsReportedWithItsPath) {
    // ".claude" is a file, so the folder cannot be created.
    test_support::write_text(home.path() / ".claude", "x");
    auto saved = claude_permissions_save(ClaudePermissions{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().outermost(), "creating " + (home.path() / ".claude").string());
}

TEST_F(ClaudeSettings, HookCommandsPutTheManagedEntriesInAndTakeThemOut) {
    core::Runtime rt{1};
    test_support::write_text(file, R"({"permissions": {"allow": ["keep"]}})");
    ASSERT_TRUE(core::block_on(rt, install_claude_hooks(nullptr)));
    auto j = parsed();
    ASSERT_TRUE(j.contains("hooks"));
    EXPECT_TRUE(j["hooks"].contains("PreToolUse"));
    // Braces around a single string build a JSON array with one element, so this compares against
    // ["keep"] and not against the bare string.
    EXPECT_EQ(j["permissions"]["allow"], nlohmann::json{"keep"});
    EXPECT_TRUE(fs::exists(home.path() / ".velmora" / "agent-hooks" / "claude-hook.sh"));

    ASSERT_TRUE(core::block_on(rt, uninstall_claude_hooks()));
    j = parsed();
    // Either result is accepted after the removal: no hooks member at all, or an empty one.
    EXPECT_FALSE(j.contains("hooks") && !j["hooks"].empty()) << j.dump();
    EXPECT_EQ(j["permissions"]["allow"], nlohmann::json{"keep"});
    // Uninstalling edits only the settings; the script file stays on disk.
    EXPECT_TRUE(fs::exists(home.path() / ".velmora" / "agent-hooks" / "claude-hook.sh"));

    // The reader's refusal comes with its cause chain.
    test_support::write_text(file, "{broken");
    auto r = core::block_on(rt, install_claude_hooks(nullptr));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().full().starts_with(file.string() + " is not valid JSON")) << r.error().full();
    // More than one link means the underlying parse error is kept beneath the message, which
    // full() then includes.
    EXPECT_GT(r.error().chain().size(), 1u);
    EXPECT_EQ(text(), "{broken");
}

}  // namespace
}  // namespace velmora::commands
