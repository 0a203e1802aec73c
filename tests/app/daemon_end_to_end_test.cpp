// Start-up's services against the fake cloud: the daemon registers a custom runtime, claims the task the cloud
// hands out, the task runner runs it as a real session, and the cloud receives its lines and its final report.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/startup.hpp"
#include "daemon/daemon.hpp"
#include "discovery/custom_config.hpp"
#include "fake_desktop.hpp"
#include "runtime/manager.hpp"
#include "shell/config.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

// One id throughout: it is in the task handed out, in the paths the messages and the report are
// posted to, and it is the key of the live session.
const std::string kTask = "6f1c2a4e-8d3b-4f7a-9c5e-2b1d0a9e8f71";

// Lets start-up run without a real desktop: the steps that can fail report success, the others do
// nothing, and there is no folder picker.
class QuietPort : public StartupPort {
public:
    std::shared_ptr<Desktop> desktop() override { return desktop_; }
    core::Result<void> check_autostart_location() override { return {}; }
    core::Result<void> build_tray(const Services&) override { return {}; }
    void listen_deep_links(const Services&) override {}
    core::Result<void> show_main() override { return {}; }
    std::shared_ptr<workbench::FolderPicker> folder_picker() override { return nullptr; }

private:
    std::shared_ptr<testing::FakeDesktop> desktop_ = std::make_shared<testing::FakeDesktop>();
};

// Puts a token and a workspace into the session under its write lock, which is held until the
// coroutine ends. The parameters are values, so the coroutine's frame owns them.
boost::asio::awaitable<void> sign_in(shell::SharedAuthSession auth, std::string token) {
    auto g = co_await auth->write();
    g->token = std::move(token);
    g->workspace_id = "ws-1";
}

struct DaemonEndToEnd : ::testing::Test {
    void SetUp() override {
        fs::create_directories(project);
        // Saved before the test body calls set_up, so that start-up finds the fake cloud's address
        // in the configuration.
        shell::AppConfig cfg;
        cfg.server_url = cloud.url();
        auto saved = cfg.save();
        ASSERT_TRUE(saved) << saved.error().full();
    }

    // The recorded requests with exactly this method and path, in the order the cloud recorded
    // them.
    std::vector<test_support::RecordedRequest> to(const std::string& method, const std::string& path) const {
        std::vector<test_support::RecordedRequest> out;
        for (auto& r : cloud.requests())
            if (r.method == method && r.path == path) out.push_back(r);
        return out;
    }
    std::vector<json> task_posts(const std::string& suffix) const {
        std::vector<json> out;
        for (auto& r : to("POST", "/api/tasks/" + kTask + suffix)) out.push_back(json::parse(r.body));
        return out;
    }

    // The order of the members matters: project is derived from home, and the runtime, declared
    // last, is destroyed first, while the cloud and the home directory still exist.
    test_support::TempHome home;
    test_support::ScopedEnv hook_port{"VELMORA_HOOK_PORT", "0"};
    fs::path project = home.path() / "project";
    test_support::FakeCloud cloud;
    core::Runtime rt{2};
};

boost::asio::awaitable<std::string> device_id(cloud::SharedConfig config) {
    auto g = co_await config->read();
    co_return g->daemon_id;
}

