// The commands whose work is the cloud client's, against the fake cloud.
#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "commands/session_commands.hpp"

namespace velmora::commands {
namespace {

// Checks the commands that talk to the cloud by scripting a route of the fake cloud, running the
// command on the fixture's client and comparing the recorded request or the value read from the
// answer. The shared config carries a device id set before each test, which the binding and the
// workspace list send along as `device_key`.
boost::asio::awaitable<void> set_daemon_id(cloud::SharedConfig c, std::string id) {
    auto w = co_await c->write();
    w->daemon_id = std::move(id);
}

class CloudCommands : public cloud::test::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        // The base set-up comes first, then the id. Its space makes the encoding visible: `dev 7`
        // must arrive as `dev+7`.
        run(set_daemon_id(config, "dev 7"));
    }
};

TEST_F(CloudCommands, BindingSendsTheDevicesFoldersAndDropsTheAnswer) {
    auto args = core::json::read_text<BindLocalPathArgs>(
        R"({"project_id": "p-1", "root_path": "/w", "repos": [{"name": "api", "path": "/w/api"}], "extra": 1})");
    ASSERT_TRUE(args) << args.error().full();
    // A missing `is_primary` reads as false and is still written out in the request body.
    EXPECT_FALSE(args->repos.at(0).is_primary);
    cloud.script("PUT", "/api/projects/p-1/local-paths", {200, R"({"anything": [1, 2]})"});
    ASSERT_TRUE(run(terminal_bind_local_path(*client, config, *args)));
    auto req = cloud.requests().back();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.target, "/api/projects/p-1/local-paths?device_key=dev+7");
    EXPECT_EQ(req.body, R"({"root_path":"/w","repos":[{"name":"api","path":"/w/api","is_primary":false}]})");

    auto bare = core::json::read_text<BindLocalPathArgs>(R"({"project_id": "p"})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->root_path);
    EXPECT_TRUE(bare->repos.empty());
    // `project_id` is the one required key: without it the read fails, while the other two may be
    // left out.
    EXPECT_FALSE(core::json::read_text<BindLocalPathArgs>(R"({"root_path": "/w"})"));

    cloud.script("PUT", "/api/projects/p/local-paths", {500, "down"});
    auto failed = run(terminal_bind_local_path(*client, config, *bare));
    ASSERT_FALSE(failed);
}

TEST_F(CloudCommands, WorkspacesMemoryAndPreferencesGoToTheirRoutes) {
    cloud.script("GET", "/api/me/local-workspaces",
                 {200, R"([{"project_id": "p", "name": "P", "root_path": null, "repos": []}])"});
    auto ws = run(terminal_list_workspaces(*client, config));
    ASSERT_TRUE(ws) << ws.error().full();
    ASSERT_EQ(ws->size(), 1u);
    EXPECT_EQ(ws->at(0).project_id, "p");
    EXPECT_EQ(cloud.requests().back().target, "/api/me/local-workspaces?device_key=dev+7");

    cloud.script("GET", "/api/projects/p-2/memory", {200, R"({"items": [{"id": "m1", "title": "T"}]})"});
    auto mem = run(list_project_memory(*client, "p-2"));
    ASSERT_TRUE(mem) << mem.error().full();
    // The route wraps the entries in `items`; the command answers the bare list.
    ASSERT_EQ(mem->size(), 1u);
    EXPECT_EQ(mem->at(0).title, "T");

    ASSERT_TRUE(run(set_notification_preferences(*client, 15)));
    EXPECT_EQ(cloud.requests().back().body, R"({"terminal_intervention_tier2_minutes":15})");
}

}  // namespace
}  // namespace velmora::commands
