// The commands whose work is the cloud client's, called through the table against the fake cloud.
#include <gtest/gtest.h>

#include "commands_fixture.hpp"

namespace velmora::commands {
namespace {

// The parameters are taken by value so that they live in the coroutine frame while it waits for
// the lock. The write guard is released when the coroutine ends.
boost::asio::awaitable<void> set_daemon_id(cloud::SharedConfig c, std::string id) {
    auto w = co_await c->write();
    w->daemon_id = std::move(id);
}

// Writes straight into the session, past the checks of `set_session_token`, so a test can store a
// short or blank token, or nullopt for none.
boost::asio::awaitable<void> set_token(shell::SharedAuthSession s, std::optional<std::string> token) {
    auto w = co_await s->write();
    w->token = std::move(token);
}

// Starts each test with a device id and a signed-in session, set without any cloud request, so
// request counts begin at zero.
class CloudRows : public CommandsTest {
protected:
    void SetUp() override {
        // The base set-up comes first because it creates the settings and the session that the
        // next two lines write to.
        CommandsTest::SetUp();
        // The space in the id makes the query encoding visible: it arrives as `device_key=dev+7`.
        device("dev 7");
        sign_in("tok-1");
    }
    void device(std::string id) { core::block_on(rt, set_daemon_id(ctx.config, std::move(id))); }
    void sign_in(std::optional<std::string> token) { core::block_on(rt, set_token(ctx.auth, std::move(token))); }
};

TEST_F(CloudRows, BindingSendsTheDevicesFoldersAndDropsTheAnswer) {
    cloud.script("PUT", "/api/projects/p-1/local-paths", {200, R"({"anything": [1, 2]})"});
    // The unknown key `extra` is ignored, and the repo that gives no `is_primary` is sent with
    // false. The answer is null whatever the cloud's body holds.
    auto bound = ok("terminal_bind_local_path",
                    R"({"args": {"project_id": "p-1", "root_path": "/w", "repos": [{"name": "api", "path": "/w/api"}],)"
                    R"( "extra": 1}})");
    EXPECT_TRUE(bound.is_null());
    auto req = cloud.requests().back();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.target, "/api/projects/p-1/local-paths?device_key=dev+7");
    EXPECT_EQ(req.body, R"({"root_path":"/w","repos":[{"name":"api","path":"/w/api","is_primary":false}]})");

    // A null root_path is left out of the body, while absent repos are sent as an empty list.
    EXPECT_TRUE(ok("terminal_bind_local_path", R"({"args": {"project_id": "p", "root_path": null}})").is_null());
    EXPECT_EQ(cloud.requests().back().body, R"({"repos":[]})");

    // From here the count separates refusals made on the device from those made by the cloud: an
    // absent project_id must not reach the network.
    const size_t before = cloud.request_count();
    EXPECT_NE(err("terminal_bind_local_path", R"({"args": {"root_path": "/w"}})").find("project_id"),
              std::string::npos);
    EXPECT_EQ(cloud.request_count(), before);

    // A failing status is reported as its code and the body, here 500 and `down`.
    cloud.script("PUT", "/api/projects/p/local-paths", {500, "down"});
    EXPECT_EQ(err("terminal_bind_local_path", R"({"args": {"project_id": "p"}})"), "500: down");

