/*
 * Pins how custom CLI configs are normalized, validated, written as JSON and read back. The
 * in-memory tests run normalize, validate, to_json and the JSON reader over tables of cases, while
 * the on-disk tests go through save_configs_now and load_configs_now in a temporary home. Both
 * routes meet in one shape: an "adapters" list of records with a fixed field order. Reader errors
 * are compared whole; load errors are checked by a fragment plus the outermost "parsing <path>"
 * context, because loading wraps the reader's message.
 */
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "discovery/custom_config.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velmora::discovery {
namespace {

TEST(CustomCliConfig, NormalizeTable) {
    // An empty kind is built from the name, but a kind of blanks is not empty, so it ignores "My
    // Tool" and ends as custom:unnamed. Letters are lowered, and each run of other characters
    // becomes one dash, dropped at the ends: in "Caf\xc3\xa9 2" the two bytes of the accented
    // letter and the space form one run, giving caf-2. A kind that already starts with custom: is
    // kept byte for byte, even with nothing after the prefix.
    struct Case { std::string kind, name, after; } cases[] = {
        {"", "My Tool!", "custom:my-tool"},  {"__Foo__Bar__", "x", "custom:foo-bar"},
        {"claude", "x", "custom:claude"},    {"Caf\xc3\xa9 2", "x", "custom:caf-2"},
        {"", "  ", "custom:unnamed"},        {"   ", "My Tool", "custom:unnamed"},
        {"custom:Foo Bar", "x", "custom:Foo Bar"}, {"custom:", "x", "custom:"},
    };
    for (auto& c : cases) {
        CustomCliConfig cfg{.kind = c.kind, .name = c.name};
        cfg.normalize();
        EXPECT_EQ(cfg.kind, c.after) << c.kind;
    }
}

TEST(CustomCliConfig, ValidateReportsTheFirstBrokenRule) {
    auto base = [] { return CustomCliConfig{.kind = "custom:x", .name = "X", .command = "tool"}; };
    // validate returns nullopt for a valid config, otherwise the message of the first rule broken.
    // The order shows where two rules are broken at once: a blank name wins over an empty command,
    // and '=' in an env key wins over the NUL behind it. A name of blanks counts as empty while a
    // command of one space passes, and a form feed in an env key is not treated as whitespace.
    // Strings holding NUL need the length argument, or they would end before it.
    struct Case { CustomCliConfig c; std::optional<std::string> msg; };
    std::vector<Case> cases;
    cases.push_back({base(), std::nullopt});
    { auto c = base(); c.name = " \t"; c.command = ""; cases.push_back({c, "name must not be empty"}); }
    { auto c = base(); c.command = ""; cases.push_back({c, "command must not be empty"}); }
    { auto c = base(); c.command = " "; cases.push_back({c, std::nullopt}); }
    { auto c = base(); c.command = std::string("a\0b", 3); cases.push_back({c, "command must not contain NUL byte"}); }
    { auto c = base(); c.args = {"ok", std::string("\0", 1)}; cases.push_back({c, "args[1] must not contain NUL byte"}); }
    { auto c = base(); c.env = {{"", "v"}}; cases.push_back({c, "env key must not be empty"}); }
    { auto c = base(); c.env = {{std::string("A=\0", 3), "v"}}; cases.push_back({c, "env key \"A=\\0\" must not contain '='"}); }
    { auto c = base(); c.env = {{"A B", "v"}}; cases.push_back({c, "env key \"A B\" must not contain whitespace"}); }
    { auto c = base(); c.env = {{"A\fB", "v"}}; cases.push_back({c, std::nullopt}); }
    { auto c = base(); c.env = {{"K", std::string("\0", 1)}}; cases.push_back({c, "env value for \"K\" must not contain NUL byte"}); }
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].c.validate(), cases[i].msg) << i;
}

