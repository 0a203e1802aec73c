// Start-up's order and its failure table, with the desktop half faked.
#include <gtest/gtest.h>

#include <fstream>

#include "app/startup.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/ids.hpp"
#include "memory/hooks.hpp"
#include "memory/records.hpp"
#include "fake_desktop.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

class FakePort : public StartupPort {
public:
    std::shared_ptr<Desktop> desktop() override { return desktop_; }
    core::Result<void> check_autostart_location() override { return step("autostart"); }
    core::Result<void> build_tray(const Services& s) override {
        // Read at the moment the tray is built, so it shows that these services already exist by
        // then and not merely once start-up has finished.
        tray_saw_services = s.runtime && s.api && s.pty && s.workbench && s.memory;
        return step("tray");
    }
    // This step has no way to report a failure, so the result is dropped and start-up cannot stop
    // here.
    void listen_deep_links(const Services&) override { (void)step("deep_links"); }
    core::Result<void> show_main() override { return step("show_main"); }
    std::shared_ptr<workbench::FolderPicker> folder_picker() override { return nullptr; }

    testing::FakeDesktop& fake() { return *desktop_; }
    // The name of the step that is to fail. Left empty it matches none of them, so every step
    // succeeds.
    std::string failing;
    std::vector<std::string> steps;
    bool tray_saw_services = false;

private:
    core::Result<void> step(std::string name) {
        // Noted before the failure is decided, so the step that fails is itself the last one in
        // the list.
        steps.push_back(name);
        if (name == failing) return core::fail(name + " failed");
        return {};
    }
    std::shared_ptr<testing::FakeDesktop> desktop_ = std::make_shared<testing::FakeDesktop>();
};

// The order of the members matters: they are destroyed in reverse, so the runtime ends before the
// environment variable and the temporary home are put back.
struct StartupFixture : ::testing::Test {
    test_support::TempHome home;
    test_support::ScopedEnv port{"VELMORA_HOOK_PORT", "0"};
    core::Runtime rt{2};
};

TEST_F(StartupFixture, StepsRunInOrderAndStopAtTheFirstFatalOne) {
    struct Case {
        const char* failing;
        std::vector<std::string> steps;
    };
    // A fatal step ends the list with its own name. A failing show_main gives the same list as a
    // full start, so only the returned error tells them apart. There is no row for deep_links
    // because it cannot fail the start.
    const Case cases[] = {
        {"", {"autostart", "tray", "deep_links", "show_main"}},
        {"autostart", {"autostart"}},
        {"tray", {"autostart", "tray"}},
        {"show_main", {"autostart", "tray", "deep_links", "show_main"}},
    };
    for (const auto& c : cases) {
        FakePort p;
        p.failing = c.failing;
        auto s = set_up(rt, p);
        EXPECT_EQ(p.steps, c.steps) << c.failing;
        if (*c.failing) {
            ASSERT_FALSE(s) << c.failing;
            // The error keeps the step's own text behind the general one, for example "Failed to
            // setup app: tray failed".
            EXPECT_EQ(s.error().full(), std::string("Failed to setup app: ") + c.failing + " failed");
        } else {
            ASSERT_TRUE(s);
            EXPECT_TRUE(p.tray_saw_services);
            EXPECT_TRUE(s->hook_secret && s->hook_secret->get());
            // Only a successful start has services to end; after a failed one there is no value to
            // pass.
            on_exit_requested(rt, *s);
        }
    }
}

TEST_F(StartupFixture, SettingsThatDoNotParseGiveTheDefaultsAndStayAsTheyWere) {
    auto dir = core::ensure_config_dir();
    ASSERT_TRUE(dir);
    const std::string broken = "{ \"server_url\": ";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before set_up reads it. It breaks off after the colon, which makes it invalid JSON.
    std::ofstream(*dir / "config.json") << broken;
    test_support::LogCapture logs;
    FakePort p;
    auto s = set_up(rt, p);
    ASSERT_TRUE(s);
    const auto warned = logs.starting_with("failed to load config; using defaults");
    ASSERT_EQ(warned.size(), 1u);
    // The warning names the file and the parser's reason.
    EXPECT_NE(warned[0].text.find((*dir / "config.json").string()), std::string::npos) << warned[0].text;
    EXPECT_NE(warned[0].text.find("line 1 column"), std::string::npos) << warned[0].text;
    // Once, as a desktop notification too, with the file and the reason.
    std::vector<std::string> toasts;
    // The desktop records other calls too, so the toasts are picked out before they are counted.
    for (const auto& call : p.fake().calls())
        if (call.starts_with("toast ")) toasts.push_back(call);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_TRUE(toasts[0].starts_with("toast Velmora \u00b7 Settings not read | " + (*dir / "config.json").string() +
                                      " could not be read, so the default settings are in use: "))
        << toasts[0];
    EXPECT_NE(toasts[0].find("line 1 column"), std::string::npos) << toasts[0];
    EXPECT_EQ(*core::block_on(rt, s->config->read()), shell::AppConfig());
    // The broken file must be left byte for byte, so that the user can repair it instead of
    // finding it overwritten with defaults.
    EXPECT_EQ(core::read_file(*dir / "config.json").value_or(""), broken);
    on_exit_requested(rt, *s);
}

