// Every route against the fake cloud: what goes out, and how each status and body comes back.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"

namespace velmora::cloud::test {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using test_support::ScriptedReply;
using ::testing::HasSubstr;

using Call = std::function<awaitable<core::Result<void>>(ApiClient&)>;

// One row of the table that most tests here loop over. The tests script the fake cloud by method
// and path, take the expected outcome from demands_token, and branch on name for routes with their
// own answers or error texts, so renaming a row means changing those branches too.
struct Route {
    std::string name;
    std::string method;
    // Kept in percent-encoded form, because it is both the key for scripting a reply and the value
    // compared with the received path.
    std::string path;  // without the query
    // False means the call goes out even when signed out. It does not mean the token is withheld:
    // a signed-in client sends it on those routes as well.
    bool demands_token;
    // The lambda has already returned when run drives the awaitable, so the operation must not be
    // left reading the lambda's own locals by reference.
    Call call;
};

// The two runtimes differ on purpose. The first has neither version nor account, the second has
// both, so one body shows how absent and present optional values are written.
RegisterRequest sample_register() {
    RegisterRequest r;
    r.daemon_id = "dev-1";
    r.device_name = "box";
    r.platform = "linux";
    r.runtimes.push_back({"claude", "claude_code", std::nullopt, "available", "/usr/bin/claude", std::nullopt});
    r.runtimes.push_back({"codex", "codex", "1.2", "available", "/usr/bin/codex", "me@example.com"});
    return r;
}

// Several ids are hostile so that the encoding is tested: "t/../1?x" must stay one segment,
// t%2F..%2F1%3Fx, where its dots may stay plain because the slashes are encoded. An id of just
// ".." has no slash to encode, so its dots become %2E%2E; otherwise the segment would mean the
// parent directory.
std::vector<Route> routes() {
    return {
        {"register", "POST", "/api/daemon/register", true,
         [](ApiClient& c) { return drop_value(c.register_device(sample_register())); }},
        {"claim", "POST", "/api/daemon/devices/dev-1/tasks/claim", true,
         [](ApiClient& c) { return drop_value(c.claim_device_tasks("dev-1")); }},
        {"running", "GET", "/api/daemon/devices/dev-1/running-tasks", true,
         [](ApiClient& c) { return drop_value(c.get_running_tasks("dev-1")); }},
        {"forget", "DELETE", "/api/daemon/runtimes/mine/rt-9", true,
         [](ApiClient& c) { return c.forget_runtime("rt-9"); }},
        {"ticket", "POST", "/api/daemons/ws-ticket", true,
         [](ApiClient& c) { return drop_value(c.fetch_daemon_ws_ticket("dev-1")); }},
        {"report", "POST", "/api/tasks/t%2F..%2F1%3Fx/report", true,
         [](ApiClient& c) { return c.report_task("t/../1?x", TaskReport{"completed", std::nullopt, std::nullopt}); }},
        {"sink_report", "POST", "/api/tasks/t-1/report", true,
         [](ApiClient& c) { return static_cast<TaskHttpSink&>(c).report("t-1", TaskReport{"failed", "x", 2}); }},
        {"messages", "POST", "/api/tasks/t-1/messages", true,
         [](ApiClient& c) { return static_cast<TaskHttpSink&>(c).send_message("t-1", TaskMessage{"stdout", "hi"}); }},
        {"heartbeat", "POST", "/api/tasks/%2E%2E/heartbeat", true,
         [](ApiClient& c) { return static_cast<TaskHttpSink&>(c).heartbeat(".."); }},
        {"binding", "POST", "/api/tasks/t-1/session", true,
         [](ApiClient& c) { return static_cast<TaskHttpSink&>(c).bind_session("t-1", "cli-7"); }},
        {"mirror", "POST", "/api/runtime-sessions/mirror/events", true,
         [](ApiClient& c) {
             // Events are appended as ready-made JSON text between begin_event and end_event, and
             // finish then yields the whole body. The expected result for these two is
             // "events":[{"type":"a"},{"type":"b"}] after the session id.
             MirrorBatchWriter batch("s-1");
             for (const char* e : {R"({"type":"a"})", R"({"type":"b"})"}) {
                 batch.begin_event() += e;
                 batch.end_event();
             }
             // Called through the sink interface, as the TaskHttpSink rows are, so the table
             // covers that way in as well as the client's own methods.
             return static_cast<MirrorHttpSink&>(c).post_events(batch.finish());
         }},
        {"project_memory", "POST", "/api/project-memory", false,
         [](ApiClient& c) { return c.log_project_memory_entry("p-1", "audit", "T", "C"); }},
        {"intervention", "POST", "/api/me/terminal-interventions", true,
         [](ApiClient& c) {
             // nlohmann's default object type sorts its keys, so the body is written
             // alphabetically whatever order is used here. The null project_id stays in the body
             // as an explicit null.
             json body = {{"cwd", "/w"},       {"project_id", nullptr}, {"reason", "stuck"},
                          {"session_id", "s"}, {"tool_name", "Bash"},   {"window_id", "w1"}};
             return drop_value(c.post_json<json>("/api/me/terminal-interventions", body, true));
         }},
        // The id comes from the cloud's task record: one path segment, however it is made.
        {"run_mode", "GET", "/api/run-modes/m%2F..%2F..%2Fme%3Fx", false,
         [](ApiClient& c) { return drop_value(c.fetch_run_mode("m/../../me?x")); }},
        {"me", "GET", "/api/me", true, [](ApiClient& c) { return drop_value(c.get_json<CurrentUser>("/api/me", true)); }},
        {"workspaces", "GET", "/api/me/local-workspaces", true,
         [](ApiClient& c) { return drop_value(c.list_local_workspaces("dev 1/x")); }},
        {"upsert", "PUT", "/api/projects/p%2F..%2F1%3Fx/local-paths", true,
         [](ApiClient& c) { return c.upsert_local_path("p/../1?x", "dev-1", UpsertLocalPathRequest{std::nullopt, {}}); }},
        {"upsert_dots", "PUT", "/api/projects/%2E%2E/local-paths", true,
         [](ApiClient& c) { return c.upsert_local_path("..", "dev-1", UpsertLocalPathRequest{std::nullopt, {}}); }},
        {"memory_list", "GET", "/api/projects/p%2F1/memory", true,
         [](ApiClient& c) { return drop_value(c.list_project_memory("p/1")); }},
        {"memory_dots", "GET", "/api/projects/%2E%2E/memory", true,
         [](ApiClient& c) { return drop_value(c.list_project_memory("..")); }},
        {"notification_prefs", "POST", "/api/me/notification-preferences", true,
         [](ApiClient& c) { return c.set_notification_preferences(-5); }},
        {"exchange", "POST", "/api/auth/desktop/exchange", false,
         [](ApiClient& c) { return drop_value(c.desktop_auth_exchange("setup-123")); }},
    };
}

class RoutesTest : public CloudTest {
protected:
    // Runs the coroutine to its end before returning, which is why the tests can read the last
    // recorded request straight afterwards and take it as this call's.
    core::Result<void> call(const Route& r) { return run(r.call(*client)); }
};

// Signed out, a route either fails locally with no request at all or goes out without an
// authorization header; demands_token decides which is expected.
TEST_F(RoutesTest, SignedOutRoutesThatDemandATokenSendNothing) {
    sign_in(std::nullopt);
    for (const auto& r : routes()) {
        SCOPED_TRACE(r.name);
        // Requests pile up over the loop, so the count is compared with its value just before this
        // call, not with zero.
        const size_t before = cloud.request_count();
        // A success answer for the routes that go out anyway.
        if (r.name == "run_mode") cloud.script("GET", r.path, {200, R"({"id":"m","name":"n","system_prompt":"s"})"});
        // The third open route, project_memory, needs no script: it does not read its answer, so
        // the fake's default reply is enough.
        if (r.name == "exchange") cloud.script("POST", r.path, {200, R"({"client_token":"ct"})"});
        auto res = call(r);
        if (r.demands_token) {
            ASSERT_FALSE(res.has_value());
            EXPECT_EQ(res.error().full(), "not authenticated");
            // The kind is checked beside the text because callers can tell this error by its kind
            // without comparing messages.
            EXPECT_TRUE(res.error().is(kUnauthenticated));
            EXPECT_EQ(cloud.request_count(), before);
        } else {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(res.has_value()) << res.error().full();
            ASSERT_EQ(cloud.request_count(), before + 1);
            EXPECT_FALSE(cloud.requests().back().header("authorization").has_value());
        }
    }
}

// The fixture starts signed in with tok-1, so this is the signed-in counterpart of the test above.
TEST_F(RoutesTest, EveryRouteSendsItsMethodPathAndHeaders) {
    for (const auto& r : routes()) {
        SCOPED_TRACE(r.name);
        // The scripted rows get an answer with the content their readers look for. The others run
        // on the fake's default reply, which they must accept for the assertion after the call to
        // hold.
        if (r.name == "ticket") cloud.script("POST", r.path, {200, R"({"ticket":"tk","expires_at":"later"})"});
        if (r.name == "run_mode") cloud.script("GET", r.path, {200, R"({"id":"m","name":"n","system_prompt":"s"})"});
        if (r.name == "me") cloud.script("GET", r.path, {200, R"({"id":"u","email":"e"})"});
        if (r.name == "workspaces" || r.name == "running") cloud.script("GET", r.path, {200, "[]"});
        if (r.name == "memory_list" || r.name == "memory_dots") cloud.script("GET", r.path, {200, R"({"items":[]})"});
        if (r.name == "exchange") cloud.script("POST", r.path, {200, R"({"client_token":"ct"})"});
        auto res = call(r);
        ASSERT_TRUE(res.has_value()) << res.error().full();
        const auto req = cloud.requests().back();
        EXPECT_EQ(req.method, r.method);
        EXPECT_EQ(req.path, r.path);
        EXPECT_EQ(req.header("authorization"), "Bearer tok-1");  // also where it is not demanded
        // The version macro has to expand to a string literal, since it is joined to the prefix by
        // literal concatenation.
        EXPECT_EQ(req.header("user-agent"), "Velmora-Desktop/" VELMORA_VERSION);
        // The content type is required only where there is a body; for bodiless requests nothing
        // is claimed about that header.
        if (!req.body.empty()) {
            EXPECT_EQ(req.header("content-type"), "application/json");
        }
    }
}

// Bodies are compared as exact text, so key order and the treatment of absent values are part of
// the contract, not just the parsed content.
TEST_F(RoutesTest, BodiesAndQueriesAreWrittenAsTheServiceReadsThem) {
    struct Case {
        std::string route;
        // The full request target with its query, unlike Route::path.
        std::string target;
        std::string body;
    };
    // Absent values are not treated alike: a runtime's version is written as null while its
    // account key is left out, and the upsert body drops its unset first value but keeps the empty
    // repos list. In a query a space becomes a plus, so "dev 1/x" is sent as dev+1%2Fx. The
    // negative minutes go out unchanged.
    const std::vector<Case> cases = {
        {"register", "/api/daemon/register",
         R"({"daemon_id":"dev-1","workspace_id":null,"device_name":"box","platform":"linux","runtimes":[)"
         R"({"name":"claude","type":"claude_code","version":null,"status":"available","path":"/usr/bin/claude"},)"
         R"({"name":"codex","type":"codex","version":"1.2","status":"available","path":"/usr/bin/codex","account":"me@example.com"}]})"},
        {"claim", "/api/daemon/devices/dev-1/tasks/claim", "{}"},
        {"ticket", "/api/daemons/ws-ticket", R"({"daemon_id":"dev-1"})"},
        {"report", "/api/tasks/t%2F..%2F1%3Fx/report", R"({"status":"completed","result_summary":null,"exit_code":null})"},
        {"sink_report", "/api/tasks/t-1/report", R"({"status":"failed","result_summary":"x","exit_code":2})"},
        {"messages", "/api/tasks/t-1/messages", R"({"stream":"stdout","content":"hi"})"},
        {"heartbeat", "/api/tasks/%2E%2E/heartbeat", "{}"},
        {"binding", "/api/tasks/t-1/session", R"({"cli_session_id":"cli-7"})"},
        {"mirror", "/api/runtime-sessions/mirror/events",
         R"({"client_session_id":"s-1","events":[{"type":"a"},{"type":"b"}]})"},
        {"project_memory", "/api/project-memory", R"({"content":"C","kind":"audit","project_id":"p-1","title":"T"})"},
        {"intervention", "/api/me/terminal-interventions",
         R"({"cwd":"/w","project_id":null,"reason":"stuck","session_id":"s","tool_name":"Bash","window_id":"w1"})"},
        {"workspaces", "/api/me/local-workspaces?device_key=dev+1%2Fx", ""},
        {"upsert", "/api/projects/p%2F..%2F1%3Fx/local-paths?device_key=dev-1", R"({"repos":[]})"},
        {"memory_list", "/api/projects/p%2F1/memory", ""},
        {"notification_prefs", "/api/me/notification-preferences", R"({"terminal_intervention_tier2_minutes":-5})"},
        {"exchange", "/api/auth/desktop/exchange", R"({"setup_code":"setup-123"})"},
        {"forget", "/api/daemon/runtimes/mine/rt-9", ""},
    };
    // Held in a named vector because r below refers to an element inside it; a temporary would be
    // gone by the time r is used.
    const auto all = routes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        // The result is dereferenced without comparing it to end, so a case may only name a route
        // that exists in the table.
        const auto& r = *std::find_if(all.begin(), all.end(), [&](const Route& x) { return x.name == c.route; });
        if (c.route == "ticket") cloud.script("POST", r.path, {200, R"({"ticket":"tk","expires_at":"later"})"});
        if (c.route == "workspaces") cloud.script("GET", r.path, {200, "[]"});
        if (c.route == "memory_list") cloud.script("GET", r.path, {200, R"({"items":[]})"});
        if (c.route == "exchange") cloud.script("POST", r.path, {200, R"({"client_token":"ct"})"});
        ASSERT_TRUE(call(r).has_value());
        const auto req = cloud.requests().back();
        EXPECT_EQ(req.target, c.target);
        EXPECT_EQ(req.body, c.body);
    }
}

