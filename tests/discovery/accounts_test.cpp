/*
 * Checks how detect_account turns the files that tools keep under the user's home into an account
 * name, or into nothing. Its tests write a file into a temporary HOME, ask for a provider by name
 * and compare the answer, while github_hosts_user, codex_home and read_json are also called
 * directly. The helpers at the top build Codex files around tokens whose payload each case
 * chooses. Environment variables and the working folder belong to the whole process, so a test
 * that changes them has to put them back before the next one runs.
 */
#include "discovery/accounts.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "discovery/scanner_fixture.hpp"
#include "support/planted.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::discovery {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// Encodes with OpenSSL's standard alphabet, then swaps the two characters that differ in base64url
// and strips the padding.
std::string b64url(std::string_view in, bool keep_padding = false) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, and a closing NUL that
    // needs room too: 5 bytes take 4 * 2 + 1 = 9.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    // The returned length leaves the NUL out, so this cuts it off; left in, it would become part
    // of the token.
    out.resize(static_cast<size_t>(n));
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // The padded case has a payload of 16 bytes, one more than a multiple of three, so there are
    // two '=' to keep and the refusal is really tested.
    if (!keep_padding) {
        while (!out.empty() && out.back() == '=') out.pop_back();
    }
    return out;
}

// The text in top goes right before the "tokens" key, so it must be empty or end with a comma, as
// "auth_mode":"apikey", does.
std::string codex_file(const std::string& id_token, const std::string& top = "") {
    return R"({)" + top + R"("tokens":{"id_token":")" + id_token + R"(","access_token":"secret"}})";
}

// Three parts joined by dots, the last a fixed text and no real signature. Cases built this way
// still expect an account, so the answer does not depend on the signature.
std::string jwt(std::string_view payload) { return b64url(R"({"alg":"none"})") + "." + b64url(payload) + ".sig"; }

// An email that is a string wins, even an empty one, then sub, then the auth mode in parentheses.
// The mode counts only once the token's payload has been read: {"name":"x"} with apikey gives
// "(apikey)", while the same mode beside a payload that is not JSON, or with no token, gives
// nothing.
TEST(Accounts, Codex) {
    struct Case {
        std::string name, file;
        std::optional<std::string> want;
    } cases[] = {
        {"email", codex_file(jwt(R"({"email":"dev@example.com","sub":"user-1"})")), "dev@example.com"},
        {"empty email wins over sub", codex_file(jwt(R"({"email":"","sub":"user-1"})")), ""},
        {"sub", codex_file(jwt(R"({"sub":"user-1"})")), "user-1"},
        {"email not a string", codex_file(jwt(R"({"email":5,"sub":"user-1"})")), "user-1"},
        {"auth mode", codex_file(jwt(R"({"name":"x"})"), R"("auth_mode":"apikey",)"), "(apikey)"},
        {"no identity", codex_file(jwt(R"({"name":"x"})")), std::nullopt},
        // Characters that need '-' and '_' in base64url.
        {"url alphabet", codex_file(jwt(R"({"email":"a>>>?@x"})")), "a>>>?@x"},
        {"four parts", codex_file(jwt(R"({"email":"a@b"})") + ".x"), std::nullopt},
        {"two parts", codex_file(b64url("{}") + "." + b64url(R"({"email":"a@b"})")), std::nullopt},
        {"padded payload", codex_file("h." + b64url(R"({"email":"a@bc"})", true) + ".s"), std::nullopt},
        {"standard alphabet", codex_file("h.ab+/.s", R"("auth_mode":"apikey",)"), std::nullopt},
        // {"email":"a@bc"} with bits set past its last byte.
        {"non-canonical last symbol", codex_file("h.eyJlbWFpbCI6ImFAYmMifR.s"), std::nullopt},
        {"payload not json", codex_file("h." + b64url("nope") + ".s", R"("auth_mode":"apikey",)"), std::nullopt},
        {"token missing, auth mode set", R"({"auth_mode":"apikey"})", std::nullopt},
        {"tokens not an object", R"({"tokens":"x","auth_mode":"apikey"})", std::nullopt},
        {"file not json", "{", std::nullopt},
        {"trailing text", codex_file(jwt(R"({"sub":"u"})")) + " x", std::nullopt},
    };
    test_support::TempHome home;
    for (const auto& c : cases) {
        // Each case overwrites the same file under one home, so an answer remembered from the case
        // before would show up as a failure.
        write_text(home.path() / ".codex" / "auth.json", c.file);
        EXPECT_EQ(detect_account("codex"), c.want) << c.name;
    }
}

