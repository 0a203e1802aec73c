// The hook secret, the script and the managed settings entries; the payload records and the body's event.
#include <sys/stat.h>

#include <tuple>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "hooks/claude_hooks.hpp"
#include "hooks/hook_server.hpp"
#include "hooks/records.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velmora::hooks {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

class ClaudeHooks : public ::testing::Test {
protected:
    test_support::TempHome home;
    std::filesystem::path settings() const { return home.path() / ".claude" / "settings.json"; }
    nlohmann::json read() const { return nlohmann::json::parse(*core::read_file(settings())); }
    std::string script() const { return managed_script_path()->string(); }
};

TEST_F(ClaudeHooks, InstallWritesPrivateFilesAndIsIdempotent) {
    auto holder = std::make_shared<SecretHolder>();
    ASSERT_TRUE(install(holder));
    const auto secret = *core::read_file(*managed_secret_path());
    ASSERT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret[12], '4');
    EXPECT_EQ(holder->get(), secret);
    // Claude Code runs the script itself: without the execute bit every hook is "Permission denied".
    EXPECT_EQ(mode_of(*managed_script_path()), 0700u);
    EXPECT_EQ(mode_of(*managed_secret_path()), 0600u);
    EXPECT_EQ(mode_of(managed_script_path()->parent_path()), 0700u);
    EXPECT_NE(core::read_file(*managed_script_path())->find(std::string(kSecretHeader) + ": " + secret + "\n"),
              std::string::npos);

    auto s = read();
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(s["hooks"]["PreToolUse"],
              nlohmann::json::parse(R"([{"hooks":[{"command":")" + script() + R"(","timeout":300,"type":"command"}],"matcher":"*"}])"));
    EXPECT_FALSE(s["hooks"]["UserPromptSubmit"][0].contains("matcher"));
    const auto first = *core::read_file(settings());
    ASSERT_TRUE(install());
    EXPECT_EQ(*core::read_file(settings()), first);
    EXPECT_EQ(*core::read_file(*managed_secret_path()), secret);
}

TEST_F(ClaudeHooks, MergesWithTheUsersEntriesAndUninstalls) {
    const std::string mine = R"({"type":"command","command":"/my/hook"})";
    const std::string managed = R"({"type":"command","command":")" + script() + R"("})";
    test_support::write_text(settings(), R"({"model":"x","permissions":{"allow":[]},"hooks":{)"
                                         R"("PreToolUse":[{"matcher":"Bash","hooks":[)" + mine + "," + managed + R"(]},)"
                                         R"({"hooks":[)" + managed + R"(]}, {"hooks":[{"command":"/other/home/claude-hook.sh"}]}],)"
                                         R"("PostToolUse":{"not":"an array"},"Stop":[{"hooks":[)" + mine + "]}]}}");
    ASSERT_TRUE(install());
    auto s = read();
    EXPECT_EQ(s["model"], "x");
    auto pre = s["hooks"]["PreToolUse"];
    ASSERT_EQ(pre.size(), 3u);
    EXPECT_EQ(pre[0], nlohmann::json::parse(R"({"matcher":"Bash","hooks":[)" + mine + "]}"));
    EXPECT_EQ(pre[1]["hooks"][0]["command"], "/other/home/claude-hook.sh");
    EXPECT_EQ(pre[2]["hooks"][0]["command"], script());
    EXPECT_EQ(s["hooks"]["PostToolUse"].size(), 1u);

    ASSERT_TRUE(uninstall());
    s = read();
    EXPECT_EQ(s["hooks"]["PreToolUse"].size(), 2u);
    EXPECT_FALSE(s["hooks"].contains("PostToolUse"));
    EXPECT_FALSE(s["hooks"].contains("UserPromptSubmit"));
    EXPECT_TRUE(s["hooks"].contains("Stop"));
}