// Refusals have one form on every route. For a plain 500 there are three: two routes put their own
// operation and subject in the text, and the rest use the common status and body form.
TEST_F(RoutesTest, RefusalsAndErrorStatusesOnEveryRoute) {
    for (const auto& r : routes()) {
        SCOPED_TRACE(r.name);
        // 401 and 403 are "not authenticated" whatever the body says.
        for (unsigned status : {401u, 403u}) {
            // The body is there to show that it does not leak into the error: the text stays "not
            // authenticated" and "you may not" is dropped.
            cloud.script(r.method, r.path, {status, "you may not"});
            auto res = call(r);
            ASSERT_FALSE(res.has_value());
            EXPECT_EQ(res.error().full(), "not authenticated");
            EXPECT_TRUE(res.error().is(kUnauthenticated));
        }
        cloud.script(r.method, r.path, {500, "boom"});
        auto res = call(r);
        ASSERT_FALSE(res.has_value());
        if (r.name == "project_memory") {
            EXPECT_EQ(res.error().full(), "log_project_memory audit: 500 Internal Server Error \u2014 boom");
            // The two routes with their own wording build a plain error, so a caller cannot find
            // the status through the kind. Their 401 and 403 still carry kUnauthenticated, as
            // checked above.
            EXPECT_FALSE(res.error().kind().has_value());
        } else if (r.name == "run_mode") {
            // The text shows the id as the caller gave it, not in its encoded form.
            EXPECT_EQ(res.error().full(), "fetch_run_mode m/../../me?x: 500 Internal Server Error \u2014 boom");
            EXPECT_FALSE(res.error().kind().has_value());
        } else {
            EXPECT_EQ(res.error().full(), "500: boom");
            // The kind holds the exact status, so a caller can test for 500 without parsing "500:
            // boom".
            EXPECT_TRUE(res.error().is(http_status_kind(500)));
        }
    }
}