// Emptiness is treated differently by provider: an empty Gemini account is none, an empty OpenClaw
// id still gives "device:". Hermes takes a non-empty active provider even if it is not listed,
// else the name of the sole provider; two without an active one give nothing. The OpenClaw id is
// cut to at most 8 bytes, so "abcdefghijkl" becomes "abcdefgh".
TEST(Accounts, GeminiHermesOpenclaw) {
    struct Case {
        std::string provider;
        fs::path file;
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {"gemini", ".gemini/google_accounts.json", R"({"active":"me@x.com","old":[]})", "me@x.com"},
        {"gemini", ".gemini/google_accounts.json", R"({"active":""})", std::nullopt},
        {"gemini", ".gemini/google_accounts.json", R"({"active":null})", std::nullopt},
        {"hermes", ".hermes/auth.json", R"({"active_provider":"openrouter","providers":{"a":{},"b":{}}})",
         "openrouter"},
        {"hermes", ".hermes/auth.json", R"({"active_provider":"","providers":{"local":{}}})", "local"},
        {"hermes", ".hermes/auth.json", R"({"providers":{"local":{},"other":{}}})", std::nullopt},
        {"hermes", ".hermes/auth.json", R"({"providers":[1]})", std::nullopt},
        {"openclaw", ".openclaw/identity/device.json", R"({"deviceId":"abcdefghijkl"})", "device:abcdefgh"},
        {"openclaw", ".openclaw/identity/device.json", R"({"deviceId":"abc"})", "device:abc"},
        {"openclaw", ".openclaw/identity/device.json", R"({"deviceId":""})", "device:"},
        // "é" takes bytes 8 and 9: the cut stays on a character boundary.
        {"openclaw", ".openclaw/identity/device.json", "{\"deviceId\":\"abcdefg\xc3\xa9xyz\"}", "device:abcdefg"},
        {"openclaw", ".openclaw/identity/device.json", R"({"deviceId":7})", std::nullopt},
    };
    for (const auto& c : cases) {
        // A new home for each case keeps one provider's file from being there for the next.
        test_support::TempHome home;
        write_text(home.path() / c.file, c.text);
        EXPECT_EQ(detect_account(c.provider), c.want) << c.provider << " " << c.text;
    }
}

// The host must start its line, may be quoted, and its block ends at the next host, so a user
// under another host is not taken. A user line without a value is passed over: "user:" followed by
// "user: second" gives "second". Windows line ends and a doubled colon after the host are
// accepted.
TEST(Accounts, GithubHostsFile) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {"github.com:\n    user: dev-user\n    oauth_token: gho_x\n", "dev-user"},
        {"\"github.com\":\n  user: \"dev-user\"\n", "dev-user"},
        {"'github.com'::\r\n  user: 'dev-user'\r\n", "dev-user"},
        {"github.com:\n  # comment\n\n  git_protocol: https\n  user: dev-user\n", "dev-user"},
        {"enterprise.example.com:\n  user: other\ngithub.com:\n  oauth_token: x\n", std::nullopt},
        {"github.com:\n  oauth_token: x\nenterprise.example.com:\n  user: other\n", std::nullopt},
        {"github.com:\n  user:\n  user: second\n", "second"},
        {"  github.com:\n  user: indented-host\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(github_hosts_user(c.text), c.want) << c.text;
}

// Codex keeps its account file where CODEX_HOME says when that is set (HOME is not needed then); an empty value
// counts as unset.
TEST(Accounts, CodexFollowsCodexHome) {
    test_support::TempHome home;
    test_support::TempDir elsewhere;
    write_text(home.path() / ".codex" / "auth.json", codex_file(jwt(R"({"email":"home@example.com"})")));
    // CODEX_HOME stands for the .codex folder itself, so auth.json lies directly in it.
    write_text(elsewhere.path() / "auth.json", codex_file(jwt(R"({"email":"moved@example.com"})")));
    EXPECT_EQ(detect_account("codex"), "home@example.com");
    {
        // Both overrides end with this block, HOME's first, so the checks after it see the
        // temporary home again.
        test_support::ScopedEnv moved("CODEX_HOME", elsewhere.path().string());
        EXPECT_EQ(detect_account("codex"), "moved@example.com");
        // The argument is the home folder; without one, the variable alone is enough.
        EXPECT_EQ(codex_home(std::nullopt), elsewhere.path());
        test_support::ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_EQ(detect_account("codex"), "moved@example.com");
        // Gemini has no such variable and finds nothing, which shows that HOME is really gone
        // while Codex still answers.
        EXPECT_EQ(detect_account("gemini"), std::nullopt);
    }
    test_support::ScopedEnv empty("CODEX_HOME", "");
    EXPECT_EQ(detect_account("codex"), "home@example.com");
    // This compares a path that is only built, so /h need not exist.
    EXPECT_EQ(codex_home(fs::path("/h")), fs::path("/h/.codex"));
    EXPECT_EQ(codex_home(std::nullopt), std::nullopt);
}

