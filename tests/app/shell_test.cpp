// Notifications, the window commands and the page bridge, on a desktop without a display.
#include <gtest/gtest.h>

#include <future>
#include <tuple>

#include "app/context.hpp"
#include "app/geometry.hpp"
#include "app/notifications.hpp"
#include "app/page_bridge.hpp"
#include "app/startup.hpp"
#include "app/window_commands.hpp"
#include "core/async_runtime.hpp"
#include "fake_desktop.hpp"
#include "support/deep_json.hpp"
#include "support/log_capture.hpp"

namespace velmora::app {
namespace {

using testing::FakeDesktop;

TEST(Notifications, RaiseTheEventTheEnvelopeAndTheToast) {
    struct Case {
        NotifyKind kind;
        std::optional<std::string> task_id, runtime_id;
        const char* event_payload;
        const char* bridge_payload;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {NotifyKind::TaskFailed, "t1", "claude",
         R"({"kind":"task_failed","title":"Velmora · Task failed","body":"B","runtime_id":"claude","task_id":"t1"})",
         R"({"body":"B","kind":"task_failed","runtime_id":"claude","task_id":"t1","title":"Velmora · Task failed"})",
         {"toast Velmora · Task failed | B"}},
        {NotifyKind::DaemonError, std::nullopt, std::nullopt,
         R"({"kind":"daemon_error","title":"Velmora · Daemon error","body":"B"})",
         R"({"body":"B","kind":"daemon_error","runtime_id":null,"task_id":null,"title":"Velmora · Daemon error"})",
         {"toast Velmora · Daemon error | B", "show_main"}},
        {NotifyKind::RuntimeNeedsAuth, std::nullopt, std::nullopt,
         R"({"kind":"runtime_needs_auth","title":"Velmora · Runtime needs sign-in","body":"B"})",
         R"({"body":"B","kind":"runtime_needs_auth","runtime_id":null,"task_id":null,"title":"Velmora · Runtime needs sign-in"})",
         {"toast Velmora · Runtime needs sign-in | B", "show_main"}},
    };
    for (const auto& c : cases) {
        FakeDesktop d;
        notifications::emit(&d, c.kind, "B", c.task_id, c.runtime_id);
        auto emitted = d.events.emitted();
        ASSERT_EQ(emitted.size(), 2u);
        EXPECT_EQ(emitted[0].event, notify_event(c.kind));
        EXPECT_EQ(emitted[0].payload_text, c.event_payload);
        EXPECT_EQ(emitted[1].payload["topic"], "notification");
        EXPECT_EQ(emitted[1].payload["action"], notify_kind_name(c.kind));
        EXPECT_EQ(emitted[1].payload["payload"].dump(), c.bridge_payload);
        EXPECT_EQ(d.calls(), c.calls);
    }
}

TEST(Notifications, EachStepStandsAloneAndNoHandleDoesNothing) {
    FakeDesktop d;
    d.events.set_failing(true);
    test_support::LogCapture logs;
    notifications::emit(&d, NotifyKind::RuntimeOffline, "gone", std::nullopt, std::nullopt);
    EXPECT_EQ(d.calls(), (std::vector<std::string>{"toast Velmora · Runtime offline | gone", "show_main"}));
    EXPECT_EQ(logs.starting_with("emit failed").size(), 1u);
    notifications::emit(nullptr, NotifyKind::DaemonError, "x", std::nullopt, std::nullopt);
}

TEST(Notifications, APagesToastNeedsATextBody) {
    struct Case {
        nlohmann::json payload;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {{{"title", "T"}, {"body", "B"}}, {"toast T | B"}},
        {{{"title", 3}, {"body", "B"}}, {"toast Velmora | B"}},
        {{{"body", "B"}}, {"toast Velmora | B"}},
        {{{"title", "T"}, {"body", ""}}, {}},
        {{{"title", "T"}, {"body", 5}}, {}},
        {{{"title", "T"}}, {}},
        {nlohmann::json::array(), {}},
    };
    for (const auto& c : cases) {
        FakeDesktop d;
        notifications::toast_from_payload(&d, c.payload);
        EXPECT_EQ(d.calls(), c.calls) << c.payload.dump();
    }
}

TEST(WindowCommands, TheOnlineWindowTakesTheDashboardElseTheServerAddress) {
    core::Runtime rt(2);
    struct Case {
        const char* frontend;
        const char* server;
        const char* loads;  // prefix of the address, or "" for none
    };
    const Case cases[] = {
        {"https://dash.example.com", "https://api.example.com", "https://dash.example.com"},
        {"   ", "https://api.example.com/", "https://api.example.com/"},
        {"", "", ""},
        {"not a url", "https://api.example.com", ""},
    };
    for (const auto& c : cases) {
        FakeDesktop d;
        shell::AppConfig cfg;
        cfg.frontend_url = c.frontend;
        cfg.server_url = c.server;
        auto shared = std::make_shared<core::AsyncRwLock<shell::AppConfig>>(cfg);
        test_support::LogCapture logs;
        ASSERT_TRUE(core::block_on(rt, show_online_window(d, shared)));
        auto calls = d.calls();
        ASSERT_EQ(calls.size(), 1u);
        if (*c.loads) {
            EXPECT_TRUE(calls[0].starts_with(std::string("show_main ") + c.loads)) << calls[0];
            EXPECT_NE(calls[0].find("_velmora_reload="), std::string::npos) << calls[0];
            EXPECT_EQ(logs.starting_with("loading online URL directly into main window").size(), 1u);
        } else {
            EXPECT_EQ(calls[0], "show_main") << c.frontend;
            EXPECT_EQ(logs.starting_with("show_main_with_resolved_url: no resolvable online URL").size(), 1u);
        }
    }
}

TEST(WindowCommands, ABlankDashboardSettingFallsBackToTheServer) {
    struct Case {
        std::string frontend, server;
        std::optional<std::string> want;
    } cases[] = {
        {"https://dash.example", "https://srv.example", "https://dash.example"},
        {"", "https://srv.example", "https://srv.example"},
        {" \t", "https://srv.example", "https://srv.example"},
        {"\u3000\u00a0", "https://srv.example", "https://srv.example"},  // Unicode white space is blank too
        {"", "\u2003", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(online_address(c.frontend, c.server), c.want) << c.frontend;
}

TEST(WindowCommands, AFailedDashboardIsNamedAsConfiguredAndMatchedAsLoaded) {
    const auto loaded = resolve_online_url(std::string("https://Dash.example/dashboard/?team=7"));
    ASSERT_TRUE(loaded);
    // The page says the address the user gave, without the program's own markers.
    auto failed = dashboard_failed_envelope(*loaded, "Could not connect: Connection refused");
    EXPECT_EQ(std::tuple(failed.topic, failed.action, failed.payload),
              std::tuple("page", "dashboard-failed",
                         nlohmann::json{{"url", "https://Dash.example/dashboard/?team=7"},
                                        {"reason", "Could not connect: Connection refused"}}));
    EXPECT_EQ(dashboard_failed_envelope(*resolve_online_url(std::string("http://127.0.0.1:9/")), "r").payload["url"],
              "http://127.0.0.1:9/");
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"https://dash.example", "https://dash.example/", true},
        {"HTTPS://DASH.example/x", "https://dash.example/x", true},
        {"https://dash.example/%7Ex", "https://dash.example/~x", true},
        {"https://dash.example/x", "https://dash.example/y", false},
        {"https://dash.example/?a=1", "https://dash.example/?a=2", false},
        {"http://dash.example/", "https://dash.example/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_address(c.a, c.b), c.same) << c.a << " | " << c.b;
}

struct BridgeAnswer {
    bool ok = false;
    std::string text;
};

BridgeAnswer call(const PageBridge& bridge, PageCall c) {
    std::promise<BridgeAnswer> p;
    auto f = p.get_future();
    bridge.handle(c, [&](bool ok, std::string text) { p.set_value({ok, std::move(text)}); });
    return f.get();
}

// Commands ({"cmd": …}) and framework operations ({"op": …}) alike: each message read once by the bounded reader,
// refused before anything walks it when it is nested too deep, and handed on as the value read.
TEST(PageBridge, HearsOnlyTheProgramsOwnPagesInTheTopFrame) {
    std::vector<std::pair<std::string, std::string>> invoked, operated;
    PageBridge bridge(
        *PermissionTable::standard(),
        [&](std::string name, core::json::Value args, Reply reply) {
            invoked.emplace_back(name, core::json::compact(args.to_generic()));
            reply(true, R"({"echo":true})");
        },
        [&](const PageCall& call, std::string op, core::json::Value args, Reply reply) {
            operated.emplace_back(call.window + " " + op, core::json::compact(args.to_generic()));
            reply(true, "null");
        });
    const std::string embedded = asset_url("index.html");
    const std::string deep = test_support::nested_arrays(100000);
    struct Case {
        PageCall call;
        bool ok;
        std::string text;
        bool whole = true;  // else the text's beginning
    };
    const Case cases[] = {
        {{"main", embedded, true, R"({"cmd":"runtime_list","args":{"b":1,"a":2}})"}, true, R"({"echo":true})"},
        {{"terminal", embedded, true, R"({"cmd":"pty_spawn"})"}, true, R"({"echo":true})"},
        // Anyone on this machine can serve a page on a loopback port.
        {{"terminal", "http://localhost:5173/", true, R"({"cmd":"pty_spawn"})"}, false,
         "command pty_spawn not allowed from this page"},
        {{"main", "http://127.0.0.1:4000/", true, R"({"cmd":"fs_read_file","args":{"path":"/etc/passwd"}})"}, false,
         "command fs_read_file not allowed from this page"},
        {{"main", "https://evil.example.com/", true, R"({"cmd":"runtime_list"})"}, false,
         "command runtime_list not allowed from this page"},
        {{"main", embedded, false, R"({"cmd":"runtime_list"})"}, false, "command runtime_list not allowed from this page"},
        {{"stranger", embedded, true, R"({"cmd":"runtime_list"})"}, false,
         "command runtime_list not allowed from this page"},
        {{"main", embedded, true, R"({"args":{}})"}, false, "malformed command message"},
        {{"main", embedded, true, R"({"cmd":""})"}, false, "malformed command message"},
        {{"main", embedded, true, R"(["cmd"])"}, false, "malformed command message"},
        {{"main", embedded, true, "not json"}, false, "malformed page message: ", false},
        {{"main", embedded, true, R"({"cmd":"x","args":[1]})"}, false, "command arguments must be an object"},
        // The framework's operations: where the table grants them, the loopback ports included.
        {{"main", embedded, true, R"({"op":"window:set_focus"})"}, true, "null"},
        {{"supervisor", "http://127.0.0.1:4000/", true, R"({"op":"dialog:open","args":{"directory":true}})"}, true,
         "null"},
        {{"main", "https://evil.example.com/", true, R"({"op":"window:set_focus"})"}, false,
         "Command window:set_focus not allowed by ACL"},
        {{"stranger", embedded, true, R"({"op":"window:set_focus"})"}, false,
         "Command window:set_focus not allowed by ACL"},
        {{"main", embedded, true, R"({"op":"fs:read_file","args":{}})"}, false, "Command fs:read_file not allowed by ACL"},
        {{"main", embedded, true, R"({"op":7})"}, false, "malformed operation message"},
        {{"main", embedded, true, R"({"op":""})"}, false, "malformed operation message"},
        // Nested far past the reader's depth limit: refused with the depth error, not walked.
        {{"main", embedded, true, R"({"cmd":"runtime_list","args":{"a":)" + deep + "}}"}, false,
         "malformed page message: recursion limit exceeded at line 1 column ", false},
        {{"main", embedded, true, R"({"op":"window:set_focus","args":{"a":)" + deep + "}}"}, false,
         "malformed page message: recursion limit exceeded at line 1 column ", false},
        {{"main", embedded, true, deep}, false, "malformed page message: recursion limit exceeded at line 1 column ",
         false},
    };
    for (const auto& c : cases) {
        auto a = call(bridge, c.call);
        const std::string what = c.call.message.substr(0, 80) + " from " + c.call.url;
        EXPECT_EQ(a.ok, c.ok) << what;
        if (c.whole) EXPECT_EQ(a.text, c.text) << what;
        else EXPECT_TRUE(a.text.starts_with(c.text)) << what << ": " << a.text;
    }
    EXPECT_EQ(invoked, (std::vector<std::pair<std::string, std::string>>{{"runtime_list", R"({"a":2,"b":1})"},
                                                                         {"pty_spawn", "null"}}));
    EXPECT_EQ(operated, (std::vector<std::pair<std::string, std::string>>{{"main window:set_focus", "{}"},
                                                                          {"supervisor dialog:open", R"({"directory":true})"}}));
}

TEST(PageBridge, TheWindowCommandsAnswerNullOrTheCreationError) {
    core::Runtime rt(2);
    auto d = std::make_shared<FakeDesktop>();
    d->fail_on("show_supervisor");
    Services s;
    s.config = std::make_shared<core::AsyncRwLock<shell::AppConfig>>(shell::AppConfig());
    s.auth = shell::session::new_shared_auth_session();
    s.api = *cloud::ApiClient::create_with(s.config, s.auth, shell::ProxyMode::None, std::nullopt);
    wire_desktop(s, d);
    PageBridge bridge(*PermissionTable::standard(), command_invoker(s, rt.executor()));
    const std::string page = asset_url("index.html");
    struct Case {
        const char* cmd;
        bool ok;
        const char* text;
    };
    const Case cases[] = {
        {"focus_main_window", true, "null"},
        {"open_terminal_window", true, "null"},
        {"show_supervisor_window", false, "cannot create window"},
        {"show_online_window", true, "null"},
        {"no_such_command", false, "Command no_such_command not found"},
    };
    for (const auto& c : cases) {
        auto a = call(bridge, {"main", page, true, std::string(R"({"cmd":")") + c.cmd + "\"}"});
        EXPECT_EQ(a.ok, c.ok) << c.cmd;
        EXPECT_EQ(a.text, c.text) << c.cmd;
    }
}

}  // namespace
}  // namespace velmora::app
