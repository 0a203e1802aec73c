// The settings file: defaults, reading rules, saving, and the plaintext server-address rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "shell/config.hpp"
#include "shell/device_id.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::shell {
namespace {

using test_support::ScopedEnv;

// Checks the parser directly and then through the AppConfig constructor, which reads the variable
// itself. Digits with an optional leading plus are taken, including 0 and the largest u64. A
// blank, a unit, a minus sign, a bare plus or a value one past the u64 range gives 1800, the same
// as an unset variable.
TEST(Config, TaskTimeoutFromEnvironment) {
    const struct {
        const char* value;
        uint64_t want;
    } cases[] = {
        {nullptr, 1800}, {"+600", 600}, {"0", 0}, {"600", 600}, {" 600", 1800}, {"600s", 1800}, {"-5", 1800},
        {"", 1800}, {"+", 1800}, {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 1800},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(task_timeout_from_env(c.value), c.want) << (c.value ? c.value : "<unset>");
        // Declared inside the loop so that each setting lasts for one case; nullopt stands for the
        // unset variable, which differs from an empty one.
        ScopedEnv env("VELMORA_TASK_TIMEOUT_SECS", c.value ? std::optional<std::string>(c.value) : std::nullopt);
        EXPECT_EQ(AppConfig().task_timeout_secs, c.want);
    }
}

// Loading without a file succeeds with the values a fresh AppConfig has, including the timeout
// taken from the environment. The comparison works because the variable is still set when the
// second object is built.
TEST(Config, MissingFileGivesDefaultsAndWritesNothing) {
    test_support::TempHome home;
    ScopedEnv env("VELMORA_TASK_TIMEOUT_SECS", "+42");
    auto cfg = AppConfig::load();
    ASSERT_TRUE(cfg) << cfg.error().full();
    EXPECT_EQ(*cfg, AppConfig());
    EXPECT_EQ(cfg->daemon_id, device_id::device_unique_id());
    EXPECT_EQ(cfg->task_timeout_secs, 42u);
    EXPECT_EQ(cfg->server_url, kDefaultServerUrl);
    EXPECT_EQ(cfg->frontend_url, std::string(kDefaultServerUrl) + "/dashboard/");
    // Not even the directory may appear: load is a read, and creating it is left to save.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".velmora"));
}

// Pins down what the parser accepts. Unknown keys are skipped even when repeated, but a repeated
// known key is an error. Null is fine for proxy_url and default_ide, yet refused for server_url
// and proxy_mode. Integers must fit their type and have no fraction, so 4294967295 passes as u32,
// 4294967296 does not, and 3.0 is refused although it is whole.
TEST(Config, ReadingRules) {
    const std::string id = device_id::device_unique_id();
    const struct {
        std::string text;
        bool ok;
        std::string error_part;  // a piece of the parser's reason
    } cases[] = {
        {R"({"server_url":"https://x.example"})", true, ""},
        {R"({"server_url":"https://x.example","extra":{"nested":[1,2]},"extra":5})", true, ""},
        {R"({"proxy_mode":"System"})", false, "unknown variant `System`, expected one of `none`, `system`, `custom`"},
        {R"({"proxy_mode":null})", false, "invalid type: null"},
        {R"({"proxy_mode":{"custom":null}})", true, ""},
        {R"({"runtime_consumption_limits":{"claude":{"enabled":true}}})", false, "missing field `max_units_per_5h`"},
        {R"({"runtime_consumption_limits":{"claude":[true,5]}})", true, ""},
        {R"({"max_concurrent_sessions_per_kind":{"claude":4294967296}})", false, "invalid value: integer `4294967296`, expected u32"},
        {R"({"max_concurrent_sessions_per_kind":{"claude":4294967295}})", true, ""},
        {R"({"poll_interval_secs":3.0})", false, "invalid type: floating point `3.0`, expected u64"},
        {R"({"poll_interval_secs":-1})", false, "invalid value: integer `-1`, expected u64"},
        {R"({"server_url":"a","server_url":"b"})", false, "duplicate field `server_url`"},
        {R"({"server_url":null})", false, "invalid type: null, expected a string"},
        {R"({"proxy_url":null,"default_ide":null})", true, ""},
        {R"({"auto_start_daemon":"yes"})", false, "expected a boolean"},
        {R"(["https://arr.example"])", true, ""},
        {R"(["a","b","c",3,15,4,false,true,{},1800,{},"none",null,null,"surplus"])", false, "invalid length"},
        {R"({"server_url":"x"} x)", false, "trailing characters"},
        {"", false, "EOF while parsing a value"},
        {R"({"server_url":"x")", false, "EOF while parsing an object"},
        {"42", false, "expected struct AppConfig"},
    };
    for (const auto& c : cases) {
        auto r = AppConfig::parse(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().full());
        if (!r && !c.error_part.empty()) {
            EXPECT_NE(r.error().full().find(c.error_part), std::string::npos) << c.text << " -> " << r.error().full();
            // Reasons must also carry a position, so that the user can find the spot in the file.
            EXPECT_NE(r.error().full().find(" at line "), std::string::npos) << r.error().full();
        }
    }
    // The array form fills fields by position, and those past its end keep their defaults. One
    // element therefore sets server_url and leaves the poll interval at 3.
    auto arr = AppConfig::parse(R"(["https://arr.example"])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->server_url, "https://arr.example");
    EXPECT_EQ(arr->poll_interval_secs, 3u);
    // A mode may also be written as an object with the variant as key, whose value has to be null.
    auto custom = AppConfig::parse(R"({"proxy_mode":{"custom":null},"proxy_url":"http://p:8080"})");
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->proxy_mode, ProxyMode::Custom);
    EXPECT_EQ(custom->proxy_url, "http://p:8080");
    auto only = AppConfig::parse(R"({"server_url":"https://only.example"})");
    ASSERT_TRUE(only);
    // A default object with one field changed is the whole expectation, so a key that disturbs any
    // other compared field makes this fail.
    AppConfig want;
    want.server_url = "https://only.example";
    EXPECT_EQ(*only, want);
}

// Compares entire messages, positions included. The column is that of the last character read when
// the error arose: in {"proxy_mode":5} the 5 is character 15, and -1 in the session limit ends at
// column 43. A missing field is noticed at the closing brace of its object, hence column 56 there.
TEST(Config, ReaderMessagesInFull) {
    const struct {
        std::string text, message;
    } cases[] = {
        {R"({"proxy_mode":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 15"},
        {R"({"proxy_mode":"System"})", "unknown variant `System`, expected one of `none`, `system`, `custom` at line 1 column 22"},
        {R"({"proxy_mode":{"custom":1}})", "invalid type: integer `1`, expected unit at line 1 column 25"},
        {R"({"runtime_consumption_limits":{"claude":{"enabled":true}}})",
         "missing field `max_units_per_5h` at line 1 column 56"},
        {R"({"runtime_consumption_limits":{"claude":[true]}})",
         "invalid length 1, expected struct RuntimeConsumptionLimit with 2 elements at line 1 column 46"},
        {R"({"runtime_consumption_limits":{"claude":[true,5,1]}})",
         "invalid length 3, expected fewer elements in array at line 1 column 50"},
        {R"({"runtime_consumption_limits":{"claude":{"enabled":1,"max_units_per_5h":5}}})",
         "invalid type: integer `1`, expected a boolean at line 1 column 52"},
        {R"({"runtime_consumption_limits":[]})", "invalid type: sequence, expected a map at line 1 column 32"},
        // Every value is read, also one that a repeated key replaces.
        {R"({"runtime_consumption_limits":{"a":{"enabled":1},"a":{"enabled":true,"max_units_per_5h":1}}})",
         "invalid type: integer `1`, expected a boolean at line 1 column 47"},
        {R"({"max_concurrent_sessions_per_kind":{"a":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 43"},
        {R"({"default_ide":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
        {R"({"task_timeout_secs":null})", "invalid type: null, expected u64 at line 1 column 25"},
        {R"("x")", R"(invalid type: string "x", expected struct AppConfig at line 1 column 3)"},
        {R"(["a","b","c",3,15,4,false,true,{},1800,{},"none",null,null,"surplus"])",
         "invalid length 15, expected fewer elements in array at line 1 column 69"},
    };
    for (const auto& c : cases) {
        auto r = AppConfig::parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().full(), c.message) << c.text;
    }
    // An empty array is the shortest positional form and equals the defaults, whereas the nested
    // limit in the table needs exactly two elements.
    auto empty = AppConfig::parse("[]");
    ASSERT_TRUE(empty) << empty.error().full();
    EXPECT_EQ(*empty, AppConfig());
    EXPECT_EQ(core::json::compact(to_json(RuntimeConsumptionLimit{true, 50})), R"({"enabled":true,"max_units_per_5h":50})");
}

// Errors are layered: the outermost text names the stage that failed, reading or parsing, and the
// full text adds the cause. Callers can tell the two stages apart by the outer layer alone.
TEST(Config, LoadFailuresCarryContext) {
    test_support::TempHome home;
    const auto dir = home.path() / ".velmora";
    ASSERT_TRUE(core::create_dirs(dir));
    ASSERT_TRUE(core::write_file_atomic(dir / "config.json", "{\"server_url\": 5}"));
    auto bad = AppConfig::load();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().outermost(), "parsing config file");
    EXPECT_NE(bad.error().full().find("line 1 column"), std::string::npos) << bad.error().full();
    // A failed load must leave the user's file byte for byte as it was, so that a typo can still
    // be corrected by hand.
    EXPECT_EQ(core::read_file(dir / "config.json").value(), "{\"server_url\": 5}");

    std::filesystem::remove(dir / "config.json");
    // A directory with the file's name exists but cannot be read as a file, which reaches the
    // reading stage's error and not the missing-file defaults.
    std::filesystem::create_directory(dir / "config.json");
    auto unreadable = AppConfig::load();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().outermost(), "reading config file");
}

// The settings file is the user's: one too large is refused with its path and size, and a save after a
// failed load moves the unreadable file aside instead of writing the defaults over it.
TEST(Config, UnreadableFileIsRefusedWithItsReasonAndKeptAsideBySave) {
    struct Case {
        const char* name;
        std::string content;
        const char* outermost;
        const char* reason;
    };
    // The first text is well-formed JSON with 2097152 letters in the address, twice the limit of
    // 1048576 bytes, so size is the only ground for refusing it. The second is small but ends
    // before its value.
    const std::vector<Case> cases = {
        {"too large", R"({"server_url":"https://)" + std::string(2 << 20, 'a') + R"("})", "reading config file",
         "is larger than 1048576 bytes"},
        {"malformed", R"({"server_url": )", "parsing config file", "line 1 column"},
    };
    for (const auto& c : cases) {
        test_support::TempHome home;
        const auto dir = home.path() / ".velmora";
        const auto path = dir / "config.json";
        ASSERT_TRUE(core::create_dirs(dir));
        test_support::write_text(path, c.content);
        auto loaded = AppConfig::load();
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error().outermost(), c.outermost) << c.name;
        // The message is cut to 300 characters for the test output, in case a failure would
        // otherwise print a huge text.
        EXPECT_NE(loaded.error().full().find(c.reason), std::string::npos) << loaded.error().full().substr(0, 300);
        if (std::string_view(c.reason).starts_with("is larger")) {
            EXPECT_NE(loaded.error().full().find(path.string()), std::string::npos) << c.name;
        }

        // Capturing starts after the failed load, so the warning counted below can come only from
        // the save.
        test_support::LogCapture logs;
        ASSERT_TRUE(AppConfig().save()) << c.name;
        std::vector<std::filesystem::path> aside;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().starts_with("config.json.corrupt-")) aside.push_back(e.path());
        // Exactly one file may be set aside: none would mean the user's text was overwritten.
        ASSERT_EQ(aside.size(), 1u) << c.name;
        const std::string stamp = aside[0].filename().string().substr(std::string("config.json.corrupt-").size());
        // The emptiness check is needed because all_of is true for an empty range, and a name with
        // no digits after the prefix would pass.
        EXPECT_TRUE(!stamp.empty() && std::all_of(stamp.begin(), stamp.end(), ::isdigit)) << stamp;
        // The copy set aside has to hold the complete original, also for the file that load
        // refused for its size.
        EXPECT_EQ(core::read_file(aside[0]).value(), c.content) << c.name;
        EXPECT_TRUE(AppConfig::load()) << c.name;
        const auto warned = logs.starting_with("settings: unreadable config file kept aside");
        ASSERT_EQ(warned.size(), 1u) << c.name;
        EXPECT_NE(warned[0].text.find(path.string()), std::string::npos);
        // The warning stays short even when the file holds two megabytes, so the content cannot
        // have been copied into the log.
        EXPECT_LT(warned[0].text.size(), 2000u);

        // A readable file is replaced in place: nothing more is kept aside.
        ASSERT_TRUE(AppConfig().save());
        // Adding the bool counts regular files. Two are expected, the live config.json and the one
        // set aside earlier, so this also catches temporary files left behind by either save.
        size_t files = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
        EXPECT_EQ(files, 2u) << c.name;
    }
}

// Fixes the exact bytes of the saved file: key order, two-space indent, lower-case mode name, null
// for unset options and no newline at the end. A change in any of them alters every user's file on
// the next save.
TEST(Config, SaveWritesTheFourteenKeysInOrderAndReloads) {
    test_support::TempHome home;
    AppConfig cfg;
    // Save writes the id it holds without correcting it; the replacement by the device's id is
    // checked after the reload.
    cfg.daemon_id = "stale-id-from-file";
    cfg.max_concurrent_sessions_per_kind["claude"] = 2;
    cfg.runtime_consumption_limits["codex"] = {true, 50};
    cfg.proxy_mode = ProxyMode::System;
    ASSERT_TRUE(cfg.save());  // creates ~/.velmora
    const auto path = home.path() / ".velmora" / "config.json";
    const std::string text = core::read_file(path).value();
    // The addresses and the timeout are taken from cfg because the timeout depends on the
    // environment of the test run; the other values are spelled out.
    const std::string want = "{\n"
                             "  \"server_url\": \"" + cfg.server_url + "\",\n"
                             "  \"frontend_url\": \"" + cfg.frontend_url + "\",\n"
                             "  \"daemon_id\": \"stale-id-from-file\",\n"
                             "  \"poll_interval_secs\": 3,\n"
                             "  \"heartbeat_interval_secs\": 15,\n"
                             "  \"max_concurrent_tasks\": 4,\n"
                             "  \"auto_launch_on_boot\": false,\n"
                             "  \"auto_start_daemon\": true,\n"
                             "  \"runtime_consumption_limits\": {\n"
                             "    \"codex\": {\n"
                             "      \"enabled\": true,\n"
                             "      \"max_units_per_5h\": 50\n"
                             "    }\n"
                             "  },\n"
                             "  \"task_timeout_secs\": " + std::to_string(cfg.task_timeout_secs) + ",\n"
                             "  \"max_concurrent_sessions_per_kind\": {\n"
                             "    \"claude\": 2\n"
                             "  },\n"
                             "  \"proxy_mode\": \"system\",\n"
                             "  \"proxy_url\": null,\n"
                             "  \"default_ide\": null\n"
                             "}";
    EXPECT_EQ(text, want);

    // The file's daemon id never wins over the device id; extra keys are gone after the next save.
    ASSERT_TRUE(core::write_file_atomic(path, text.substr(0, text.size() - 2) + ",\n  \"legacy\": 1\n}"));
    // The file now has one unknown key, put in by cutting the final newline and brace, two
    // characters, and closing the object again. Load has to ignore it and still return the values
    // saved before.
    auto loaded = AppConfig::load();
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(loaded->daemon_id, device_id::device_unique_id());
    EXPECT_EQ(loaded->max_concurrent_sessions_per_kind.at("claude"), 2u);
    EXPECT_EQ(loaded->runtime_consumption_limits.at("codex"), (RuntimeConsumptionLimit{true, 50}));
    EXPECT_EQ(loaded->proxy_mode, ProxyMode::System);
    ASSERT_TRUE(loaded->save());
    const std::string again = core::read_file(path).value();
    EXPECT_EQ(again.find("legacy"), std::string::npos);
    // Saving the same settings a second time must give identical bytes, so repeated saves do not
    // make the file drift.
    ASSERT_TRUE(loaded->save());
    EXPECT_EQ(core::read_file(path).value(), again);
}

// An interrupted save can leave a temporary file beside the target, and load clears these up by
// age. The two-minute-old one goes, while the five-second-old one stays because another process
// may still be writing it. Any change to the age limit has to stay between these two values for
// the test to hold.
TEST(Config, LoadRemovesWhatKilledWritersLeftBesideTheFile) {
    test_support::TempHome home;
    const auto path = home.path() / ".velmora" / "config.json";
    AppConfig saved;
    saved.task_timeout_secs = 77;
    ASSERT_TRUE(saved.save_to(path));
    const auto stale = test_support::leftover_temp(path, std::chrono::minutes(2));
    const auto fresh = test_support::leftover_temp(path, std::chrono::seconds(5), "00000000deadbeef");
    auto cfg = AppConfig::load_from(path);
    ASSERT_TRUE(cfg) << cfg.error().full();
    // The clean-up must not touch the real file, so the saved timeout of 77 still comes back.
    EXPECT_EQ(cfg->task_timeout_secs, 77u);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(fresh));

    // Killed during the first save: no file yet, the defaults, and the leftover goes all the same.
    std::filesystem::remove(path);
    const auto first = test_support::leftover_temp(path, std::chrono::minutes(2));
    // With no settings file load returns defaults, but the clean-up has to run before or despite
    // that early result; otherwise the leftover would stay until a first save succeeds.
    ASSERT_TRUE(AppConfig::load_from(path));
    EXPECT_FALSE(std::filesystem::exists(first));
}

// The same through the blocking pool: what save_async writes, load_async reads back whole.
TEST(Config, AsyncSaveAndLoadRoundTrip) {
    test_support::TempHome home;
    AppConfig cfg;
    // Load puts in the device's id whatever the file says, so the final comparison can hold only
    // if the saved object has that id as well.
    cfg.daemon_id = device_id::device_unique_id();
    // A long address does not fit in a string's inline buffer, so its text is heap memory that
    // must stay valid while the work is handed between threads.
    cfg.server_url = "https://cloud.example.test/with/a/path/long/enough/to/live/on/the/heap";
    cfg.max_concurrent_sessions_per_kind["claude"] = 2;
    cfg.runtime_consumption_limits["codex"] = {true, 50};
    cfg.proxy_url = "http://proxy.example.test:3128";
    core::Runtime rt{2};
    // block_on waits for the save to finish, so the file is complete before the load begins and
    // cfg outlives the task that saves it.
    auto saved = core::block_on(rt, cfg.save_async());
    ASSERT_TRUE(saved) << saved.error().full();
    auto loaded = core::block_on(rt, AppConfig::load_async());
    ASSERT_TRUE(loaded) << loaded.error().full();
    // Whole-object equality covers the maps and the optional proxy address as well as the plain
    // fields.
    EXPECT_EQ(*loaded, cfg);
}

// A plain http address on a remote host is refused by validate_server_url_tls, but load still
// succeeds and returns it unchanged. Failing here would make the entire settings file unusable
// over one value.
TEST(Config, PlaintextLoadedAddressOnlyWarns) {
    test_support::TempHome home;
    ASSERT_TRUE(core::create_dirs(home.path() / ".velmora"));
    ASSERT_TRUE(core::write_file_atomic(home.path() / ".velmora" / "config.json", R"({"server_url":"http://remote.example"})"));
    auto cfg = AppConfig::load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->server_url, "http://remote.example");
}

// The warning names the file and shows only the head of a long address.
TEST(Config, WarningNamesTheFileAndCapsTheAddress) {
    test_support::TempHome home;
    const auto path = home.path() / ".velmora" / "config.json";
    ASSERT_TRUE(core::create_dirs(path.parent_path()));
    // The prefix has 22 characters, so the address is 22 + 100000 = 100022 bytes, the number the
    // warning must give. It stays well below the file size limit, so the load itself succeeds.
    const std::string url = "http://remote.example/" + std::string(100000, 'x');
    ASSERT_TRUE(core::write_file_atomic(path, R"({"server_url":")" + url + R"("})"));
    test_support::LogCapture logs;
    auto cfg = AppConfig::load();
    ASSERT_TRUE(cfg);
    // Only the log text is shortened; the loaded value keeps its full length.
    EXPECT_EQ(cfg->server_url, url);
    const auto warned = logs.starting_with("refusing plaintext server URL");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].text.find(path.string()), std::string::npos) << warned[0].text.substr(0, 300);
    EXPECT_NE(warned[0].text.find("(100022 bytes)"), std::string::npos) << warned[0].text.substr(0, 300);
    // The bound covers the entire warning, file path included, so the address can appear only in
    // part.
    EXPECT_LT(warned[0].text.size(), 1000u);
}

