// Notifications, the window commands and the page bridge, on a desktop without a display.
#include <gtest/gtest.h>

#include <fmt/format.h>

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

// Drives the app's notifications, window commands, page bridge and local-address notice against a
// FakeDesktop that records its calls and emitted events in place of a real display. Most tests
// walk a table of cases and compare the recorded calls, the emitted payloads or the captured log
// lines. In the bridge tests a message passes the permission table, then goes to a command or
// operation callback, and its outcome returns through a Reply. The callbacks store what reached
// them, so the lists checked at the end also show that refused messages went no further. Tests
// that hold replies back control when a command counts as finished.
TEST(Notifications, RaiseTheEventTheEnvelopeAndTheToast) {
    struct Case {
        NotifyKind kind;
        std::optional<std::string> task_id, runtime_id;
        // Compared as text, so the key order counts: kind, title and body come first, then the
        // ids. An id that is not given is left out here.
        const char* event_payload;
        // The same facts inside the bridge envelope. This text comes from dump(), which sorts the
        // keys, and an id that is not given appears as null instead of being dropped.
        const char* bridge_payload;
        // A failed task gives only the toast, while the daemon error and the sign-in request also
        // bring the main window forward after it.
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
        // Stops the test here on a wrong count, since the lines below index both entries. The
        // plain event goes out first and the bridge envelope second.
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
    // Makes the desktop's event sending fail, to show that the toast and the window request do not
    // depend on it.
    d.events.set_failing(true);
    test_support::LogCapture logs;
    notifications::emit(&d, NotifyKind::RuntimeOffline, "gone", std::nullopt, std::nullopt);
    EXPECT_EQ(d.calls(), (std::vector<std::string>{"toast Velmora · Runtime offline | gone", "show_main"}));
    // Exactly one line with this beginning, although a notification normally sends two events.
    EXPECT_EQ(logs.starting_with("emit failed").size(), 1u);
    // There is nothing to compare after this call: the test passes if a null desktop is accepted
    // and the call returns.
    notifications::emit(nullptr, NotifyKind::DaemonError, "x", std::nullopt, std::nullopt);
}

TEST(Notifications, APagesToastNeedsATextBody) {
    struct Case {
        nlohmann::json payload;
        std::vector<std::string> calls;
    };
    // The body decides whether there is a toast: it must be a string and not empty, so "" and 5
    // both give none. The title only changes the heading: 3 or a missing title becomes "Velmora".
    // A payload that is an array instead of an object is ignored.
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
    // The address is chosen before it is parsed. Three spaces count as blank, so the server
    // address is used; "not a url" is not blank, so it is chosen, fails to resolve, and the valid
    // server address beside it is not tried.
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
        // The command reads its settings through this shared lock, so each case gets its own
        // configuration and nothing carries over from the row before.
        auto shared = std::make_shared<core::AsyncRwLock<shell::AppConfig>>(cfg);
        test_support::LogCapture logs;
        // Having no address to load is still a success: the command then shows the window as it
        // is, so this holds for every row.
        ASSERT_TRUE(core::block_on(rt, show_online_window(d, shared)));
        auto calls = d.calls();
        ASSERT_EQ(calls.size(), 1u);
        // Looks at the first character, so "" selects the branch for a window shown without an
        // address.
        if (*c.loads) {
            // Only the beginning can be compared, because the loaded address carries a reload
            // marker whose value is not fixed. The next check looks for that marker by name.
            EXPECT_TRUE(calls[0].starts_with(std::string("show_main ") + c.loads)) << calls[0];
            EXPECT_NE(calls[0].find("_velmora_reload="), std::string::npos) << calls[0];
            EXPECT_EQ(logs.starting_with("loading online URL directly into main window").size(), 1u);
        } else {
            // The call has no address after it, which tells a window merely brought up from one
            // sent to a page.
            EXPECT_EQ(calls[0], "show_main") << c.frontend;
            EXPECT_EQ(logs.starting_with("show_main_with_resolved_url: no resolvable online URL").size(), 1u);
        }
    }
}