TEST_F(RoutesTest, EmptySuccessAnswersByRoute) {
    // 204 with no body: routes that read their answer fail to parse it, the others succeed.
    const std::set<std::string> succeed = {"claim", "forget", "heartbeat", "binding", "project_memory"};
    for (const auto& r : routes()) {
        SCOPED_TRACE(r.name);
        cloud.script(r.method, r.path, {204, ""});
        auto res = call(r);
        // The return type does not tell which group a route is in: report, messages, mirror,
        // upsert and notification_prefs return no value to the caller, yet they parse the answer
        // and fail on an empty one.
        if (succeed.contains(r.name)) {
            EXPECT_TRUE(res.has_value()) << res.error().full();
        } else {
            ASSERT_FALSE(res.has_value());
            if (r.name == "ticket") {
                // This route puts its own line over the parse error and leaves the address out of
                // it.
                EXPECT_EQ(res.error().outermost(), "parsing daemon ws-ticket response: ");
            } else if (r.name != "run_mode") {
                // The address comes from the recorded target, so it includes the query; for
                // workspaces it ends in ?device_key=dev+1%2Fx. Nothing follows the last colon
                // because the quoted body is empty. The failure of run_mode is asserted, but its
                // text is left to another test.
                EXPECT_EQ(res.error().outermost(),
                          fmt::format("parsing response from {}{}: ", cloud.url(), cloud.requests().back().target));
            }
        }
    }
}

