/*
 * Runs the page commands against the fixture's scripted cloud and checks both their answers and
 * the requests they sent. Each test builds a CommandState from the fixture's shared parts and runs
 * commands to their end. The cloud's record lasts for the whole test, so the counts depend on the
 * order of the steps.
 */
#include <gmock/gmock.h>

#include "daemon/page_commands.hpp"
#include "daemon_fixture.hpp"

namespace velmora::daemon::test {
namespace {

using namespace page_commands;

class PageCommandsTest : public DaemonTest {
protected:
    // The daemon is made once and reused by later calls. The scan callback holds this, so a state
    // must not outlive the test.
    CommandState state() {
        if (!daemon) make_daemon();
        CommandState s{config, session, api, [d = daemon]() { return status_of(d); }, {}};
        s.scan = [this]() { return scripted_scan(this); };
        return s;
    }
};

TEST_F(PageCommandsTest, BootstrapAsksForTheUserOnlyWhenSignedIn) {
    rows = {row("Codex", "codex", "/usr/bin/codex")};
    struct Case {
        std::optional<std::string> token;
        std::optional<ScriptedReply> me;
        bool authenticated;
        bool user;
        // Counted over all rows so far, since the record is not reset between them: 0, 0, 1, then
        // 2.
        size_t me_requests;
    };
    // A token of only white space counts as signed out and sends no request. A 401 leaves the page
    // signed in with a null user.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false, false, 0},
        {std::string(" \t"), std::nullopt, false, false, 0},
        {std::string("tok-1"), ScriptedReply{401, "no"}, true, false, 1},
        {std::string("tok-1"), ScriptedReply{200, R"({"id":"u1","email":"a@b.c"})"}, true, true, 2},
    };
    for (const auto& c : cases) {
        sign_in(c.token);
        if (c.me) cloud.script("GET", "/api/me", *c.me);
        CommandState st = state();
        auto out = run(get_desktop_bootstrap(st));
        EXPECT_EQ(out["auth"]["authenticated"], c.authenticated);
        EXPECT_EQ(out["auth"]["user"].is_null(), !c.user);
        EXPECT_EQ(out["auth"]["workspace_id"], "ws-1");
        EXPECT_EQ(requests_to("GET", "/api/me").size(), c.me_requests);
        EXPECT_EQ(out["daemon"]["running"], false);
        EXPECT_EQ(out["scanned_runtimes"][0]["provider"], "codex");
        EXPECT_EQ(out["preferences"]["auto_launch_on_boot_supported"], true);
    }
}

TEST_F(PageCommandsTest, RuntimeIdsAndDeviceKeysAreCheckedBeforeAnyRequest) {
    CommandState st = state();
    std::string not_uuid = "not-a-uuid";
    auto bad = run(forget_runtime(st, not_uuid));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full(), "runtime_id must be a UUID");
    EXPECT_EQ(cloud.request_count(), 0u);
    const std::string braced = "{6F1C2C36-5D1F-4B7E-9A51-0E2F1D3C4B5A}";
    auto forgot = run(forget_runtime(st, braced));
    ASSERT_TRUE(forgot) << forgot.error().full();
    // The braces travel escaped, as one path segment.
    EXPECT_EQ(requests_to("DELETE", "/api/daemon/runtimes/mine/%7B6F1C2C36-5D1F-4B7E-9A51-0E2F1D3C4B5A%7D").size(), 1u);
    // Calls the api directly, so the command's UUID check does not run and the escaping alone
    // keeps the slashes inside one path segment.
    std::string traversal = "../../../api/me";
    ASSERT_TRUE(run(api->forget_runtime(traversal)));
    EXPECT_EQ(requests_to("DELETE", "/api/daemon/runtimes/mine/..%2F..%2F..%2Fapi%2Fme").size(), 1u);

    // Without repos in the arguments, the body still carries an empty list.
    auto args = read_bind_local_path_args(*core::json::parse(R"({"project_id":"p1"})"));
    ASSERT_TRUE(args);
    ASSERT_TRUE(run(terminal_bind_local_path(st, *args)));
    auto sent = requests_to("PUT", "/api/projects/p1/local-paths");
    if (sent.empty()) sent = requests_to("POST", "/api/projects/p1/local-paths");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"repos":[]})");

    // The config is shared with st, so a state built earlier sees the cleared id.
    auto forget_id = [](cloud::SharedConfig c) -> boost::asio::awaitable<void> {
        auto g = co_await c->write();
        g->daemon_id.clear();
    };
    run(forget_id(config));
    auto none = run(terminal_list_workspaces(st));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full(), "no daemon_id configured for this device");

    // The same failure is scripted for three methods, so the check holds whichever of them the
    // command uses. The error joins the status and the body.
    cloud.script("POST", "/api/me/notification-preferences", {500, "down"});
    cloud.script("PUT", "/api/me/notification-preferences", {500, "down"});
    cloud.script("PATCH", "/api/me/notification-preferences", {500, "down"});
    auto pref = run(set_notification_preferences(st, 0));
    ASSERT_FALSE(pref);
    EXPECT_EQ(pref.error().full(), "500: down");
}

}  // namespace
}  // namespace velmora::daemon::test