    // An empty id counts as none, and both commands refuse before sending anything.
    device("");
    EXPECT_EQ(err("terminal_bind_local_path", R"({"args": {"project_id": "p"}})"),
              "no daemon_id configured for this device");
    EXPECT_EQ(err("terminal_list_workspaces"), "no daemon_id configured for this device");
    // The one request added since `before` is the scripted 500.
    EXPECT_EQ(cloud.request_count(), before + 1);
}

TEST_F(CloudRows, WorkspacesMemoryAndPreferencesGoToTheirRoutes) {
    cloud.script("GET", "/api/me/local-workspaces",
                 {200, R"([{"project_id": "p", "name": "P", "root_path": null, "repos": []}])"});
    auto ws = ok("terminal_list_workspaces");
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(ws[0]["project_id"], "p");
    EXPECT_EQ(cloud.requests().back().target, "/api/me/local-workspaces?device_key=dev+7");

    // The cloud wraps the list in `items`; the command returns just the inner array.
    cloud.script("GET", "/api/projects/p-2/memory", {200, R"({"items": [{"id": "m1", "title": "T"}]})"});
    EXPECT_EQ(ok("list_project_memory", R"({"projectId": "p-2"})").dump(), R"([{"id":"m1","title":"T"}])");

    // The page's `tier2Minutes` travels under the cloud's longer name, and the minutes stay a
    // number.
    EXPECT_TRUE(ok("set_notification_preferences", R"({"tier2Minutes": 15})").is_null());
    EXPECT_EQ(cloud.requests().back().body, R"({"terminal_intervention_tier2_minutes":15})");
    const size_t before = cloud.request_count();
    // The returned messages are dropped, but err() itself fails the test if a call succeeds.
    // Neither the quoted 15 nor 2.5 is converted, and nothing is sent for them.
    err("set_notification_preferences", R"({"tier2Minutes": "15"})");
    err("set_notification_preferences", R"({"tier2Minutes": 2.5})");
    EXPECT_EQ(cloud.request_count(), before);
}

TEST_F(CloudRows, ForgettingARuntimeChecksTheIdFirst) {
    EXPECT_EQ(err("forget_runtime", R"({"args": {"runtime_id": "not-a-uuid"}})"), "runtime_id must be a UUID");
    // A malformed id is refused before any request goes out.
    EXPECT_EQ(cloud.request_count(), 0u);
    EXPECT_TRUE(ok("forget_runtime", R"({"args": {"runtime_id": "6f1c2c36-5d1f-4b7e-9a51-0e2f1d3c4b5a"}})").is_null());
    EXPECT_EQ(cloud.requests().back().method, "DELETE");
}

TEST_F(CloudRows, BootstrapShowsTheSignInTheDaemonAndThePreferences) {
    // Scripted for the first bootstrap, which fetches the user because a token is stored.
    cloud.script("GET", "/api/me", {200, R"({"id":"u1","email":"a@b.c"})"});
    // Without the daemon wired in, it shows as stopped.
    auto stopped = ok("get_desktop_bootstrap");
    EXPECT_EQ(stopped["auth"]["authenticated"], true);
    EXPECT_EQ(stopped["auth"]["server_url"], cloud.url());
    EXPECT_EQ(stopped["auth"]["user"]["id"], "u1");
    EXPECT_EQ(stopped["daemon"].dump(),
              R"({"running":false,"last_error":null,"runtimes":[],"registered_runtime_ids":[]})");
    // Only the type is checked, not which runtimes the scan found.
    EXPECT_TRUE(stopped["scanned_runtimes"].is_array());
    EXPECT_EQ(stopped["preferences"]["auto_launch_on_boot_supported"], true);

    ctx.daemon.start = []() -> boost::asio::awaitable<void> { co_return; };
    ctx.daemon.stop = []() -> boost::asio::awaitable<void> { co_return; };
    ctx.daemon.is_running = []() -> boost::asio::awaitable<bool> { co_return true; };
    // The status differs from the stopped default in several fields, so the checks below can tell
    // that the bootstrap passes on the hook's answer.
    ctx.daemon.status = []() -> boost::asio::awaitable<nlohmann::ordered_json> {
        co_return nlohmann::ordered_json::parse(
            R"({"running":true,"last_error":"boom","runtimes":[],"registered_runtime_ids":["r1"]})");
    };
    ctx.daemon.force_rescan = []() -> boost::asio::awaitable<core::Result<cloud::RegisterResponse>> {
        co_return core::fail("not used");
    };
    // Builds the dispatcher anew now that the hooks are set.
    restart();
    // A token of blanks counts as signed out. The bootstrap then leaves the user null and does not
    // ask the cloud, which the unchanged count proves even though `/api/me` was scripted earlier.
    sign_in(" \t");
    const size_t before = cloud.request_count();
    auto running = ok("get_desktop_bootstrap");
    EXPECT_EQ(running["auth"]["authenticated"], false);
    EXPECT_TRUE(running["auth"]["user"].is_null());
    EXPECT_EQ(cloud.request_count(), before);
    EXPECT_EQ(running["daemon"]["last_error"], "boom");
    EXPECT_EQ(running["daemon"]["registered_runtime_ids"][0], "r1");

    // The keys in the page's order.
    std::vector<std::string> keys;
    // Ordered JSON iterates in insertion order, so the keys come out as the page receives them.
    for (const auto& [k, v] : running.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"auth", "daemon", "scanned_runtimes", "preferences"}));
}

}  // namespace
}  // namespace velmora::commands