TEST(WindowCommands, ABlankDashboardSettingFallsBackToTheServer) {
    struct Case {
        std::string frontend, server;
        // Empty when both settings are blank, as with "" and an em space, so that callers can tell
        // having no address from having a bad one.
        std::optional<std::string> want;
    } cases[] = {
        {"https://dash.example", "https://srv.example", "https://dash.example"},
        {"", "https://srv.example", "https://srv.example"},
        {" \t", "https://srv.example", "https://srv.example"},
        {"\u3000\u00a0", "https://srv.example", "https://srv.example"},  // Unicode white space is blank too
        {"", "\u2003", std::nullopt},
        {"", "", std::nullopt},
    };
    // This checks only which of the two settings is picked. Whether the picked text is a usable
    // address is settled later, when it is resolved.
    for (const auto& c : cases) EXPECT_EQ(online_address(c.frontend, c.server), c.want) << c.frontend;
}

TEST(WindowCommands, AFailedDashboardIsNamedAsConfiguredAndMatchedAsLoaded) {
    // The capital in the host and the query team=7 are there to be lost: resolving adds markers to
    // the query, and the envelope must remove those while keeping the user's own parameter and
    // spelling.
    const auto loaded = resolve_online_url(std::string("https://Dash.example/dashboard/?team=7"));
    ASSERT_TRUE(loaded);
    // The page says the address the user gave, without the program's own markers.
    auto failed = dashboard_failed_envelope(*loaded, "Could not connect: Connection refused");
    EXPECT_EQ(std::tuple(failed.topic, failed.action, failed.payload),
              std::tuple("page", "dashboard-failed",
                         nlohmann::json{{"url", "https://Dash.example/dashboard/?team=7"},
                                        {"reason", "Could not connect: Connection refused"}}));
    // An address without a query of its own must come back without a leftover question mark once
    // the markers are gone.
    EXPECT_EQ(dashboard_failed_envelope(*resolve_online_url(std::string("http://127.0.0.1:9/")), "r").payload["url"],
              "http://127.0.0.1:9/");
    // Addresses are compared in normal form: the case of scheme and host, a missing root path and
    // an escaped tilde make no difference. A different path, query value or scheme does, so a
    // failure of ?a=1 is not taken for one of ?a=2.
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

// The two arguments of a reply kept as one value, so that an answer can pass through a promise or
// be stored in a list.
struct BridgeAnswer {
    bool ok = false;
    std::string text;
};

// The message comes from the window's committed document unless the case says otherwise.
BridgeAnswer call(const PageBridge& bridge, PageCall c) {
    // The call is taken by value so that this field can be filled in without changing the caller's
    // case. An empty committed address therefore cannot be tested through this helper.
    if (c.committed.empty()) c.committed = c.url;
    std::promise<BridgeAnswer> p;
    auto f = p.get_future();
    // The lambda refers to the local promise, which works because the function does not return
    // before the reply has come. The bridge must reply exactly once: a second set_value would
    // throw, and with no reply the wait below would never end.
    bridge.handle(c, [&](bool ok, std::string text) { p.set_value({ok, std::move(text)}); });
    return f.get();
}

// Commands ({"cmd": …}) and framework operations ({"op": …}) alike: each message read once by the bounded reader,
// refused before anything walks it when it is nested too deep, and handed on as the value read.
TEST(PageBridge, HearsOnlyTheProgramsOwnPagesInTheTopFrame) {
    // Everything that got past the bridge's checks, commands in one list and framework operations
    // in the other, each with its arguments as text.
    std::vector<std::pair<std::string, std::string>> invoked, operated;
    PageBridge bridge(
        *PermissionTable::standard(),
        [&](std::string name, core::json::Value args, Reply reply) {
            // Turning the arguments into a generic value sorts their keys, so the first case's
            // {"b":1,"a":2} is recorded as {"a":2,"b":1}.
            invoked.emplace_back(name, core::json::compact(args.to_generic()));
            reply(true, R"({"echo":true})");
        },
        [&](const PageCall& call, std::string op, core::json::Value args, Reply reply) {
            // The operation handler also receives the call, and the window's name is recorded to
            // show that the sender is passed on with it.
            operated.emplace_back(call.window + " " + op, core::json::compact(args.to_generic()));
            reply(true, "null");
        });
    const std::string embedded = asset_url("index.html");
    // Deep enough to overflow the stack of code that walks it recursively, so a refusal that came
    // too late would probably end in a crash instead of a failed check.
    const std::string deep = test_support::nested_arrays(100000);
    struct Case {
        // In order: the window's name, the sending page's address, whether it is the top frame,
        // and the message. The committed address is left empty for call() to fill in.
        PageCall call;
        bool ok;
        std::string text;
        bool whole = true;  // else the text's beginning
    };
    // The accepted rows leave traces in the two lists checked after the loop, in this order, so
    // adding or moving an accepted row means changing those lists too. Most refused rows differ
    // from an accepted one in a single point, such as the window, the address, the frame or the
    // form of the message.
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
        // Cut to 80 characters because the deeply nested messages would otherwise fill the output
        // of a failed check.
        const std::string what = c.call.message.substr(0, 80) + " from " + c.call.url;
        EXPECT_EQ(a.ok, c.ok) << what;
        // Parser errors are compared by their beginning only, since they end in details such as
        // the column where reading stopped.
        if (c.whole) EXPECT_EQ(a.text, c.text) << what;
        else EXPECT_TRUE(a.text.starts_with(c.text)) << what << ": " << a.text;
    }
    // Only two commands reached the handler. The second was sent without arguments, which arrive
    // as null.
    EXPECT_EQ(invoked, (std::vector<std::pair<std::string, std::string>>{{"runtime_list", R"({"a":2,"b":1})"},
                                                                         {"pty_spawn", "null"}}));
    // An operation sent without arguments gets an empty object, unlike a command, which gets null.
    EXPECT_EQ(operated, (std::vector<std::pair<std::string, std::string>>{{"main window:set_focus", "{}"},
                                                                          {"supervisor dialog:open", R"({"directory":true})"}}));
}

