// The runtime, custom runtime, daemon, update and window commands over the real manager and the fake cloud.
#include <fstream>

#include "commands_fixture.hpp"
#include "core/ids.hpp"
#include "support/scoped_env.hpp"

namespace velmora::commands {
namespace {

using nlohmann::ordered_json;

// Calls the commands by name with JSON argument text and compares the JSON answer or the error
// text that comes back. The tests share the fixture's ctx, the fake cloud and the settings file
// under base. A test that replaces a member of ctx, such as the daemon functions, the update
// options, the windows or the settings, calls restart() before the commands that depend on it.
// Where a refusal must come before any outside effect, the cloud's request count or the recorded
// window operations show that nothing went out.
class RuntimeCommands : public CommandsTest {};

TEST_F(RuntimeCommands, CustomRuntimesAreSavedListedAndDeleted) {
    // The kind is normalised before it is stored: "My Tool!" is lowercased, its space becomes a
    // dash and the exclamation mark is dropped, which with the prefix gives custom:my-tool. A
    // command missing from PATH does not stop the save; the answer carries it as available=false
    // with the reason.
    auto info = ok("runtime_save_custom_runtime", R"({"config":{"kind":"My Tool!","name":"Mine","command":"no-such-tool-xyz"}})");
    EXPECT_EQ(info["kind"], "custom:my-tool");
    EXPECT_EQ(info["available"], false);
    EXPECT_EQ(info["error"], "command no-such-tool-xyz not found on PATH");
    EXPECT_EQ(info["is_custom"], true);
    // With an empty kind the identifier is derived from the name, so "Local LLM" gives
    // custom:local-llm.
    ok("runtime_save_custom_runtime", R"({"config":{"kind":"","name":"Local LLM","command":"/bin/sh","input_mode":"args_only"}})");
    auto list = ok("runtime_list_custom_runtimes");
    ASSERT_EQ(list.size(), 2u);
    // The second entry is the one saved last. Sorting by kind would have put custom:local-llm
    // before custom:my-tool, so this list keeps the order of saving, unlike runtime_list below.
    EXPECT_EQ(list[1]["kind"], "custom:local-llm");
    EXPECT_EQ(list[1]["start_mode"], "one_shot");
    EXPECT_EQ(err("runtime_save_custom_runtime", R"({"config":{"kind":"x","name":"   ","command":"sh"}})"),
              "name must not be empty");

    auto runtimes = ok("runtime_list");
    std::vector<std::string> kinds;
    for (const auto& r : runtimes) kinds.push_back(r["kind"]);
    EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end()));
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "custom:local-llm"), kinds.end());

    EXPECT_EQ(err("runtime_delete_custom_runtime", R"({"args":{"kind":"claude"}})"), "kind must be a custom:* adapter");
    EXPECT_TRUE(ok("runtime_delete_custom_runtime", R"({"args":{"kind":"custom:my-tool"}})").is_null());
    EXPECT_EQ(ok("runtime_list_custom_runtimes").size(), 1u);
}

TEST_F(RuntimeCommands, ConcurrencyLimitsReachTheManagerTheFileAndTheLiveSettings) {
    // The kind needs the custom: prefix but no saved runtime behind it, so a limit can be set
    // first. An unprefixed kind has to be a known one, which is why "pi" is refused below.
    EXPECT_TRUE(ok("runtime_set_concurrency", R"({"args":{"kind":"custom:never-saved","limit":2}})").is_null());
    auto file = shell::AppConfig::load();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->max_concurrent_sessions_per_kind.at("custom:never-saved"), 2u);
    EXPECT_EQ(core::block_on(rt, ctx.config->read())->max_concurrent_sessions_per_kind.at("custom:never-saved"), 2u);
    EXPECT_EQ(err("runtime_set_concurrency", R"({"args":{"kind":"pi","limit":1}})"), "unknown runtime kind: pi");
    // The limit is an unsigned 32-bit whole number: 4294967296 is 2^32, one past the largest
    // value. Only the common start of the three messages is compared, as their endings may differ.
    for (const char* bad : {"-1", "2.5", "4294967296"}) {
        const std::string e = err("runtime_set_concurrency", std::string(R"({"args":{"kind":"shell","limit":)") + bad + "}}");
        EXPECT_EQ(e.rfind("invalid args `args` for command `runtime_set_concurrency`: invalid ", 0), 0u) << e;
    }
    // A settings file that does not parse: the limit is in force in the manager all the same.
    std::ofstream(base / "config.json") << "{ broken";
    // Kind and limit are both valid here, so the refusal can come only from the broken file.
    EXPECT_EQ(err("runtime_set_concurrency", R"({"args":{"kind":"shell","limit":1}})"), "parsing config file");
}

