/*
 * Checks how two optional JSON files under the home folder's .velmora add rows to a runtime scan.
 * Entries of runtime_scanner_extras.json get a normalized provider id and are probed for path and
 * version; entries of runtime_custom.json become rows from a PATH lookup alone. Both sets follow
 * the fourteen built-in rows, so the scan tests find rows by index. A malformed file costs its own
 * entries and one warning, while an absent one is silent. Each log check therefore creates its
 * LogCapture before the call that may log.
 */
#include "discovery/scanner_extras.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/scanner_fixture.hpp"
#include "support/log_capture.hpp"

namespace velmora::discovery {
namespace {

namespace fs = std::filesystem;
using test_support::ScanFixture;
using test_support::write_script;
using test_support::write_text;

// An id is trimmed and lowercased, and gets "user:" in front unless it already starts with "user:"
// or "custom:". The colon is part of that test, so "customer" becomes "user:customer". Each
// replaced character gives one dash and runs are not collapsed: "a  b" becomes "user:a--b".
// Characters count, not bytes: the three-byte "\xe2\x82\xac" gives a single dash. Only blank input
// becomes "unnamed"; a bare "user:" stays as it is.
TEST(ProviderId, Normalize) {
    struct Case {
        std::string raw, want;
    } cases[] = {
        {"My Tool", "user:my-tool"},   {"User:Foo", "user:foo"},     {"custom:x", "custom:x"},
        {"a.b/c", "user:a-b-c"},       {"\xc3\x9cn\xc3\xaf" "code", "user:-n-code"},
        {"", "user:unnamed"},          {"   ", "user:unnamed"},     {"user:", "user:"},
        {" -x_y- ", "user:-x_y-"},     {"CUSTOM:Abc", "custom:abc"}, {"a  b", "user:a--b"},
        {"customer", "user:customer"}, {"\xe2\x82\xac", "user:-"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_provider_id(c.raw), c.want) << c.raw;
}

// The list loads whole or not at all: in "missing bin" the valid first entry is lost with the bad
// second one. A blank bin is milder, dropping just its own entry without a warning. A null or
// absent provider falls back to the bin, but an empty one is normalized as written and gives
// "user:unnamed". Repeated bins are kept as separate entries.
TEST(UserExtras, Load) {
    struct Case {
        std::string name, text;
        std::vector<UserExtra> want;
        bool warns;
    } cases[] = {
        {"empty object", "{}", {}, false},
        {"empty list", R"({"extras":[]})", {}, false},
        {"two entries",
         R"({"extras":[{"bin":"mytool","display_name":"My Tool"},{"bin":"other-cli","provider":"Other CLI"}],"x":1})",
         {{"mytool", "My Tool", "user:mytool"}, {"other-cli", "other-cli", "user:other-cli"}},
         false},
        {"trimmed bin", R"({"extras":[{"bin":"  tool  "}]})", {{"tool", "tool", "user:tool"}}, false},
        {"name kept as written", R"({"extras":[{"bin":"t","display_name":"  Nice Tool "}]})",
         {{"t", "  Nice Tool ", "user:t"}}, false},
        {"blank name", R"({"extras":[{"bin":"t","display_name":"   "}]})", {{"t", "t", "user:t"}}, false},
        {"null name and provider", R"({"extras":[{"bin":"t","display_name":null,"provider":null}]})",
         {{"t", "t", "user:t"}}, false},
        {"empty provider", R"({"extras":[{"bin":"t","provider":""}]})", {{"t", "t", "user:unnamed"}}, false},
        {"custom provider", R"({"extras":[{"bin":"t","provider":"custom:abc"}]})", {{"t", "t", "custom:abc"}}, false},
        {"blank bin dropped", R"({"extras":[{"bin":""},{"bin":" "},{"bin":"ok"}]})", {{"ok", "ok", "user:ok"}}, false},
        {"same bin twice", R"({"extras":[{"bin":"t"},{"bin":"t"}]})",
         {{"t", "t", "user:t"}, {"t", "t", "user:t"}}, false},
        {"missing bin", R"({"extras":[{"bin":"ok"},{"display_name":"x"}]})", {}, true},
        {"bin wrong type", R"({"extras":[{"bin":3}]})", {}, true},
        {"repeated key in entry", R"({"extras":[{"bin":"a","bin":"b"}]})", {}, true},
        {"repeated extras", R"({"extras":[],"extras":[]})", {}, true},
        {"not an object", R"([1])", {}, true},
        {"not json", "{", {}, true},
        {"not utf-8", "{\"extras\":[{\"bin\":\"\xff\"}]}", {}, true},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        write_text(dir.path() / "runtime_scanner_extras.json", c.text);
        test_support::LogCapture log;
        EXPECT_EQ(load_user_extras(dir.path()), c.want) << c.name;
        auto warnings = log.starting_with("runtime_scanner_extras.json malformed; ignoring");
        EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.name;
        // The count check above does not stop the test on failure, so the list is tested for
        // emptiness before its first element is read.
        if (c.warns && !warnings.empty()) {
            EXPECT_THAT(warnings[0].text, ::testing::HasSubstr("path=" + (dir.path() / "runtime_scanner_extras.json").string()));
            EXPECT_THAT(warnings[0].text, ::testing::HasSubstr("error="));
        }
    }
}

// The reader's own message, position included, is what the warning carries.
TEST(UserExtras, TheWarningCarriesTheReadersMessage) {
    // Columns count from 1 and name the last character read when the error was raised. In the
    // first case the missing bin is known only at the entry's closing brace: 11 characters of
    // `{"extras":[` plus 20 of the entry give column 31. A repeated key is caught sooner, at the
    // closing quote of its second occurrence, column 27.
    const struct {
        std::string text, message;
    } cases[] = {
        {R"({"extras":[{"display_name":"x"}]})", "missing field `bin` at line 1 column 31"},
        {R"({"extras":[{"bin":"a","bin":"b"}]})", "duplicate field `bin` at line 1 column 27"},
        {R"({"extras":[{"bin":"a","provider":5}]})", "invalid type: integer `5`, expected a string at line 1 column 34"},
        {R"({"extras":[["a"]]})", "invalid type: sequence, expected struct RawExtraEntry at line 1 column 16"},
        {R"({"extras":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
        {R"({"extras":null})", "invalid type: null, expected a sequence at line 1 column 14"},
        {R"(["a"])", "invalid type: sequence, expected struct RawExtrasFile at line 1 column 5"},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        write_text(dir.path() / "runtime_scanner_extras.json", c.text);
        test_support::LogCapture log;
        EXPECT_TRUE(load_user_extras(dir.path()).empty()) << c.text;
        auto warnings = log.starting_with("runtime_scanner_extras.json malformed; ignoring");
        ASSERT_EQ(warnings.size(), 1u) << c.text;
        EXPECT_THAT(warnings[0].text, ::testing::HasSubstr(c.message)) << c.text;
    }
}

// Covers a folder without the file and a folder that does not exist. No line of any kind may be
// logged, since having no extras is the normal state.
TEST(UserExtras, MissingFileIsSilent) {
    test_support::TempDir dir;
    test_support::LogCapture log;
    EXPECT_TRUE(load_user_extras(dir.path()).empty());
    EXPECT_TRUE(load_user_extras(dir.path() / "absent").empty());
    EXPECT_TRUE(log.lines().empty());
}

using ScanWithExtras = ScanFixture;

TEST_F(ScanWithExtras, ExtrasThenCustomRuntimesAfterTheBuiltins) {
    auto config = home() / ".velmora";
    tool("mytool", "echo mytool 1.2.3");
    // Installed only in a home fallback folder: an extra finds it, a custom runtime does not.
    write_script(home() / ".local" / "bin" / "hometool", "echo 0.9");
    write_text(home() / ".codex" / "auth.json", R"({"auth_mode":"apikey"})");
    write_text(config / "runtime_scanner_extras.json",
               R"({"extras":[{"bin":"mytool","display_name":"My Tool"},{"bin":"absent-tool"},)"
               R"({"bin":"hometool","provider":"custom:abc"},{"bin":"codex","provider":"codex"}]})");
    write_text(config / "runtime_custom.json",
               R"({"adapters":[{"kind":"custom:abc","name":"Home Tool","command":"hometool","args":[]},)"
               R"({"kind":"custom:mine","name":"Mine","command":"mytool","start_mode":"one_shot"}]})");
    tool("codex", "echo codex-cli 0.39.0");
    auto rows = scan();
    // Fourteen built-ins, four extras, two custom runtimes. This has to stop the test on a
    // mismatch, because the checks below index up to row 19.
    ASSERT_EQ(rows.size(), 14u + 4u + 2u);
    EXPECT_EQ(rows[1].account, std::nullopt);  // the file names no identity token

    EXPECT_EQ(rows[14], (DetectedRuntime{"My Tool", "user:mytool", "mytool", "1.2.3",
                                         (bin_dir() / "mytool").string(), "online", std::nullopt}));
    EXPECT_EQ(rows[15], (DetectedRuntime{"absent-tool", "user:absent-tool", "absent-tool", std::nullopt, "", "offline",
                                         std::nullopt}));
    // The version 0.9 shows that an extra found in a fallback folder is also run. Row 18 has the
    // same provider and command yet is offline with an empty path, so equal ids are neither merged
    // nor allowed to share a result.
    EXPECT_EQ(rows[16], (DetectedRuntime{"hometool", "custom:abc", "hometool", "0.9",
                                         (home() / ".local" / "bin" / "hometool").string(), "online", std::nullopt}));
    // An extra never carries an account, even under a built-in tool's name.
    EXPECT_EQ(rows[17].provider, "user:codex");
    // The provider "codex" has no known prefix, so it became "user:codex" and the row stands
    // beside the built-in one at index 1 instead of replacing it.
    EXPECT_EQ(rows[17].version, "0.39.0");
    EXPECT_EQ(rows[17].account, std::nullopt);

    EXPECT_EQ(rows[18], (DetectedRuntime{"Home Tool", "custom:abc", "hometool", std::nullopt, "", "offline",
                                         std::nullopt}));
    // The same program reported 1.2.3 as an extra in row 14; a custom runtime's row is online with
    // a path but has no version.
    EXPECT_EQ(rows[19], (DetectedRuntime{"Mine", "custom:mine", "mytool", std::nullopt,
                                         (bin_dir() / "mytool").string(), "online", std::nullopt}));
}

// The error text tells the two failures apart: a path that cannot be read as a file says
// "reading", while content that is not valid JSON or breaks the expected shape says "parsing".
// Either way the built-in rows survive.
TEST_F(ScanWithExtras, BrokenCustomRuntimesFileIsAWarning) {
    auto config = home() / ".velmora";
    auto path = config / "runtime_custom.json";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"directory", [&] { fs::create_directories(path); }, "reading " + path.string()},
        {"invalid json", [&] { write_text(path, "{"); }, "parsing " + path.string()},
        {"missing command", [&] { write_text(path, R"({"adapters":[{"kind":"custom:a","name":"A"}]})"); },
         "parsing " + path.string()},
        {"repeated key", [&] { write_text(path, R"({"adapters":[],"adapters":[]})"); }, "parsing " + path.string()},
    };
    for (const auto& c : cases) {
        // The first case leaves a directory at this path, which would keep the later cases from
        // writing a file there.
        fs::remove_all(path);
        c.make();
        test_support::LogCapture log;
        auto rows = scan();
        EXPECT_EQ(rows.size(), 14u) << c.name;
        auto warnings = log.starting_with("runtime_scanner: failed to load custom adapter list");
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_THAT(warnings[0].text, ::testing::HasSubstr(c.error)) << c.name;
    }
    fs::remove_all(path);
    test_support::LogCapture log;
    EXPECT_EQ(scan().size(), 14u);
    // This shorter prefix also matches the "runtime_scanner_extras.json malformed" warning, so
    // neither absent file may cause a message.
    EXPECT_TRUE(log.starting_with("runtime_scanner").empty());
}

TEST(CustomRuntimes, RowsLookOnPathOnly) {
    test_support::TempDir bin;
    test_support::SavedEnv saved("PATH");
    ::setenv("PATH", bin.path().c_str(), 1);
    auto on_path = write_script(bin.path() / "found", "exit 0");
    // Input entries give the provider id first and the name second, the reverse of the row's
    // order. An empty command still yields a row, offline, so the result has one row per entry in
    // the same order.
    auto rows = synth_custom_runtimes({{"custom:a", "A", "found"}, {"custom:b", "B", "not-there"}, {"custom:c", "C", ""}});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (DetectedRuntime{"A", "custom:a", "found", std::nullopt, on_path.string(), "online", std::nullopt}));
    EXPECT_EQ(rows[1].status, "offline");
    EXPECT_EQ(rows[1].path, "");
    EXPECT_EQ(rows[2].status, "offline");
}

}  // namespace
}  // namespace velmora::discovery