// The GitHub CLI's own folders on Linux, in its order; one without a user sends the search on.
TEST(Accounts, CopilotTriesTheGithubCliFolders) {
    test_support::TempHome home;
    test_support::TempDir gh_dir, xdg;
    // These are declared before the plain unsetenv and setenv calls below, because they have to
    // note the values from before the test.
    test_support::SavedEnv saved_gh("GH_CONFIG_DIR"), saved_xdg("XDG_CONFIG_HOME");
    ::unsetenv("GH_CONFIG_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
    auto in_home = home.path() / ".config" / "gh" / "hosts.yml";
    EXPECT_EQ(detect_account("copilot"), std::nullopt);
    // Another platform's folder is not read here.
    write_text(home.path() / "Library" / "Application Support" / "GitHub CLI" / "hosts.yml",
               "github.com:\n  user: mac\n");
    EXPECT_EQ(detect_account("copilot"), std::nullopt);
    write_text(in_home, "github.com:\n  user: from-home\n");
    EXPECT_EQ(detect_account("copilot"), "from-home");

    ::setenv("XDG_CONFIG_HOME", xdg.path().c_str(), 1);
    write_text(xdg.path() / "gh" / "hosts.yml", "enterprise.example.com:\n  user: other\n");
    // The XDG folder now has a hosts file, but with no user for github.com, so the search goes on
    // to the one under .config.
    EXPECT_EQ(detect_account("copilot"), "from-home");
    write_text(xdg.path() / "gh" / "hosts.yml", "github.com:\n  user: from-xdg\n");
    // The file under .config is still there; the XDG folder wins because it is asked first.
    EXPECT_EQ(detect_account("copilot"), "from-xdg");

    ::setenv("GH_CONFIG_DIR", gh_dir.path().c_str(), 1);
    // GH_CONFIG_DIR is the tool's own folder, so hosts.yml lies directly in it, while under
    // XDG_CONFIG_HOME it is in a gh subfolder.
    write_text(gh_dir.path() / "hosts.yml", "github.com:\n  user: from-gh-dir\n");
    EXPECT_EQ(detect_account("copilot"), "from-gh-dir");
    // Without HOME there is no account, whatever the other variables say.
    test_support::SavedEnv saved_home("HOME");
    ::unsetenv("HOME");
    // Both variables still point to files that name a user, so the missing HOME alone makes the
    // difference.
    EXPECT_EQ(detect_account("copilot"), std::nullopt);
}

TEST(Accounts, OtherProvidersAndNoHome) {
    test_support::TempHome home;
    write_text(home.path() / ".gemini" / "google_accounts.json", R"({"active":"me@x.com"})");
    write_text(home.path() / ".config" / "gh" / "hosts.yml", "github.com:\n  user: dev\n");
    // Names are matched whole and by case: "Gemini" and "user:gemini" find nothing although
    // Gemini's file is in place.
    for (auto p : {"claude", "cursor", "kimi", "Gemini", "user:gemini", "custom:gemini", ""}) {
        EXPECT_EQ(detect_account(p), std::nullopt) << p;
    }
    // The planted file does give an account, so the empty answers above come from the names and
    // not from a file that cannot be read.
    EXPECT_EQ(detect_account("gemini"), "me@x.com");
    test_support::SavedEnv saved("HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(detect_account("gemini"), std::nullopt);
    EXPECT_EQ(detect_account("copilot"), std::nullopt);

    // An empty HOME is no home: the working folder's files are not read as the user's.
    const auto saved_cwd = fs::current_path();
    // From here a relative .gemini/google_accounts.json would be the planted file, which is what
    // an empty HOME used as a prefix would lead to.
    fs::current_path(home.path());
    ::setenv("HOME", "", 1);
    // The answer is kept and compared after the working folder is back, since the rest of the
    // process shares that folder.
    const auto with_empty_home = detect_account("gemini");
    fs::current_path(saved_cwd);
    EXPECT_EQ(with_empty_home, std::nullopt);
}

TEST(Accounts, ReadJsonRefusesWhatIsNotOneValue) {
    test_support::TempDir dir;
    auto p = dir.path() / "f.json";
    EXPECT_EQ(read_json(p), std::nullopt);
    write_text(p, "{\"a\":1} {}");
    // The first value is complete and valid; the second one after it makes the whole file refused.
    EXPECT_EQ(read_json(p), std::nullopt);
    write_text(p, "{\"a\":\"\xff\"}");
    // The byte 0xff cannot occur in UTF-8, so the string is invalid although the braces and quotes
    // are right.
    EXPECT_EQ(read_json(p), std::nullopt);
    write_text(p, " {\"a\":1}\n");
    // Blank space around the single value is allowed. The ASSERT guards the next line, which uses
    // the result without a check.
    ASSERT_TRUE(read_json(p).has_value());
    EXPECT_TRUE(read_json(p)->is_object());
    // A folder at the path gives nothing, like a missing file, and does not throw.
    EXPECT_EQ(read_json(dir.path()), std::nullopt);
    // The tools' folders are the agents' to write: what is planted there instead of a file is not read.
    for (const auto kind : test_support::kPlantedKinds) {
        test_support::plant(p, kind);
        EXPECT_EQ(read_json(p), std::nullopt) << test_support::planted_name(kind);
    }
}

}  // namespace
}  // namespace velmora::discovery
