// The settings, preferences and editor commands on a private home's config.json.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "support/page_args.hpp"
#include "commands/ide_launcher.hpp"
#include "commands_fixture.hpp"
#include "core/process_table.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/start_task.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// Runs the settings, preferences and editor commands through the fixture's helpers and compares up
// to three views of the outcome: the command's answer, the live settings in ctx.config, and
// config.json loaded afresh from disk. Every test gets a PATH that starts with a private bin
// folder, where small shell scripts stand in for editors and leave their findings in files the
// test then reads. A test that changes ctx calls restart() before the next command. Editors run
// detached, so a test waits for a script's file to appear before it reads the result.
class SettingsCommands : public CommandsTest {
protected:
    fs::path bin = home.path() / "bin";
    // Stays empty until SetUp, so PATH is changed after the base set-up has run and bin exists.
    std::optional<test_support::ScopedEnv> path_env;

    void SetUp() override {
        CommandsTest::SetUp();
        fs::create_directories(bin);
        // The private folder comes first so that a script there wins over a program of the same
        // name. The system folders stay because the scripts call mv and ls. Tests that expect no
        // editor at all therefore need /usr/bin and /bin to hold none that the commands know.
        path_env.emplace("PATH", bin.string() + ":/usr/bin:/bin");
    }

    // Loads from disk on every call, so it shows what a command saved and not what it holds in
    // memory. A load error is recorded as a failed expectation and a default config is returned,
    // which lets the test go on to its other checks.
    shell::AppConfig file() {
        auto c = shell::AppConfig::load();
        EXPECT_TRUE(c) << c.error().full();
        return c.value_or(shell::AppConfig());
    }
    // Returns a copy, made while the temporary from read() is still alive, so a caller can keep
    // the result without holding on to the shared settings.
    shell::AppConfig live() { return *core::block_on(rt, ctx.config->read()); }

    // An editor command on PATH that records its arguments in `log`.
    void fake_editor(const std::string& command, const fs::path& log) {
        // The script prints one argument per line into a .tmp file and then renames it. The log
        // thus appears under its final name only when complete, and a test may take its existence
        // as the sign that it can be read.
        const fs::path p = bin / command;
        std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << log.string() << ".tmp && mv " << log.string()
                         << ".tmp " << log.string() << "\n";
        // The temporary stream above is closed at the end of its statement, so the script is fully
        // written before it becomes executable. Without the execute bit it could not be started.
        fs::permissions(p, fs::perms::owner_all);
    }
};