TEST_F(ClaudeHooks, RefusesToOverwriteWhatItCannotRead) {
    struct Case {
        std::string text, message;
    };
    const std::vector<Case> cases = {
        {"[]", "does not contain a JSON object at its root"},
        {"null", "does not contain a JSON object at its root"},
        {"", "is not valid JSON"},
        {"{\"a\":", "is not valid JSON"},
        {R"({"hooks":[]})", "settings.json 'hooks' field must be a JSON object"},
    };
    for (const auto& c : cases) {
        test_support::write_text(settings(), c.text);
        auto r = install();
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().full().find(c.message), std::string::npos) << r.error().full();
        EXPECT_EQ(*core::read_file(settings()), c.text);
        EXPECT_FALSE(uninstall());
        EXPECT_EQ(*core::read_file(settings()), c.text);
    }
}

TEST_F(ClaudeHooks, PlantedSettingsNeitherHangNorFlood) {
    // An agent can write ~/.claude: a FIFO nobody writes to, and a link to an endless device.
    std::filesystem::create_directories(settings().parent_path());
    ASSERT_EQ(::mkfifo(settings().c_str(), 0600), 0);
    auto fifo = install();
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().full().find("is not a regular file"), std::string::npos) << fifo.error().full();
    std::filesystem::remove(settings());
    std::filesystem::create_symlink("/dev/zero", settings());
    auto zero = read_settings(settings());
    ASSERT_FALSE(zero);
    EXPECT_NE(zero.error().full().find("is not a regular file"), std::string::npos) << zero.error().full();
}

// The install runs at every start: a private settings file stays private and a linked one stays linked.
TEST_F(ClaudeHooks, InstallKeepsTheSettingsFilesModeAndLink) {
    const auto real = home.path() / "dotfiles" / "claude-settings.json";
    test_support::write_text(real, R"({"env":{"ANTHROPIC_API_KEY":"sk-ant-x"}})");
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    std::filesystem::create_directories(settings().parent_path());
    std::filesystem::create_symlink(real, settings());
    ASSERT_TRUE(install());
    ASSERT_TRUE(install());
    EXPECT_TRUE(std::filesystem::is_symlink(settings()));
    EXPECT_EQ(mode_of(real), 0600u);
    auto s = nlohmann::json::parse(*core::read_file(real));
    EXPECT_EQ(s["env"]["ANTHROPIC_API_KEY"], "sk-ant-x");
    EXPECT_TRUE(s["hooks"].contains("PreToolUse"));
    ASSERT_TRUE(uninstall());
    EXPECT_TRUE(std::filesystem::is_symlink(settings()));
    EXPECT_EQ(mode_of(real), 0600u);
}

TEST_F(ClaudeHooks, SecretReusedTrimmedOrReplaced) {
    const auto path = *managed_secret_path();
    test_support::write_text(path, "  abc\n");
    EXPECT_EQ(*ensure_secret(), "abc");
    EXPECT_EQ(*core::read_file(path), "  abc\n");
    test_support::write_text(path, " \n\t");
    auto fresh = ensure_secret();
    EXPECT_EQ(fresh->size(), 64u);
    EXPECT_EQ(*core::read_file(path), *fresh);
    ASSERT_TRUE(uninstall());
}