TEST_F(RuntimeCommands, ModelSuggestionsAndTerminalAttachRefusals) {
    auto s = ok("runtime_suggest_model", R"({"args":{"task":"Fix the bug"}})");
    // Comparing the dumped text fixes the order of the keys as well as their values. The three
    // words give tokens=3, and "fix" and "bug" are the hits behind the score of 36.
    EXPECT_EQ(s.dump(), R"({"model":"sonnet","rationale":"mid complexity (36); hits=[fix,bug]; tokens=3","complexity":36})");
    EXPECT_EQ(ok("runtime_suggest_model", R"({"args":{"task":""}})")["model"], "haiku");
    EXPECT_EQ(err("runtime_attach_terminal", R"({"sessionId":"abc"})"), "invalid session_id: must be a UUID");
    // The braced spelling passes the UUID check that "abc" fails, but braces are not allowed in a
    // tmux name, so a second check refuses it.
    EXPECT_EQ(err("runtime_attach_terminal", R"({"sessionId":"{)" + core::uuid_v4() + R"(}"})"),
              "tmux name component contains disallowed characters");
}

TEST_F(RuntimeCommands, DaemonCommandsWaitForTheDaemonAndForgetAsksTheCloud) {
    for (const char* name : {"start_daemon", "stop_daemon", "get_daemon_status", "rescan_runtimes"})
        EXPECT_EQ(err(name), std::string(name) + " is not available yet");

    int starts = 0;
    ctx.daemon.start = [&]() -> boost::asio::awaitable<void> {
        ++starts;
        co_return;
    };
    ctx.daemon.stop = []() -> boost::asio::awaitable<void> { co_return; };
    ctx.daemon.is_running = []() -> boost::asio::awaitable<bool> { co_return false; };
    ctx.daemon.status = []() -> boost::asio::awaitable<ordered_json> {
        co_return ordered_json::parse(R"({"running":false,"last_error":null,"runtimes":[],"registered_runtime_ids":[]})");
    };
    ctx.daemon.force_rescan = []() -> boost::asio::awaitable<core::Result<cloud::RegisterResponse>> {
        cloud::RegisterResponse r;
        r.daemon_id = "d1";
        // The fields are given as id, name, kind, while the answer compared below writes them as
        // id, kind, name.
        r.runtimes.push_back({"r1", "Claude Code", "claude"});
        co_return r;
    };
    restart();
    EXPECT_TRUE(ok("start_daemon").is_null());
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(ok("get_daemon_status")["running"], false);
    EXPECT_EQ(ok("rescan_runtimes").dump(), R"({"daemon_id":"d1","runtimes":[{"id":"r1","kind":"claude","name":"Claude Code"}]})");

    EXPECT_EQ(err("forget_runtime", R"({"args":{"runtime_id":"nope"}})"), "runtime_id must be a UUID");
    // The malformed id is refused before any request is sent, so the count of one further down
    // belongs to the valid call alone.
    EXPECT_EQ(cloud.request_count(), 0u);
    const std::string id = core::uuid_v4();
    core::block_on(rt, ctx.auth->write())->token = "vlm_0123456789abcdefghijk";
    // No answer is scripted yet, and the fake's default one counts as success. The 500 scripted
    // later makes the same call fail.
    EXPECT_TRUE(ok("forget_runtime", R"({"args":{"runtime_id":")" + id + R"("}})").is_null());
    ASSERT_EQ(cloud.request_count(), 1u);
    EXPECT_EQ(cloud.requests()[0].method, "DELETE");
    EXPECT_EQ(cloud.requests()[0].path, "/api/daemon/runtimes/mine/" + id);
    cloud.script("DELETE", "/api/daemon/runtimes/mine/" + id, {500, "{}"});
    EXPECT_FALSE(call("forget_runtime", R"({"args":{"runtime_id":")" + id + R"("}})"));
}