TEST_F(SettingsCommands, ServerAddressesArePlaintextOnlyOnLoopback) {
    // The braces are a plain placeholder, filled in below with the address of the refused case.
    const std::string refused = "refusing plaintext server URL '{}': use https:// for remote hosts (http:// is "
                                "allowed only for localhost)";
    struct Case {
        std::string url;
        bool ok;
    };
    const Case cases[] = {
        {"http://localhost:8080", true}, {"http://LOCALHOST", true}, {"http://127.1.2.3", true},
        {"http://[::1]:3000", true},     {"ws://localhost", true},   {"https://example.com", true},
        {"ftp://example.com", true},     {" https://example.com ", true},
        {"http://192.168.1.10", false},  {"ws://example.com", false},
    };
    for (const auto& c : cases) {
        // Dumping the address as JSON adds the quotes and any escapes, so it can be spliced into
        // the argument text.
        auto a = call("set_server_url", R"({"serverUrl":)" + nlohmann::json(c.url).dump() + "}");
        if (c.ok) {
            EXPECT_TRUE(a) << c.url << ": " << a.error();
            EXPECT_EQ(live().server_url, c.url);
            EXPECT_EQ(file().server_url, c.url);
        } else {
            // Stops the test here if the address was accepted, because the lines below read the
            // error.
            ASSERT_FALSE(a) << c.url;
            std::string want = refused;
            want.replace(want.find("{}"), 2, c.url);
            EXPECT_EQ(a.error(), want);
            EXPECT_NE(live().server_url, c.url);
        }
    }
    // rfind with position 0 is a starts-with test. What follows the colon is left open.
    const std::string empty = err("set_server_url", R"({"serverUrl":""})");
    EXPECT_EQ(empty.rfind("invalid server URL '': ", 0), 0u) << empty;
    EXPECT_EQ(err("set_server_url", R"({"url":"https://x"})"),
              "invalid args `serverUrl` for command `set_server_url`: command set_server_url missing required key serverUrl");
}

TEST_F(SettingsCommands, PreferencesAreReadAndChangedInTheLiveSettingsAndTheFile) {
    // A start-at-login entry that fails first: neither the live settings nor the file change.
    const fs::path path = home.path() / ".velmora" / "config.json";
    // Reads the raw text, so a rewrite with equal values but other formatting would show too. A
    // file that does not exist yields "(none)", so the comparison also notices one being created.
    auto text_of = [&] {
        std::ifstream in(path);
        return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("(none)");
    };
    const std::string before = text_of();
    ctx.set_os_autostart = [](bool) -> core::Result<void> { return core::fail("autostart folder is read-only"); };
    restart();
    // Two fields are sent together so that the failure of the first can be seen to hold back the
    // second, which needs no start-at-login entry.
    EXPECT_EQ(err("update_supervisor_preferences", R"({"preferences":{"auto_launch_on_boot":true,"auto_start_daemon":false}})"),
              "autostart folder is read-only");
    EXPECT_EQ(text_of(), before);
    // The request asked for false, so true here means the default was left alone.
    EXPECT_TRUE(live().auto_start_daemon);

    auto prefs = ok("get_supervisor_preferences");
    // Comparing the dumped text pins the order of the keys as well as the defaults.
    EXPECT_EQ(prefs.dump(), R"({"auto_launch_on_boot":false,"auto_launch_on_boot_supported":true,)"
                            R"("auto_start_daemon":true,"runtime_consumption_limits":{},"proxy_mode":"none","proxy_url":null})");
    std::vector<bool> autostart_calls;
    ctx.set_os_autostart = [&](bool on) -> core::Result<void> {
        autostart_calls.push_back(on);
        return {};
    };
    restart();
    auto updated = ok("update_supervisor_preferences",
                      R"({"preferences":{"auto_launch_on_boot":true,"auto_start_daemon":false,"proxy_mode":"custom",)"
                      R"("proxy_url":"http://127.0.0.1:9","runtime_consumption_limits":{"claude":{"enabled":true,"max_units_per_5h":7}}}})");
    EXPECT_EQ(updated.dump(), R"({"auto_launch_on_boot":true,"auto_launch_on_boot_supported":true,)"
                              R"("auto_start_daemon":false,"runtime_consumption_limits":{"claude":{"enabled":true,"max_units_per_5h":7}},)"
                              R"("proxy_mode":"custom","proxy_url":"http://127.0.0.1:9"})");
    // One call with true: neither skipped nor repeated.
    EXPECT_EQ(autostart_calls, std::vector<bool>{true});
    EXPECT_EQ(file().proxy_url, std::optional<std::string>("http://127.0.0.1:9"));
    EXPECT_EQ(live().auto_start_daemon, false);
    // null leaves a value as it is; the limits map is replaced whole.
    updated = ok("update_supervisor_preferences",
                 R"({"preferences":{"proxy_url":null,"runtime_consumption_limits":{}}})");
    EXPECT_EQ(updated["proxy_url"], "http://127.0.0.1:9");
    EXPECT_EQ(updated["runtime_consumption_limits"], nlohmann::ordered_json::object());

    // A failing start-at-login entry changes nothing.
    ctx.set_os_autostart = [](bool) -> core::Result<void> { return core::fail("no autostart folder"); };
    restart();
    // The earlier update left auto_launch_on_boot true and auto_start_daemon false. This request
    // asks for the opposite of both, so a partial change would show in either check below.
    EXPECT_EQ(err("update_supervisor_preferences", R"({"preferences":{"auto_launch_on_boot":false,"auto_start_daemon":true}})"),
              "no autostart folder");
    EXPECT_EQ(live().auto_start_daemon, false);
    EXPECT_EQ(live().auto_launch_on_boot, true);

    // Both values are the same and valid, so the refusal can only come from the repetition. The
    // repeated key must therefore survive until the arguments are checked.
    const std::string dup = err("update_supervisor_preferences", R"({"preferences":{"proxy_mode":"none","proxy_mode":"none"}})");
    EXPECT_NE(dup.find("duplicate field `proxy_mode`"), std::string::npos) << dup;
    const std::string limit = err("update_supervisor_preferences",
                                  R"({"preferences":{"runtime_consumption_limits":{"c":{"enabled":true}}}})");
    EXPECT_NE(limit.find("missing field `max_units_per_5h`"), std::string::npos) << limit;
    const std::string mode = err("update_supervisor_preferences", R"({"preferences":{"proxy_mode":"socks"}})");
    EXPECT_EQ(mode.rfind("invalid args `preferences` for command `update_supervisor_preferences`: unknown variant", 0), 0u)
        << mode;
}

TEST_F(SettingsCommands, TheDefaultEditorLivesInTheFileAndTheLiveSettings) {
    EXPECT_TRUE(ok("get_default_ide").is_null());
    // The log paths are never looked at; these two scripts only have to be found on PATH.
    fake_editor("cursor", home.path() / "unused");
    fake_editor("zed", home.path() / "unused");
    // With no choice saved, an editor found on PATH is the answer, and cursor goes before zed.
    EXPECT_EQ(ok("get_default_ide"), "cursor");
    // The id is stored without checking that such an editor exists, and a stored id wins over what
    // is on PATH.
    ok("set_default_ide", R"({"ideId":"no-such-editor"})");
    EXPECT_EQ(ok("get_default_ide"), "no-such-editor");
    EXPECT_EQ(live().default_ide, std::optional<std::string>("no-such-editor"));
    // A later save of the live settings keeps it.
    ok("set_server_url", R"({"serverUrl":"https://example.com"})");
    // Had set_default_ide changed the file alone, saving the live settings for the new address
    // would have wiped the choice.
    EXPECT_EQ(file().default_ide, std::optional<std::string>("no-such-editor"));
    // Leaving ideId out clears the choice, so the answer falls back to the editor found on PATH.
    ok("set_default_ide", "{}");
    EXPECT_EQ(ok("get_default_ide"), "cursor");
    EXPECT_EQ(live().default_ide, std::nullopt);

    // The live settings are still good at this point, so both errors show that the two commands
    // read the file itself.
    std::ofstream(base / "config.json") << "{ broken";
    EXPECT_EQ(err("set_default_ide", R"({"ideId":"zed"})"), "parsing config file");
    EXPECT_EQ(err("get_default_ide"), "parsing config file");
}

// Every load-change-save of the file holds one lock: none of many changes at once is lost.
TEST_F(SettingsCommands, ConcurrentSettingsChangesAreAllKept) {
    std::vector<std::future<Answer>> calls;
    for (int i = 0; i < 8; ++i) {
        std::string name = "runtime_set_concurrency";
        // For i = 3 this gives {"args":{"kind":"custom:k3","limit":3}}. Each round uses its own
        // kind, so no call overwrites another's entry.
        std::string args = R"({"args":{"kind":"custom:k)" + std::to_string(i) + R"(","limit":)" + std::to_string(i) + "}}";
        auto task = dispatcher->invoke(std::move(name), test_support::page_args(args));
        // Started without waiting for the answer, so the sixteen calls can overlap.
        calls.push_back(test_support::start_task(rt, std::move(task)));
        name = "set_default_ide";
        args = R"({"ideId":"zed"})";
        auto ide = dispatcher->invoke(std::move(name), test_support::page_args(args));
        calls.push_back(test_support::start_task(rt, std::move(ide)));
    }
    // get() blocks until a call has finished; the file may be read only after the last one.
    for (auto& f : calls) EXPECT_TRUE(f.get());
    auto f = file();
    // A save based on an outdated load would drop another call's entry and leave fewer than eight.
    EXPECT_EQ(f.max_concurrent_sessions_per_kind.size(), 8u);
    EXPECT_EQ(f.default_ide, std::optional<std::string>("zed"));
    EXPECT_EQ(live().max_concurrent_sessions_per_kind, f.max_concurrent_sessions_per_kind);
}

// Finds children that have exited but have not been waited for: they stay in the process table in
// state Z with this process as parent.
std::vector<pid_t> zombie_children() {
    std::vector<pid_t> out;
    for (const auto& p : core::process_table())
        if (p.ppid == getpid() && p.state == 'Z') out.push_back(p.pid);
    return out;
}

TEST_F(SettingsCommands, EditorsAreFoundOnPathAndStartedDetached) {
    EXPECT_EQ(ok("ide_detect"), nlohmann::ordered_json::array());
    const fs::path log = home.path() / "subl.log";
    fake_editor("subl", log);
    fake_editor("code", home.path() / "code.log");
    // The scripts were created in the other order, so the list follows the commands' own order.
    // The id can differ from the program name: sublime is found as subl.
    EXPECT_EQ(ok("ide_detect").dump(),
              R"([{"id":"code","display_name":"VS Code"},{"id":"sublime","display_name":"Sublime Text"}])");

    // The space shows that the path arrives as one argument and is not split by a shell.
    const fs::path proj = home.path() / "my project";
    ok("ide_open", R"({"ideId":"sublime","path":)" + nlohmann::json(proj.string()).dump() + "}");
    // ide_open returns without waiting for the editor, so the log may not exist yet.
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(log); }, std::chrono::seconds(30)));
    std::ifstream in(log);
    std::string arg;
    std::getline(in, arg);
    EXPECT_EQ(arg, proj.string());
    // The reaper collects the editor's exit.
    EXPECT_TRUE(test_support::eventually([] { return zombie_children().empty(); }));

    EXPECT_EQ(err("ide_open", R"({"ideId":"vim","path":"/tmp"})"), "unknown ide id: vim");
    // A path that begins with a dash would be read by the editor as an option. It is refused with
    // an error worded like a failed start, and the missing code.log below confirms that the script
    // left no trace.
    const std::string dash = err("ide_open", R"({"ideId":"code","path":"--install-extension=x"})");
    EXPECT_EQ(dash.rfind("spawning `code --install-extension=x`", 0), 0u) << dash;
    EXPECT_FALSE(fs::exists(home.path() / "code.log"));
    // Unlike vim, zed is a known id, but bin holds no such script here. The error therefore comes
    // from the start and names the command line.
    const std::string missing = err("ide_open", R"({"ideId":"zed","path":"/tmp"})");
    EXPECT_EQ(missing.rfind("spawning `zed /tmp`", 0), 0u) << missing;
}

TEST_F(SettingsCommands, EditorInheritsNothingButItsStandardStreams) {
    // What a library may leave open without close-on-exec: a file and a listening socket.
    const int file = ::open("/dev/null", O_RDONLY);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(listener, 0);
    // Zeroing leaves the port at 0, which lets the kernel pick a free one, so the test cannot
    // collide with a port in use.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    // The editor lists its descriptors (ls's own reading of the folder aside).
    const fs::path list = home.path() / "fds";
    const fs::path p = bin / "zed";
    std::ofstream(p) << "#!/bin/sh\nls -l /proc/self/fd > " << list.string() << ".tmp && mv " << list.string()
                     << ".tmp " << list.string() << "\n";
    fs::permissions(p, fs::perms::owner_all);
    ok("ide_open", R"({"ideId":"zed","path":"/tmp"})");
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(list); }));
    ::close(file);
    ::close(listener);

    std::ifstream in(list);
    std::vector<std::string> fds;
    for (std::string line; std::getline(in, line);) {
        // Descriptor lines end like "0 -> /dev/null". The "total" line that ls prints first has no
        // arrow and is skipped.
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const std::string target = line.substr(arrow + 4);
        if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
        // Takes the word before the arrow. With the arrow at 50 and the last space before it at
        // 48, it copies from 49 for 50 - 48 - 1 = 1 character, the descriptor number.
        fds.push_back(line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1) + " " +
                      target);
    }
    // The links under /proc show resolved paths, so the home folder is made canonical. The name
    // still ends in .tmp because ls ran before the rename.
    const std::string written = (fs::canonical(home.path()) / "fds.tmp").string();
    // Descriptor 1 is the script's own redirection. An inherited file or socket would appear as a
    // further entry and break the equality.
    EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 " + written, "2 /dev/null"}));
}

}  // namespace
}  // namespace velmora::commands