TEST_F(StartupFixture, NoSettingsFileIsNoWarning) {
    test_support::LogCapture logs;
    FakePort p;
    auto s = set_up(rt, p);
    ASSERT_TRUE(s);
    // A shorter beginning than the full warning, so that any complaint about loading the settings
    // would be caught.
    EXPECT_TRUE(logs.starting_with("failed to load config").empty());
    for (const auto& call : p.fake().calls()) EXPECT_FALSE(call.starts_with("toast ")) << call;
    on_exit_requested(rt, *s);
}

TEST_F(StartupFixture, AHookSecretThatCannotBeWrittenDoesNotStopStartUp) {
    std::filesystem::create_directories(home.path() / ".velmora");
    // A plain file with the folder's name makes creating the folder fail, and with it everything
    // that is to be written inside.
    std::ofstream(home.path() / ".velmora" / "agent-hooks") << "a file where the folder goes";
    test_support::LogCapture logs;
    FakePort p;
    auto s = set_up(rt, p);
    ASSERT_TRUE(s);
    EXPECT_EQ(p.steps.back(), "show_main");
    // The holder of the secret exists even so; it is only empty. Code that uses it must check
    // both.
    EXPECT_FALSE(s->hook_secret->get());
    EXPECT_EQ(logs.starting_with("claude_hooks: failed to create hook secret").size(), 1u);
    EXPECT_EQ(logs.starting_with("claude_hooks: install failed").size(), 1u);
    on_exit_requested(rt, *s);
}

// Both ways out (the blocking one and the desktop's task) leave no socket file of the gate behind; until
// then the gate answers on it.
TEST_F(StartupFixture, TheGatesSocketGoesAtTheExit) {
    // The path depends on the temporary home, which the fixture has already set up, and it is the
    // same in both rounds. The second round therefore also shows that a new start works after the
    // first exit.
    const auto socket = *hooks::managed_socket_path();
    for (bool as_task : {false, true}) {
        SCOPED_TRACE(as_task ? "end_sessions" : "on_exit_requested");
        FakePort p;
        auto s = set_up(rt, p);
        ASSERT_TRUE(s);
        // The gate opens its socket in the background after set_up has returned, so the test waits
        // for the file, for at most 30 seconds.
        ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(socket); }, 30s));
        core::Command c("curl");
        c.args({"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket", socket.string(), "http://localhost/"});
        auto answered = core::run_capture_blocking(std::move(c));
        ASSERT_TRUE(answered);
        // curl prints 000 when it got no HTTP response. Any other status shows that something
        // answers on the socket, even if it refuses the request.
        EXPECT_NE(answered->out, "000") << answered->err;
        if (as_task) core::block_on(rt, end_sessions(*s));
        else on_exit_requested(rt, *s);
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
}

TEST_F(StartupFixture, TheDaemonHookRunsBeforeTheTrayIsBuilt) {
    FakePort p;
    StartupHooks hooks;
    std::vector<std::string> seen;
    hooks.wire_daemon = [&](Services& s) {
        // The hook runs inside set_up, so the last step noted so far tells where in the order it
        // was called. Reading it needs at least one step to have been noted.
        seen.push_back(p.steps.back());
        s.daemon.start = []() -> boost::asio::awaitable<void> { co_return; };
    };
    auto s = set_up(rt, p, hooks);
    ASSERT_TRUE(s);
    // One entry: the hook ran once, after the autostart check and before the tray was noted.
    EXPECT_EQ(seen, (std::vector<std::string>{"autostart"}));
    EXPECT_TRUE(s->daemon.start);
    on_exit_requested(rt, *s);
}

TEST_F(StartupFixture, LearnedSkillsKeepNoSecretOfTheOutput) {
    FakePort p;
    auto s = set_up(rt, p);
    ASSERT_TRUE(s);
    const auto id = core::uuid_v4();
    const std::string project = (home.path() / "proj").string();
    // A small session in which an error line contains a token, followed by a success and exit code
    // 0. All three events carry the id that is passed to end().
    std::vector<model::SessionEvent> events{
        model::SessionEvent(model::Stderr{id, "Error: push refused for GITHUB_TOKEN=ghp_abc123", "t"}),
        model::SessionEvent(model::Stdout{id, "Build succeeded", "t"}), model::SessionEvent(model::Completed{id, 0, "t"})};
    auto r = core::block_on(rt, s->memory->end(id, project, "", memory::SessionDigest::of(events)));
    // One event must come out of the session; without it the file checks below would have nothing
    // to show.
    ASSERT_EQ(r.events.size(), 1u);
    auto base = core::config_dir();
    ASSERT_TRUE(base);
    const auto text = core::read_file(memory::project_memory_path(*base, memory::project_slug(project)));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("ghp_abc123"), std::string::npos);
    // The variable's name stays and only its value is replaced, so the remembered line is still
    // useful. This also shows that the line was stored at all, which the check above could not
    // tell.
    EXPECT_NE(text->find("GITHUB_TOKEN=<redacted>"), std::string::npos);
    on_exit_requested(rt, *s);
}

}  // namespace
}  // namespace velmora::app