TEST(HookRecords, PayloadReadingTable) {
    struct Case {
        std::string text;
        bool ok;
        std::string error_part = "";
    };
    const std::vector<Case> cases = {
        {R"({"tool_name":"Bash"})", true},
        {R"({"tool_name":"Bash","tool_input":null,"extra":[1]})", true},
        {R"({})", false, "missing field `tool_name`"},
        {R"({"tool_name":"Bash","session_id":null})", false, "invalid type: null, expected a string"},
        {R"({"tool_name":"Bash","cwd":5})", false, "expected a string"},
        {R"({"tool_name":"Bash","tool_name":"Read"})", false, "duplicate field `tool_name`"},
        {R"(["Bash"])", false, ""},
        {R"({"tool_name":"Bash"} {})", false, ""},
    };
    for (const auto& c : cases) {
        auto r = core::json::read_text<PreToolUsePayload>(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (!r) {
            EXPECT_NE(r.error().full().find(c.error_part), std::string::npos) << r.error().full();
        }
    }
    auto p = core::json::read_text<PreToolUsePayload>(R"({"tool_name":"Bash","cwd":"/w"})");
    EXPECT_TRUE(p->tool_input.is_null());
    EXPECT_EQ(p->common.cwd, "/w");
    EXPECT_EQ(extract_command_string(nlohmann::json::parse(R"({"command":5})")), "");
    EXPECT_EQ(extract_command_string(nlohmann::json::parse(R"({"command":"ls"})")), "ls");

    std::string out;
    append_json(out, PreToolUseResponse::make(kAsk, ""));
    EXPECT_EQ(out, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":""}})");
}

TEST(HookBody, TheRouteTable) {
    using R = HookRoute;
    // The body's own top-level event, parsed once, decides; otherwise the path's route stands.
    const std::vector<std::tuple<std::string, std::string, std::optional<R>>> cases = {
        {"/hook/event", R"({"hook_event_name":"PreToolUse"})", R::pre_tool_use},
        {"/hook/event", R"( { "session_id" : "s" , "hook_event_name" : "PostToolUse" })", R::post_tool_use},
        {"/hook/event?x=1", R"({"hook_event_name":"UserPromptSubmit"})", R::user_prompt},
        // A tool input that names an event, before or after the payload's own.
        {"/hook/event", R"({"tool_input":{"hook_event_name":"PostToolUse"},"hook_event_name":"PreToolUse"})", R::pre_tool_use},
        {"/hook/event", R"({"hook_event_name":"PreToolUse","tool_input":{"hook_event_name":"PostToolUse"}})", R::pre_tool_use},
        {"/hook/event", R"({"tool_input":[{"hook_event_name":"PostToolUse"}],"tool_name":"x"})", R::by_body},
        {"/hook/pre-tool-use", R"({"tool_input":{"hook_event_name":"PostToolUse"}})", R::pre_tool_use},
        // The key's text inside a string value, and an escaped quote before it.
        {"/hook/event", R"({"cwd":"\"hook_event_name\":\"PostToolUse\"","hook_event_name":"PreToolUse"})", R::pre_tool_use},
        {"/hook/event", R"({"a\"hook_event_name":"PostToolUse","hook_event_name":"PreToolUse"})", R::pre_tool_use},
        // An escaped spelling of the key is the key.
        {"/hook/event", R"({"hook\u005fevent_name":"PreToolUse"})", R::pre_tool_use},
        // A repeated key: the first stands (its handler's reader then refuses the repeat).
        {"/hook/event", R"({"hook_event_name":"PostToolUse","hook_event_name":"PreToolUse"})", R::post_tool_use},
        // Another path's body naming an event: the body decides.
        {"/hook/post-tool-use", R"({"hook_event_name":"PreToolUse"})", R::pre_tool_use},
        {"/hook/event", R"({"hook_event_name":"Notification"})", R::by_body},
        {"/hook/event", R"({"hook_event_name":5})", R::by_body},
        {"/hook/event", R"(["hook_event_name","PreToolUse"])", R::by_body},
        // Not JSON: the path's route, whose handler answers the parse error.
        {"/hook/event", R"({"hook_event_name":"PreTo)", R::by_body},
        {"/hook/pre-tool-use", R"({"hook_event_name":"PostToolUse",)", R::pre_tool_use},
        {"/hook/event", "", R::by_body},
        {"/hook/unknown", R"({"hook_event_name":"PreToolUse"})", std::nullopt},
        {"/hook", "{}", std::nullopt},
    };
    for (const auto& [target, body, expected] : cases) {
        const auto path = path_route(target);
        const auto chosen = path ? std::optional(route(*path, core::json::parse(body))) : std::nullopt;
        EXPECT_EQ(chosen, expected) << target << " " << body;
    }
    EXPECT_TRUE(constant_time_eq("abc", "abc"));
    EXPECT_FALSE(constant_time_eq("abc", "abd"));
    EXPECT_FALSE(constant_time_eq("abc", "abcd"));
    EXPECT_FALSE(constant_time_eq("", "a"));
}

}  // namespace
}  // namespace velmora::hooks