TEST(CustomConfigFile, RoundTripDefaultsAndExactText) {
    test_support::TempHome home;
    // Nothing here creates this folder, so saving has to work when it does not exist yet.
    auto dir = home.path() / "cfg";
    CustomCliConfig a{.kind = "custom:a", .name = "A", .command = "a"};
    CustomCliConfig b{.kind = "custom:b", .name = "B", .description = "d", .command = "/bin/b", .args = {"-x"},
                      .working_dir = "/w", .env = {{"K", "V"}}, .start_mode = CustomStartMode::LongRunning,
                      .input_mode = CustomInputMode::ArgsOnly, .output_parser = CustomOutputParser::JsonLines};
    ASSERT_TRUE(custom_config::save_configs_now(dir, {a, b}));
    auto back = custom_config::load_configs_now(dir);
    ASSERT_TRUE(back) << back.error().full();
    // Whole records are compared, so a's unset optionals must come back unset, not as empty
    // strings, and its omitted fields must come back with their defaults.
    EXPECT_EQ(*back, (std::vector<CustomCliConfig>{a, b}));
    auto text = core::read_file(dir / "runtime_custom.json");
    // The sixty characters end inside "name", which is enough to pin the two-space indent and that
    // kind is written first.
    EXPECT_EQ(text->substr(0, 60), "{\n  \"adapters\": [\n    {\n      \"kind\": \"custom:a\",\n      \"nam");
    EXPECT_NE(text->find("\"description\": null"), std::string::npos);
    EXPECT_NE(text->back(), '\n');
}

TEST(CustomConfigFile, ExactTextOfTheFile) {
    const CustomCliConfig a{.kind = "custom:a", .name = "A", .command = "a"};
    const CustomCliConfig b{.kind = "custom:b", .name = "B", .description = "d", .command = "/bin/b", .args = {"-x"},
                            .working_dir = "/w", .env = {{"K", "V"}, {"A", "\""}},
                            .start_mode = CustomStartMode::LongRunning, .input_mode = CustomInputMode::ArgsOnly,
                            .output_parser = CustomOutputParser::Ansi};
    // Unset fields are not dropped: optionals appear as null, empty containers as [] and {}, and
    // modes by their default names. The env of b is given as K then A but written as A then K, so
    // the text follows key order and not the order of entry.
    EXPECT_EQ(core::json::pretty(to_json(CustomConfigFile{{a, b}})), R"({
  "adapters": [
    {
      "kind": "custom:a",
      "name": "A",
      "description": null,
      "command": "a",
      "args": [],
      "working_dir": null,
      "env": {},
      "start_mode": "one_shot",
      "input_mode": "stdin",
      "output_parser": "plain"
    },
    {
      "kind": "custom:b",
      "name": "B",
      "description": "d",
      "command": "/bin/b",
      "args": [
        "-x"
      ],
      "working_dir": "/w",
      "env": {
        "A": "\"",
        "K": "V"
      },
      "start_mode": "long_running",
      "input_mode": "args_only",
      "output_parser": "ansi"
    }
  ]
})");
    EXPECT_EQ(core::json::compact(to_json(CustomConfigFile{})), R"({"adapters":[]})");
}

// The whole message of a refusal, or the record written back.
template <class T>
std::string reread(std::string_view text) {
    // A successful read is written out again, so one string comparison covers both the accepted
    // values and the defaults filled in for the rest.
    auto r = core::json::read_text<T>(text);
    return r ? core::json::compact(to_json(*r)) : r.error().full();
}