TEST_F(DaemonEndToEnd, AClaimedTaskRunsAsASessionAndIsReportedToTheCloud) {
    daemon::DaemonOptions options;
    // Short, so that the task is claimed soon after the start; registering again is put off for an
    // hour, well beyond the waits below.
    options.claim_period = std::chrono::milliseconds(100);
    options.rereg_period = std::chrono::hours(1);
    StartupHooks hooks;
    // Runs with the services being set up, so the launcher gets their own task runner. It refers
    // to rt and options, which therefore have to outlive it.
    hooks.wire_daemon = [&](Services& s) {
        wire_in_process_daemon(s, runner_launcher(rt.executor(), s.task_runner), options);
    };
    QuietPort port;
    auto s = set_up(rt, port, hooks);
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_TRUE(s->device_daemon);
    // Signed in before the daemon starts, because the registration is expected to carry this
    // token.
    core::block_on(rt, sign_in(s->auth, "tok-1"));

    // The settings' device id is this machine's, whatever the file said.
    const std::string device = core::block_on(rt, device_id(s->config));
    ASSERT_FALSE(device.empty());
    // The daemon asks under its own id, so these paths can be scripted only once set_up has
    // settled it.
    const std::string devices = "/api/daemon/devices/" + device;
    // Ties the replies together: runtime_id is the id the registration reply gives to
    // "custom:agent", and daemon_id is this device. The prompt is empty because the command's own
    // arguments say what to run.
    json task = {{"id", kTask},         {"agent_id", "ag-1"}, {"runtime_id", "rt-1"},
                 {"daemon_id", device}, {"prompt", ""},       {"prior_work_dir", project.string()}};
    cloud.script("POST", "/api/daemon/register",
                 {200, json{{"daemon_id", device},
                            {"runtimes", json::array({{{"id", "rt-1"}, {"name", "Agent"}, {"type", "custom:agent"}}})}}
                           .dump()});
    cloud.script("GET", devices + "/running-tasks", {200, "[]"});
    cloud.script("POST", devices + "/tasks/claim", {200, json{{"tasks", json::array({task})}}.dump()});
    // Several replies, as opening the control channel may take more than one ticket request.
    for (int i = 0; i < 5; ++i)
        cloud.script("POST", "/api/daemons/ws-ticket",
                     {200, json{{"ticket", "tk-1"}, {"expires_at", "2030-01-01T00:00:00Z"}}.dump()});

    // Saved under the name "Agent", it is known to the cloud by the type "custom:agent". Its two
    // echoes should become the first two messages, and its exit status the report's exit_code.
    discovery::CustomCliConfig agent;
    agent.name = "Agent";
    agent.command = "/bin/sh";
    agent.args = {"-c", "echo one; echo two; exit 0"};
    auto saved = core::block_on(rt, s->runtime->custom_runtimes().save(agent));
    ASSERT_TRUE(saved) << saved.error().full();

    // Started only now, with the cloud's replies scripted and the runtime saved, so that the first
    // registration can already list it.
    core::block_on(rt, s->daemon.start());
    // The report is the last thing posted for a task, so once it is there the messages can be read
    // without a further wait.
    ASSERT_TRUE(eventually([&] { return !task_posts("/report").empty(); }, std::chrono::seconds(120)))
        << "no final report";

    // Registration carried the custom runtime under the signed-in token.
    auto reg = to("POST", "/api/daemon/register");
    ASSERT_FALSE(reg.empty());
    EXPECT_EQ(reg[0].header("authorization"), "Bearer tok-1");
    const json body = json::parse(reg[0].body);
    bool listed = false;
    // Looks for the one entry instead of comparing the list, which may also hold tools found on
    // this machine. An entry without a type counts as an empty one and does not throw.
    for (const auto& r : body["runtimes"]) listed = listed || r.value("type", "") == "custom:agent";
    EXPECT_TRUE(listed) << reg[0].body;

    std::vector<std::string> lines;
    for (const auto& m : task_posts("/messages")) lines.push_back(m["content"].get<std::string>());
    // Fatal, since the next lines index the first two. More messages may follow them.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "one");
    EXPECT_EQ(lines[1], "two");
    const auto reports = task_posts("/report");
    // Exactly one: neither a second run of the task nor a repeated report would pass.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (json{{"status", "completed"}, {"result_summary", "ok"}, {"exit_code", 0}}));
    // The report came after every line of the task.
    size_t last_message = 0, report_at = 0;
    const auto all = cloud.requests();
    // Each match overwrites the index before it, so last_message ends at the final message. The
    // check on the number of lines above ensures that there was one.
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].path == "/api/tasks/" + kTask + "/messages") last_message = i;
        if (all[i].path == "/api/tasks/" + kTask + "/report") report_at = i;
    }
    EXPECT_LT(last_message, report_at);

    // The session ended and left the live table; the daemon kept running with its control channel open.
    EXPECT_TRUE(eventually([&] { return !s->runtime->live_handle(kTask); }, std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return cloud.ws_connections() >= 1; }, std::chrono::seconds(60)));
    EXPECT_TRUE(core::block_on(rt, s->device_daemon->is_running()));
    EXPECT_TRUE(core::block_on(rt, s->device_daemon->status()).running);

    // The daemon is stopped first and the exit steps follow, both while the runtime can still run
    // their coroutines.
    core::block_on(rt, s->daemon.stop());
    on_exit_requested(rt, *s);
}

}  // namespace
}  // namespace velmora::app