TEST(Config, ServerUrlTlsRule) {
    const std::string refuse = "refusing plaintext server URL '{}': use https:// for remote hosts (http:// is allowed only for localhost)";
    const struct {
        const char* url;
        const char* error;  // nullptr: passes; "R": the refusing message; else the invalid-URL reason
    } cases[] = {
        {"http://localhost", nullptr},
        {"http://LocalHost:8080/api", nullptr},
        {"http://127.1.2.3", nullptr},
        {"http://127.0.0.1:3000", nullptr},
        {"http://[::1]:8000", nullptr},
        {"http://[::1]", nullptr},
        {"ws://127.0.0.1", nullptr},
        {"https://remote.example", nullptr},
        {"wss://remote.example", nullptr},
        {"ftp://remote.example", nullptr},
        {"  http://localhost  ", nullptr},
        {"http://192.168.1.5", "R"},
        {"http://localhost.evil.example", "R"},
        {"http://localhostx", "R"},
        {"ws://[::ffff:127.0.0.1]", "R"},
        {"HTTP://remote.example", "R"},
        {"remote.example", "relative URL without a base"},
        {"http://localhost:99999", "invalid port number"},
    };
    for (const auto& c : cases) {
        auto r = config::validate_server_url_tls(c.url);
        if (!c.error) {
            EXPECT_TRUE(r) << c.url << " -> " << r.error();
        } else if (std::string(c.error) == "R") {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), fmt::format(fmt::runtime(refuse), c.url));
        } else {
            ASSERT_FALSE(r) << c.url;
            // An address that cannot be parsed gets its own message with the parser's reason,
            // before any question of plaintext. Thus localhost with port 99999, above the maximum
            // of 65535, fails here although its host would be allowed.
            EXPECT_EQ(r.error(), fmt::format("invalid server URL '{}': {}", c.url, c.error));
        }
    }
}

}  // namespace
}  // namespace velmora::shell