TEST(CustomCliConfig, ReaderFormsAndMessages) {
    // Two accepted spellings must end in this same text: a positional array of just the first four
    // fields, and an object with its keys in another order and a mode given as a one-key map.
    const std::string written =
        R"({"kind":"k","name":"n","description":null,"command":"c","args":[],"working_dir":null,"env":{},)"
        R"("start_mode":"one_shot","input_mode":"stdin","output_parser":"plain"})";
    // The position in a message is where the reader stopped. For ["k"] that is column 5, the
    // closing bracket, since a length is known only at the end; for "start_mode":5 it is column
    // 51, the digit itself. The file record may be positional too: "[[]]" holds an empty adapters
    // list, while in "[[[]]]" the innermost array is a config with no elements and fails at column
    // 4.
    const struct {
        std::string (*read)(std::string_view);
        std::string text;
        std::string out;
    } cases[] = {
        {reread<CustomCliConfig>, R"(["k","n",null,"c"])", written},
        {reread<CustomCliConfig>, R"({"command":"c","name":"n","kind":"k","start_mode":{"one_shot":null}})", written},
        {reread<CustomCliConfig>, R"(["k","n",null,"c",[],null,{},"one_shot","stdin","plain",1])",
         "invalid length 11, expected fewer elements in array at line 1 column 58"},
        {reread<CustomCliConfig>, R"(["k"])", "invalid length 1, expected struct CustomCliConfig with 10 elements at line 1 column 5"},
        {reread<CustomCliConfig>, R"({"kind":"k","name":"n","command":"c","start_mode":5})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 51"},
        {reread<CustomCliConfig>, R"({"kind":"k","name":"n","command":"c","input_mode":null})",
         "invalid type: null, expected variant identifier at line 1 column 54"},
        {reread<CustomCliConfig>, R"({"kind":"k","name":"n","command":"c","output_parser":{"ansi":null,"plain":null}})",
         "invalid value: map, expected map with a single key at line 1 column 79"},
        {reread<CustomCliConfig>, R"({"kind":"k","name":"n","command":"c","env":{"A":1}})",
         "invalid type: integer `1`, expected a string at line 1 column 49"},
        {reread<CustomCliConfig>, R"({"kind":"k","name":"n","command":null})",
         "invalid type: null, expected a string at line 1 column 37"},
        {reread<CustomConfigFile>, R"({"adapters":{}})", "invalid type: map, expected a sequence at line 1 column 14"},
        {reread<CustomConfigFile>, "[[]]", R"({"adapters":[]})"},
        {reread<CustomConfigFile>, "[[[]]]", "invalid length 0, expected struct CustomCliConfig with 10 elements at line 1 column 4"},
        {reread<CustomConfigFile>, "[]", R"({"adapters":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.out) << c.text;
}

TEST(CustomConfigFile, ReadingTable) {
    test_support::TempHome home;
    auto path = home.path() / "runtime_custom.json";
    // Without an error the load must succeed with count records; otherwise error is a fragment of
    // the full message. An empty file is a parse error, unlike a missing one, and an unknown key
    // such as "extra" is ignored. Variant names are case-sensitive, and args may be left out but
    // not be null.
    struct Case { std::string text; std::optional<std::string> error; size_t count; } cases[] = {
        {"{}", std::nullopt, 0},
        {"{\"adapters\": []}", std::nullopt, 0},
        {"", "parsing " + path.string(), 0},
        {"{\"adapters\":[{\"kind\":\"k\",\"name\":\"n\",\"command\":\"c\",\"extra\":1,\"input_mode\":{\"stdin\":null}}]}",
         std::nullopt, 1},
        {"{\"adapters\":[{\"kind\":\"k\",\"name\":\"n\"}]}", "missing field `command`", 0},
        {"{\"adapters\":[{\"kind\":\"k\",\"name\":\"n\",\"command\":\"c\",\"start_mode\":\"Long_Running\"}]}",
         "unknown variant `Long_Running`", 0},
        {"{\"adapters\":[{\"kind\":\"k\",\"kind\":\"j\",\"name\":\"n\",\"command\":\"c\"}]}", "duplicate field `kind`", 0},
        {"{\"adapters\":[{\"kind\":\"k\",\"name\":\"n\",\"command\":\"c\",\"args\":null}]}", "invalid type: null", 0},
    };
    // This has to come before the loop, whose first write creates the file.
    EXPECT_EQ(custom_config::load_configs_now(home.path())->size(), 0u);  // no file
    for (auto& c : cases) {
        ASSERT_TRUE(core::write_file_atomic(path, c.text));
        auto r = custom_config::load_configs_now(home.path());
        if (!c.error) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().full();
            EXPECT_EQ(r->size(), c.count);
            if (c.count) {
                EXPECT_EQ((*r)[0].input_mode, CustomInputMode::Stdin);
            }
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().full().find(*c.error), std::string::npos) << r.error().full();
            // The path is the outermost context, so a user learns which file is bad before the
            // reason.
            EXPECT_EQ(r.error().outermost(), "parsing " + path.string());
        }
    }
}

TEST(CustomConfigFile, LoadRemovesWhatKilledWritersLeftBesideTheFile) {
    test_support::TempHome home;
    const auto path = custom_config::config_file_path(home.path());
    const auto first = test_support::leftover_temp(path, std::chrono::minutes(2));
    // The cleanup does not depend on the config file being there: the load yields no records and
    // still removes the leftover.
    EXPECT_EQ(custom_config::load_configs_now(home.path())->size(), 0u);  // no file yet
    EXPECT_FALSE(std::filesystem::exists(first));

    ASSERT_TRUE(custom_config::save_configs_now(home.path(), {CustomCliConfig{.kind = "k", .name = "n", .command = "c"}}));
    const auto stale = test_support::leftover_temp(path, std::chrono::minutes(2));
    // Five seconds old could still belong to a writer at work, so it must survive, while the
    // two-minute one goes. The age limit therefore has to lie between the two.
    const auto fresh = test_support::leftover_temp(path, std::chrono::seconds(5), "00000000deadbeef");
    auto loaded = custom_config::load_configs_now(home.path());
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(loaded->size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(fresh));
}

}  // namespace
}  // namespace velmora::discovery