// These routes do not treat the 2xx range as success. Claim, heartbeat and binding accept 404 as
// nothing to do but report 201 as an error, while forget accepts 202 and ignores a body that is
// not JSON.
TEST_F(RoutesTest, ClaimHeartbeatAndBindingDecideByTheExactStatus) {
    struct Case {
        std::string route;
        ScriptedReply reply;
        std::string outcome;  // "ok", "ok:N" (tasks) or the error's full text
    };
    // Used twice in one answer below, where the expected count of 2 shows that tasks with the same
    // id are not merged.
    const std::string task = R"({"id":"t","agent_id":"a","runtime_id":"r","daemon_id":"d"})";
    // A blank body or one without "tasks" means no tasks, but an explicit null is an error. In
    // {"tasks":null} the null takes up columns 10 to 13, and the message gives the last of them.
    // With an empty body the error texts keep their separator, as in "202: ".
    const std::vector<Case> cases = {
        {"claim", {200, ""}, "ok:0"},
        {"claim", {200, " \n\t"}, "ok:0"},
        {"claim", {200, "{}"}, "ok:0"},
        {"claim", {200, R"({"tasks":[)" + task + "," + task + "]}"}, "ok:2"},
        {"claim", {200, R"({"tasks":null})"},
         "parsing device-claim response: {\"tasks\":null}: invalid type: null, expected a sequence at line 1 column 13"},
        {"claim", {404, "gone"}, "ok:0"},
        {"claim", {204, ""}, "ok:0"},
        {"claim", {201, "made"}, "201: made"},
        {"heartbeat", {404, ""}, "ok"},
        {"heartbeat", {201, "x"}, "201: x"},
        {"heartbeat", {202, ""}, "202: "},
        {"binding", {404, ""}, "ok"},
        {"binding", {201, ""}, "201: "},
        {"forget", {202, "not json"}, "ok"},
        {"project_memory", {500, ""}, "log_project_memory audit: 500 Internal Server Error \u2014 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route + " " + std::to_string(c.reply.status) + " " + c.reply.body);
        std::string outcome;
        // Claim is called directly because its table row drops the value, and the number of tasks
        // is needed for "ok:N".
        if (c.route == "claim") {
            cloud.script("POST", "/api/daemon/devices/dev-1/tasks/claim", c.reply);
            auto res = run(client->claim_device_tasks("dev-1"));
            outcome = res ? "ok:" + std::to_string(res->size()) : res.error().full();
        } else {
            const auto all = routes();
            const auto& r = *std::find_if(all.begin(), all.end(), [&](const Route& x) { return x.name == c.route; });
            cloud.script(r.method, r.path, c.reply);
            auto res = call(r);
            outcome = res ? "ok" : res.error().full();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

// Well-formed answers with fields left out, to fix which absences are filled with a default and
// which become an empty optional.
TEST_F(RoutesTest, AnswersAreReadIntoTheirRecords) {
    cloud.script("POST", "/api/daemon/register",
                 {200, R"({"daemon_id":"srv-1","runtimes":[{"id":"r1","type":"codex"},{"id":"r2","name":"n","type":"t"}]})"});
    auto reg = run(client->register_device(sample_register()));
    ASSERT_TRUE(reg.has_value()) << reg.error().full();
    EXPECT_EQ(reg->daemon_id, "srv-1");
    ASSERT_EQ(reg->runtimes.size(), 2u);
    // A missing name is read as an empty string and does not fail the whole registration.
    EXPECT_EQ(reg->runtimes[0].name, "");
    EXPECT_EQ(reg->runtimes[1].name, "n");

    cloud.script("GET", "/api/daemon/devices/dev-1/running-tasks", {200, R"([{"id":"t1"},{"id":"t2","project_id":"p"}])"});
    auto running = run(client->get_running_tasks("dev-1"));
    ASSERT_TRUE(running.has_value());
    ASSERT_EQ(running->size(), 2u);
    EXPECT_EQ((*running)[0].project_id, "");
    EXPECT_EQ((*running)[1].project_id, "p");

    cloud.script("POST", "/api/daemons/ws-ticket", {200, R"({"ticket":"tk-secret","expires_at":"2026-12-15T06:00:00Z"})"});
    auto ticket = run(client->fetch_daemon_ws_ticket("dev-1"));
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(ticket->ticket, "tk-secret");
    // The expiry is kept as the text received; elsewhere in these tests "later" is accepted just
    // as well.
    EXPECT_EQ(ticket->expires_at, "2026-12-15T06:00:00Z");

    cloud.script("GET", "/api/run-modes/m-1", {404, "no"});
    auto mode = run(client->fetch_run_mode("m-1"));
    ASSERT_TRUE(mode.has_value());
    // Two levels: the call succeeded, and the optional inside is empty because a 404 means there
    // is no such run mode. Other failures, such as a 500, are errors of the outer result.
    EXPECT_FALSE(mode->has_value());

    cloud.script("GET", "/api/me/local-workspaces",
                 {200, R"([{"project_id":"p1","name":"A","repos":[{"name":"r","path":"/r"}]},{"project_id":"p2","name":"B","root_path":null}])"});
    // The reply is scripted by path alone, although this call adds a device_key query to its
    // target.
    auto ws = run(client->list_local_workspaces("dev-1"));
    ASSERT_TRUE(ws.has_value()) << ws.error().full();
    ASSERT_EQ(ws->size(), 2u);
    EXPECT_FALSE((*ws)[0].repos[0].is_primary);
    // The second workspace has no repos key and a null root_path; both are accepted, the first as
    // an empty list.
    EXPECT_TRUE((*ws)[1].repos.empty());

    cloud.script("POST", "/api/auth/desktop/exchange", {200, R"({"client_token":"ct-1","workspace_id":"w"})"});
    auto ex = run(client->desktop_auth_exchange("setup-123"));
    ASSERT_TRUE(ex.has_value());
    EXPECT_EQ(ex->client_token, "ct-1");
    EXPECT_EQ(ex->workspace_id, "w");
    EXPECT_FALSE(ex->user_id.has_value());
}

TEST_F(RoutesTest, AnAnswerOfTheWrongShapeNamesTheAddressAndTheText) {
    cloud.script("GET", "/api/me", {200, R"({"id":"u"})"});
    auto me = run(client->get_json<CurrentUser>("/api/me", true));
    ASSERT_FALSE(me.has_value());
    // The outermost line says where and what was received, while the reader's reason, the missing
    // email, sits deeper and shows up only in the full text.
    EXPECT_EQ(me.error().outermost(), "parsing response from " + cloud.url() + R"(/api/me: {"id":"u"})");
    EXPECT_THAT(me.error().full(), HasSubstr("missing field `email`"));
    // The status was 200, so there is no HTTP kind to carry; a parse failure has none.
    EXPECT_FALSE(me.error().kind().has_value());

    // Text that is not UTF-8 counts as an empty body.
    cloud.script("POST", "/api/tasks/t-1/report", {200, "{\"a\":\"\xff\"}"});
    auto rep = run(client->report_task("t-1", TaskReport{"completed", std::nullopt, 0}));
    ASSERT_FALSE(rep.has_value());
    // The same text as for a truly empty answer, so the undecodable bytes do not get into the
    // message.
    EXPECT_EQ(rep.error().outermost(), "parsing response from " + cloud.url() + "/api/tasks/t-1/report: ");

    // A run mode that does not parse fails with the reader's own error, no line over it.
    cloud.script("GET", "/api/run-modes/m-1", {200, R"({"id":"m","name":"n"})"});
    auto mode = run(client->fetch_run_mode("m-1"));
    ASSERT_FALSE(mode.has_value());
    // A chain of one entry means that no context line was added, unlike the routes that name the
    // address.
    EXPECT_EQ(mode.error().chain().size(), 1u);
    EXPECT_THAT(mode.error().full(), HasSubstr("missing field `system_prompt`"));
}

// Parse and status errors quote the answer, so the routes whose answers carry credentials mask
// those values first. The field name stays visible, which keeps the message useful.
TEST_F(RoutesTest, SecretsInAnswersNeverReachAnErrorText) {
    // The missing expires_at makes parsing fail after a ticket was received, which is the case
    // where quoting the body could expose it.
    cloud.script("POST", "/api/daemons/ws-ticket", {200, R"({"ticket":"tk-secret-1"})"});
    auto t = run(client->fetch_daemon_ws_ticket("dev-1"));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().outermost(), R"(parsing daemon ws-ticket response: {"ticket":"***"})");
    EXPECT_THAT(t.error().full(), ::testing::Not(HasSubstr("tk-secret-1")));

    cloud.script("POST", "/api/daemons/ws-ticket", {500, R"({"ticket":"tk-secret-2","expires_at":"x"})"});
    t = run(client->fetch_daemon_ws_ticket("dev-1"));
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().full(), ::testing::Not(HasSubstr("tk-secret-2")));

    // A number where workspace_id should be text forces the parse failure while client_token is
    // present and valid.
    cloud.script("POST", "/api/auth/desktop/exchange", {200, R"({"client_token":"ct-secret","workspace_id":5})"});
    auto e = run(client->desktop_auth_exchange("setup-123"));
    ASSERT_FALSE(e.has_value());
    EXPECT_THAT(e.error().outermost(), HasSubstr(R"("client_token":"***")"));
    EXPECT_THAT(e.error().full(), ::testing::Not(HasSubstr("ct-secret")));
}

TEST_F(RoutesTest, LongAnswersReachErrorTextsAsAShortExcerpt) {
    const std::string long_500 = R"({"ticket":"tk-secret-3","detail":")" + std::string(100'000, 'x') + "\"}";
    const std::string long_200 = std::string(100'000, 'x');  // no JSON
    for (const auto& r : routes()) {
        SCOPED_TRACE(r.name);
        cloud.script(r.method, r.path, {500, long_500});
        auto res = call(r);
        ASSERT_FALSE(res.has_value());
        // The limit covers the whole error text in bytes, including what stands before the
        // excerpt, against a body of about 100,000.
        EXPECT_LT(res.error().full().size(), 400u) << res.error().full();
        EXPECT_THAT(res.error().full(), HasSubstr(R"({"ticket":")"));
        // The count is taken after masking. The ticket is 11 characters and its mask is 3, hence
        // the 8: the body of 100036 bytes is reported as 100028. Routes that do not mask this
        // field report the full size.
        EXPECT_THAT(res.error().full(), ::testing::EndsWith(fmt::format(
                                            "\u2026 ({} bytes)", r.name == "ticket" ? long_500.size() - 8
                                                                                     : long_500.size())));
        if (r.name == "ticket") {
            EXPECT_THAT(res.error().full(), ::testing::Not(HasSubstr("tk-secret-3")));
        }

        cloud.script(r.method, r.path, {200, long_200});
        res = call(r);
        if (res.has_value()) continue;  // a route that does not read its answer
        // A higher bound than for the 500, since a parse failure has both a context line with the
        // excerpt and the reader's own message.
        EXPECT_LT(res.error().full().size(), 600u) << res.error().full();
        // A run mode's error is the reader's own, without the text.
        if (r.name != "run_mode") {
            EXPECT_THAT(res.error().full(), HasSubstr("(100000 bytes)"));
        }
    }

    // A secret where the cut falls is masked before it.
    for (size_t pad : {230u, 240u, 250u}) {
        // The secret starts 11 characters after the padding, at offset 241, 251 or 261, and is 38
        // long. The padding moves it across the place of the cut, and the trailing spaces make the
        // body long enough to be cut. Cutting first could leave a secret without its closing
        // quote.
        const std::string body = std::string(pad, ' ') + R"({"ticket":"tk-secret-4-abcdefghijklmnopqrstuvwxyz"})" +
                                 std::string(1000, ' ');
        cloud.script("POST", "/api/daemons/ws-ticket", {500, body});
        auto t = run(client->fetch_daemon_ws_ticket("dev-1"));
        ASSERT_FALSE(t.has_value());
        EXPECT_THAT(t.error().full(), ::testing::Not(HasSubstr("tk-secret"))) << pad;
        // The extra x after the object makes the text invalid JSON, so masking has to work on the
        // raw text and cannot depend on the body parsing.
        cloud.script("POST", "/api/daemons/ws-ticket", {200, body + "x"});
        t = run(client->fetch_daemon_ws_ticket("dev-1"));
        ASSERT_FALSE(t.has_value());
        EXPECT_THAT(t.error().full(), ::testing::Not(HasSubstr("tk-secret"))) << pad;
    }
}

TEST_F(RoutesTest, ServerAddressRules) {
    // Trailing slashes, one or many, give the same addresses.
    for (const char* tail : {"/", "///"}) {
        // The sign-in survives a new configuration: the heartbeat demands a token and still
        // succeeds afterwards.
        configure(cloud.url() + tail, ProxyMode::None, std::nullopt);
        ASSERT_TRUE(run(client->heartbeat_task("t-1")).has_value());
        EXPECT_EQ(cloud.requests().back().target, "/api/tasks/t-1/heartbeat");
        EXPECT_EQ(run(client->base_url()), cloud.url());
    }
    // An address of slashes alone is trimmed to nothing and so becomes the empty address tested
    // next.
    configure("///", ProxyMode::None, std::nullopt);
    EXPECT_EQ(run(client->base_url()), "");

    // An empty address fails at sending, with the bare path.
    configure("", ProxyMode::None, std::nullopt);
    auto r = run(client->register_device(sample_register()));
    ASSERT_FALSE(r.has_value());
    // With no base to put in front, the failure line holds just the method and the path.
    EXPECT_EQ(r.error().outermost(), "POST /api/daemon/register");

    // Plain http to another machine is refused before the token leaves.
    configure("http://cloud.example.com", ProxyMode::None, std::nullopt);
    r = run(client->register_device(sample_register()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().outermost(), "POST http://cloud.example.com/api/daemon/register");
    // The expected reason is taken from the validator itself, given the full request address, so
    // the wording lives in one place. It is the root of the chain, below the line with method and
    // address.
    const auto rule = shell::config::validate_server_url_tls("http://cloud.example.com/api/daemon/register");
    ASSERT_FALSE(rule.has_value());
    EXPECT_EQ(r.error().root(), rule.error());

    // A new address applies at the next call.
    test_support::FakeCloud second;
    configure(second.url(), ProxyMode::None, std::nullopt);
    ASSERT_TRUE(run(client->heartbeat_task("t-1")).has_value());
    // The new server saw exactly one request, so the call went there and was not repeated.
    EXPECT_EQ(second.request_count(), 1u);
}

TEST_F(RoutesTest, TransportFailuresCarryTheMethodAndAddress) {
    // The fake gives no answer at all here, so what is tested is the failure of the exchange
    // itself, not of a status or a body.
    cloud.script("GET", "/api/me", {.drop = true});
    auto me = run(client->get_json<CurrentUser>("/api/me", true));
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error().outermost(), "GET " + cloud.url() + "/api/me");
    // Not an answer of the service: no ApiError kind.
    EXPECT_FALSE(me.error().kind().has_value());

    cloud.script("POST", "/api/daemons/ws-ticket", {.drop = true});
    auto t = run(client->fetch_daemon_ws_ticket("dev-1"));
    ASSERT_FALSE(t.has_value());
    // The ticket route names only its path, where the generic calls above and below give the full
    // address.
    EXPECT_EQ(t.error().outermost(), "POST /api/daemons/ws-ticket");
    EXPECT_FALSE(t.error().kind().has_value());

    cloud.script("DELETE", "/api/daemon/runtimes/mine/rt-9", {.drop = true});
    auto f = run(client->forget_runtime("rt-9"));
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().outermost(), "DELETE " + cloud.url() + "/api/daemon/runtimes/mine/rt-9");
}

TEST_F(RoutesTest, ANewSignInAppliesToTheNextCall) {
    sign_in("tok-2");
    ASSERT_TRUE(run(client->heartbeat_task("t-1")).has_value());
    EXPECT_EQ(cloud.requests().back().header("authorization"), "Bearer tok-2");
}

// Works on the error values alone, without a client or the fake cloud.
TEST(ApiErrorForms, DisplayDebugAndRecovery) {
    EXPECT_EQ(ApiError::unauthenticated().display(), "not authenticated");
    EXPECT_EQ(ApiError::unauthenticated().debug(), "Unauthenticated");
    EXPECT_EQ(ApiError::http(500, "").display(), "500: ");
    // The debug form escapes quotes inside the body; the display form writes the body as it is.
    EXPECT_EQ(ApiError::http(502, "bad \"gw\"").debug(), R"(Http { status: 502, body: "bad \"gw\"" })");
    // The body contains the same ": " that joins context lines, which shows that it passes through
    // unchanged and that the status is not recovered by splitting the text.
    const core::Error http = ApiError::http(409, "a: b").to_error();
    EXPECT_EQ(http.full(), "409: a: b");
    EXPECT_TRUE(http.is(http_status_kind(409)));
    EXPECT_FALSE(http.is(http_status_kind(500)));
    EXPECT_FALSE(http.is(kUnauthenticated));
    // The kind is data, never read from the text: a message that looks like one carries none.
    EXPECT_FALSE(core::Error("409: a: b").kind().has_value());
    EXPECT_FALSE(core::Error("not authenticated").kind().has_value());
    // Context lines over it keep the kind, so a caller finds it however deep it sits.
    core::Error wrapped = ApiError::unauthenticated().to_error().context("claiming");
    EXPECT_EQ(wrapped.full(), "claiming: not authenticated");
    EXPECT_TRUE(wrapped.is(kUnauthenticated));
}

// Masking is a text operation: it replaces the values of the named fields and leaves other fields,
// spacing and unrelated text as they were.
TEST(MaskJsonFields, WholeCutShortAndBareValues) {
    EXPECT_EQ(mask_json_fields(R"({"ticket":"abc","expires_at":"x"})", {"ticket"}), R"({"ticket":"***","expires_at":"x"})");
    // The input ends inside the value. The escaped quote does not end it, so everything from ab to
    // the end is replaced, and the mask brings its own closing quote; the missing brace is not
    // added.
    EXPECT_EQ(mask_json_fields(R"({"ticket" : "ab\"c)", {"ticket"}), R"({"ticket" : "***")");
    // A bare number is masked too and turns into a quoted string, with the brace after it kept.
    EXPECT_EQ(mask_json_fields(R"({"client_token":12345})", {"client_token"}), R"({"client_token":"***"})");
    EXPECT_EQ(mask_json_fields("not json", {"ticket"}), "not json");
}

// The batch's body is the text the mirror batch's value would be written as: none, one or several events, and an
// event taken back out leaves no trace.
TEST(MirrorBatchWriter, WritesTheBodyOfTheBatchValue) {
    // The id holds a quote and a newline, which JSON must escape, and a two-byte UTF-8 letter,
    // which dump leaves as it is by default. The writer has to match in all three.
    const std::string id = "s-\"1\"\n\xC3\xA9";
    const std::vector<json> events = {json{{"type", "a"}}, json{{"line", "x"}, {"local_id", 7}}};
    // Runs with 0, 1 and 2 events, so the empty list and the comma between events are both
    // covered.
    for (size_t n = 0; n <= events.size(); ++n) {
        MirrorBatchWriter w(id);
        for (size_t i = 0; i < n; ++i) {
            w.begin_event() += events[i].dump();
            w.end_event();
            // An event is dropped after each one that was kept, so the writer must take back the
            // separator as well as the text, both between two events and before the closing
            // bracket.
            w.begin_event() += "{\"not\":\"sent\"}";
            w.drop_event();
        }
        // The reference value holds the first n events. Its sorted keys put client_session_id
        // before events, which is the order the writer has to use.
        const json value = {{"client_session_id", id}, {"events", std::vector<json>(events.begin(), events.begin() + n)}};
        // Dropped events are not counted, neither here nor in the finished batch.
        EXPECT_EQ(w.events(), n);
        const auto batch = w.finish();
        EXPECT_EQ(*batch.body, value.dump());
        EXPECT_EQ(batch.events, n);
    }
}


}  // namespace
}  // namespace velmora::cloud::test