// While a window loads another address its view already reports that address and the old document still runs:
// what that document sends goes by its own address, and counts only while it is of the committed origin. The
// program's events follow the commands, not the framework's wider table.
TEST(PageBridge, GoesByTheSendingDocumentAndGrantsEventsOnlyWithTheCommands) {
    std::vector<std::string> invoked, operated;
    // Two origins are added to the standard table: one on a loopback port, one on an outside host.
    // What is granted to them follows the origin, so the pages below may have any path under it.
    auto table = PermissionTable::standard()->with_configured_origins({"http://localhost:5173/", "https://self.example/"});
    PageBridge bridge(
        table,
        [&](std::string name, core::json::Value, Reply reply) {
            invoked.push_back(name);
            reply(true, "null");
        },
        [&](const PageCall&, std::string op, core::json::Value, Reply reply) {
            operated.push_back(op);
            reply(true, "null");
        });
    const std::string embedded = asset_url("index.html");
    const std::string own = "http://localhost:5173/dash";
    // Also a loopback address, but not a configured one, so it shows what being on this machine is
    // worth by itself.
    const std::string stranger = "http://127.0.0.1:4000/";
    struct Case {
        // The first address is that of the document that sent the message, the second that of the
        // document the window has committed. A message counts only if the two share an origin; own
        // and own + "#later" do.
        std::string url, committed, message;
        bool ok;
    } cases[] = {
        {embedded, embedded, R"({"cmd":"a"})", true},
        {own, own + "#later", R"({"cmd":"b"})", true},
        // The stranger's page still runs while the program's own address loads (the view reports it already).
        {stranger, own, R"({"cmd":"c"})", false},
        {stranger, own, R"({"op":"event:listen","args":{"event":"velmora://bridge"}})", false},
        // The stranger's page says it is ours: its document is not the committed one.
        {own, stranger, R"({"cmd":"d"})", false},
        {embedded, "about:blank", R"({"cmd":"e"})", false},  // nothing of ours committed yet
        // A loopback page no one configured keeps the framework's grants, but hears no events.
        {stranger, stranger, R"({"op":"window:set_focus"})", true},
        {stranger, stranger, R"({"op":"event:listen","args":{"event":"velmora://bridge"}})", false},
        {stranger, stranger, R"({"op":"event:emit","args":{"event":"x"}})", false},
        {own, own, R"({"op":"event:listen","args":{"event":"velmora://bridge"}})", true},
        // The configured service's address: no framework grant, but its page hears the events it listens to.
        {"https://self.example/dashboard/", "https://self.example/dashboard/", R"({"op":"window:set_focus"})", false},
        {"https://self.example/dashboard/", "https://self.example/dashboard/",
         R"({"op":"event:unlisten","args":{"event":"velmora://bridge","topic":"pty"}})", true},
    };
    for (const auto& c : cases) {
        // The committed address is given outright in every row, so call() leaves it alone and the
        // two can disagree.
        auto a = call(bridge, PageCall{"main", c.url, true, c.message, c.committed});
        EXPECT_EQ(a.ok, c.ok) << c.message << " from " << c.url << " with " << c.committed << " committed: " << a.text;
    }
    // The bridge hands on made-up names like these once the page may send commands; knowing which
    // commands exist is left to the invoker.
    EXPECT_EQ(invoked, (std::vector<std::string>{"a", "b"}));
    // One operation from each kind of sender: the unconfigured loopback page, the configured
    // loopback page and the configured outside service.
    EXPECT_EQ(operated, (std::vector<std::string>{"window:set_focus", "event:listen", "event:unlisten"}));
}

// A page calling at full speed: one window has at most kWindowCommandsInFlight commands under way, the next is
// refused at once while another window's still runs, and the refusals' warnings are not a line each.
TEST(PageBridge, BoundsWhatOneWindowHasInFlightAndWarnsOnceForARun) {
    // A command stays under way until its reply is called, so keeping the replies here keeps the
    // window's places occupied.
    std::vector<Reply> held;
    PageBridge bridge(*PermissionTable::standard(), [&](std::string, core::json::Value, Reply reply) {
        held.push_back(std::move(reply));
    });
    const std::string page = asset_url("index.html");
    std::vector<BridgeAnswer> answers;
    auto send = [&](const std::string& window) {
        bridge.handle(PageCall{window, page, true, R"({"cmd":"runtime_list"})", page},
                      [&](bool ok, std::string text) { answers.push_back({ok, std::move(text)}); });
    };
    test_support::LogCapture logs;
    for (size_t i = 0; i < kWindowCommandsInFlight; ++i) send("terminal");
    // Checked without waiting: the bridge calls the handler inside handle(), so the replies are
    // already here.
    EXPECT_EQ(held.size(), kWindowCommandsInFlight);
    EXPECT_TRUE(answers.empty());
    // The refusals must come back at once as answers, not be queued behind the held commands, so
    // all 1000 are counted right after the loop.
    for (int i = 0; i < 1000; ++i) send("terminal");
    ASSERT_EQ(answers.size(), 1000u);
    EXPECT_EQ(answers.back().text,
              fmt::format("command runtime_list refused: this window has {} commands under way", kWindowCommandsInFlight));
    EXPECT_EQ(logs.starting_with("desktop: command refused, too many in flight").size(), 1u);
    send("main");
    // The limit is counted per window: the terminal is full, yet the main window's first command
    // gets through.
    EXPECT_EQ(held.size(), kWindowCommandsInFlight + 1) << "another window waits for none of them";
    // One answered: the window may send one more.
    held.front()(true, "null");
    send("terminal");
    // The limit, plus one for the main window, plus one for the place freed by the answered reply.
    // It would stay one lower if answering did not give the place back.
    EXPECT_EQ(held.size(), kWindowCommandsInFlight + 2);
    // Starts at 1 because the first reply was already called above, and each command is answered
    // once.
    for (size_t i = 1; i < held.size(); ++i) held[i](true, "null");

    // A page refused again and again: one line, then one per period with the count held back.
    for (int i = 0; i < 1000; ++i)
        bridge.handle(PageCall{"main", "https://evil.example/", true, R"({"cmd":"fs_read_file"})", "https://evil.example/"},
                      [](bool, std::string) {});
    // The space at the end matters: it leaves out the earlier "command refused, too many" line,
    // where a comma follows the word.
    EXPECT_EQ(logs.starting_with("desktop: command refused ").size(), 1u);
    RepeatedWarnings warnings(std::chrono::seconds(10));
    // The times are handed in, so the ten-second period is tested without waiting for it.
    const auto t0 = RepeatedWarnings::Clock::now();
    // A number means that the warning is to be written and tells how many were held back since the
    // last one; nothing held back is 0, and nullopt means to stay silent.
    EXPECT_EQ(warnings.admit("a", t0), 0u);
    EXPECT_EQ(warnings.admit("a", t0 + std::chrono::seconds(1)), std::nullopt);
    EXPECT_EQ(warnings.admit("b", t0 + std::chrono::seconds(1)), 0u) << "another warning is its own";
    EXPECT_EQ(warnings.admit("a", t0 + std::chrono::seconds(2)), std::nullopt);
    // Eleven seconds after the first line the period of ten is over, and the two calls at 1 and 2
    // seconds are reported as held back.
    EXPECT_EQ(warnings.admit("a", t0 + std::chrono::seconds(11)), 2u);
    // The period starts again at the line written at 11 seconds, so one second later is too early.
    EXPECT_EQ(warnings.admit("a", t0 + std::chrono::seconds(12)), std::nullopt);
}

// What a window's page started ends with the window: the terminals it spawned and the tab windows it registered,
// also those whose command is answered only after the window went; another window's stay.
TEST(PageBridge, AClosedWindowsTerminalsAndTabsAreEnded) {
    std::vector<WindowTerminals> ended;
    std::vector<std::pair<std::string, Reply>> held;
    // The empty third argument leaves the operation handler out. The fourth is called with the
    // terminals and tab windows to end.
    PageBridge bridge(
        *PermissionTable::standard(),
        [&](std::string name, core::json::Value, Reply reply) { held.emplace_back(name, std::move(reply)); }, {},
        [&](WindowTerminals t) { ended.push_back(std::move(t)); });
    const std::string page = asset_url("terminal/index.html");
    auto send = [&](const std::string& window, const std::string& message) {
        bridge.handle(PageCall{window, page, true, message, page}, [](bool, std::string) {});
    };
    send("terminal", R"({"cmd":"pty_spawn","args":{"args":{"cwd":"/"}}})");
    send("terminal", R"({"cmd":"terminal_register_tab","args":{"args":{"window_id":"w_a","pty_id":"p1","cwd":"/"}}})");
    send("terminal", R"({"cmd":"pty_spawn","args":{"args":{"cwd":"/"}}})");  // refused by the service
    send("main", R"({"cmd":"pty_spawn","args":{"args":{"cwd":"/"}}})");
    send("terminal", R"({"cmd":"pty_spawn","args":{"args":{"cwd":"/"}}})");  // answered after the close
    // The replies are answered by position below, so all five commands must have arrived in the
    // order sent.
    ASSERT_EQ(held.size(), 5u);
    // A terminal becomes known only through the id in its answer, whereas a tab window's id is
    // taken from the arguments of its registration.
    held[0].second(true, R"({"pty_id":"p1"})");
    held[1].second(true, "null");
    // A failed spawn has no terminal to remember, so it must not show up in what is ended.
    held[2].second(false, "spawn failed");
    held[3].second(true, R"({"pty_id":"p-main"})");
    // At this point the fifth command is still unanswered, so only p1 and w_a can be ended.
    bridge.window_closed("terminal");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].ptys, std::vector<std::string>{"p1"});
    EXPECT_EQ(ended[0].tab_windows, std::vector<std::string>{"w_a"});
    // The window is already gone when this id becomes known, so the terminal is ended at once, in
    // a call of its own, and does not wait for another close.
    held[4].second(true, R"({"pty_id":"p-late"})");
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[1].ptys, std::vector<std::string>{"p-late"});
    // The window opened again starts clean; the main window's terminal was never the workbench's.
    bridge.window_closed("terminal");
    // Still two: closing a window with nothing left to end does not call the handler with empty
    // lists.
    EXPECT_EQ(ended.size(), 2u);
    bridge.window_closed("main");
    ASSERT_EQ(ended.size(), 3u);
    EXPECT_EQ(ended[2].ptys, std::vector<std::string>{"p-main"});
}

// A configured page address on plain http on this machine or a private network is accepted, and said once, in the
// log and as a notice; one behind TLS or on a public host is not mentioned.
TEST(Startup, APlainLocalPageAddressIsToldOnce) {
    FakeDesktop d;
    test_support::LogCapture logs;
    // One address behind TLS, one on this machine and one in a private network: the last two must
    // share a single warning, in the order given.
    tell_plain_local_addresses(d, {"https://self.example", "http://localhost:5173/dash/", "http://192.168.1.9:8080/"});
    auto warned = logs.starting_with("desktop: a configured page address is plain http");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].text.find("http://localhost:5173/dash/, http://192.168.1.9:8080/"), std::string::npos) << warned[0].text;
    ASSERT_EQ(d.calls().size(), 1u);
    // The recorded toast must name both plain addresses and leave out the first one.
    EXPECT_TRUE(d.calls()[0].starts_with("toast Velmora | http://localhost:5173/dash/, http://192.168.1.9:8080/ is plain http"))
        << d.calls()[0];
    // Plain http on a public host is passed over here as well, since this notice is about local
    // addresses only.
    tell_plain_local_addresses(d, {"https://self.example", "http://board.example/"});
    EXPECT_EQ(d.calls().size(), 1u);
    // A shorter beginning than above, so that a differently worded warning about a page address
    // would be counted too.
    EXPECT_EQ(logs.starting_with("desktop: a configured page address").size(), 1u);
}

TEST(PageBridge, TheWindowCommandsAnswerNullOrTheCreationError) {
    core::Runtime rt(2);
    auto d = std::make_shared<FakeDesktop>();
    // Makes one window's creation fail, so that the table holds an error from the desktop beside
    // the successes.
    d->fail_on("show_supervisor");
    // Only the configuration, the session, the API client and the desktop are filled in; the
    // commands tried here do not need the other services.
    Services s;
    s.config = std::make_shared<core::AsyncRwLock<shell::AppConfig>>(shell::AppConfig());
    s.auth = shell::session::new_shared_auth_session();
    s.api = *cloud::ApiClient::create_with(s.config, s.auth, shell::ProxyMode::None, std::nullopt);
    wire_desktop(s, d);
    // The commands get the runtime's executor, so a reply may come from another thread. The future
    // inside call() waits for it.
    PageBridge bridge(*PermissionTable::standard(), command_invoker(s, rt.executor()));
    const std::string page = asset_url("index.html");
    struct Case {
        const char* cmd;
        bool ok;
        const char* text;
    };
    // The creation error reaches the page as the desktop gave it, with nothing put in front. An
    // unknown name passes the bridge and is refused by the invoker.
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