TEST_F(RuntimeCommands, ScanRuntimesAnswersTheScannerRows) {
    auto rows = ok("scan_runtimes");
    ASSERT_TRUE(rows.is_array());
    // Which runtimes are found depends on the machine, and there may be none, so only the first
    // key of each row is checked.
    for (const auto& r : rows) EXPECT_EQ(r.begin().key(), "name");
}

TEST_F(RuntimeCommands, UpdatesWithoutAKeyAreOff) {
    // The variable is unset for this test, so a key in the developer's environment cannot switch
    // updates on. The built-in settings keep their defaults apart from the target.
    test_support::ScopedEnv key(updates::kPubkeyVar, std::nullopt);
    updates::BuiltInSettings none;
    none.target = "linux-x86_64";
    ctx.update_options.built_in = none;
    ctx.update_host.version = "0.1.5";
    restart();
    auto s = ok("check_for_updates");
    EXPECT_EQ(s["enabled"], false);
    EXPECT_EQ(s["current"], "0.1.5");
    EXPECT_EQ(s["update_available"], false);
    auto i = ok("install_update");
    EXPECT_EQ(i.dump(), R"({"enabled":false,"installed":false,"version":null,"restart_requested":false})");
    EXPECT_EQ(cloud.request_count(), 0u);
}

// The windows as a test sees them: each operation recorded, the supervisor's failing as a window creation can.
class RecordingWindows final : public WindowPort {
public:
    std::vector<std::string> seen;
    boost::asio::awaitable<core::Result<void>> focus_main() override { co_return note("focus_main"); }
    boost::asio::awaitable<core::Result<void>> show_online() override { co_return note("show_online"); }
    boost::asio::awaitable<core::Result<void>> show_supervisor() override {
        // The call is noted before it fails, so the test can tell a failed window creation from a
        // command that never got here.
        note("show_supervisor");
        co_return core::fail("cannot create window");
    }
    boost::asio::awaitable<core::Result<void>> open_terminal() override { co_return note("open_terminal"); }

private:
    core::Result<void> note(std::string what) {
        seen.push_back(std::move(what));
        return {};
    }
};

TEST_F(RuntimeCommands, WindowCommandsReachTheDesktopSide) {
    auto windows = std::make_shared<RecordingWindows>();
    ctx.windows = windows;
    restart();
    EXPECT_TRUE(ok("focus_main_window").is_null());
    EXPECT_TRUE(ok("show_online_window").is_null());
    EXPECT_EQ(err("show_supervisor_window"), "cannot create window");
    EXPECT_TRUE(ok("open_terminal_window").is_null());
    EXPECT_EQ(windows->seen,
              (std::vector<std::string>{"focus_main", "show_online", "show_supervisor", "open_terminal"}));
    // Without the settings the two that read them are refused before any window moves.
    ctx.config = nullptr;
    restart();
    EXPECT_TRUE(ok("focus_main_window").is_null());
    for (const char* name : {"show_online_window", "show_supervisor_window"})
        EXPECT_EQ(err(name).rfind(std::string("state not managed for field `state` on command `") + name, 0), 0u)
            << name;
    // Four operations from before plus the second focus_main make five; the two refused commands
    // added nothing.
    EXPECT_EQ(windows->seen.size(), 5u);
}

}  // namespace
}  // namespace velmora::commands
