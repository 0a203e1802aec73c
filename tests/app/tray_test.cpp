// The tray menu's handler with a recording desktop: each item's effects in their order, the failures it drops,
// and Quit, which asks for the exit only once the daemon's stop has finished.
#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/tray.hpp"
#include "core/async_runtime.hpp"
#include "core/json.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace velmora::app {
namespace {

using test_support::eventually;

// Window requests, events and the exit request in one list, so that their order shows.
class OrderedDesktop : public Desktop {
public:
    core::Result<void> emit_all(std::string_view event, std::string_view payload_json) override {
        auto payload = nlohmann::json::parse(payload_json);
        // The envelope's time stamp changes with the clock; the rest is what a page reads.
        if (payload.is_object()) payload.erase("timestamp");
        return record("emit " + std::string(event) + " " + payload.dump(), "emit");
    }
    boost::asio::awaitable<core::Result<void>> show_main_with_url(std::optional<std::string> url) override {
        co_return record(url ? "show_main " + *url : "show_main", "show_main");
    }
    void bring_main_forward() override { (void)record("show_main", "show_main"); }
    boost::asio::awaitable<core::Result<void>> open_terminal() override {
        co_return record("open_terminal", "open_terminal");
    }
    boost::asio::awaitable<core::Result<void>> show_supervisor() override {
        co_return record("show_supervisor", "show_supervisor");
    }
    void show_toast(std::string_view, std::string_view) override { (void)record("toast", "toast"); }
    void request_exit(int code) override { (void)record("exit " + std::to_string(code), "exit"); }
    boost::asio::awaitable<std::optional<std::string>> window_address(std::string window) override {
        co_return window == "main" ? main_address : std::nullopt;
    }

    void record_note(std::string note) { (void)record(std::move(note), ""); }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

    std::string failing;  // the kind of request that fails
    std::optional<std::string> main_address;

private:
    core::Result<void> record(std::string call, std::string_view kind) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
        if (!failing.empty() && kind == failing) return core::fail("cannot create window");
        return {};
    }

    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

const std::string kNavigate =
    R"(emit velmora://bridge {"action":"navigate-settings","payload":{"route":"/settings"},"source":"native",)"
    R"("topic":"page","version":1})";

// A daemon operation that notes its start, gives the executor away once and notes its end.
boost::asio::awaitable<void> noted_op(std::shared_ptr<OrderedDesktop> desktop, std::string name) {
    desktop->record_note(name + " begun");
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    desktop->record_note(name + " done");
}

struct TrayFixture : ::testing::Test {
    TrayFixture() {
        wire_desktop(services, desktop);
        services.daemon.start = [d = desktop] { return noted_op(d, "daemon start"); };
        services.daemon.stop = [d = desktop] { return noted_op(d, "daemon stop"); };
    }
    std::vector<std::string> calls_once(size_t n) {
        EXPECT_TRUE(eventually([&] { return desktop->calls().size() >= n; }));
        return desktop->calls();
    }

    core::Runtime rt{2};
    std::shared_ptr<OrderedDesktop> desktop = std::make_shared<OrderedDesktop>();
    Services services;
};

TEST_F(TrayFixture, EachWindowItemDoesItsStepsInOrderAndDropsTheFailuresItMay) {
    const std::string dashboard = "https://app.velmora.dev/dashboard/";
    const std::string start = "velmora-app://localhost/index.html";
    struct Case {
        const char* item;
        const char* failing;
        std::optional<std::string> main;  // the main window's address
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"show", "", start, {"show_main"}},
        {"show", "show_main", start, {"show_main"}},
        {"open_terminal", "", start, {"open_terminal"}},
        // On a dashboard: the main window first, then both events; a hidden window that cannot be shown still
        // gets them.
        {"settings", "", dashboard, {"show_main", "emit tray://open-settings null", kNavigate}},
        {"settings", "show_main", dashboard, {"show_main", "emit tray://open-settings null", kNavigate}},
        // The framework event failing does not keep the envelope from being sent.
        {"settings", "emit", dashboard, {"show_main", "emit tray://open-settings null", kNavigate}},
        // Not on a dashboard (the start page, a start page that failed, no main window): the supervisor window.
        {"settings", "", start, {"show_supervisor"}},
        {"settings", "", start + "?from=tray", {"show_supervisor"}},
        {"settings", "", std::nullopt, {"show_supervisor"}},
        {"settings", "", "about:blank", {"show_supervisor"}},
        {"settings", "show_supervisor", start, {"show_supervisor"}},
        {"no_such_item", "", start, {}},
        {"", "", start, {}},
    };
    for (const auto& c : cases) {
        auto d = std::make_shared<OrderedDesktop>();
        d->failing = c.failing;
        d->main_address = c.main;
        wire_desktop(services, d);
        on_tray_item(c.item, d, services, rt.executor());
        // The window items run as tasks: what they do is there once as many steps as expected have been taken.
        EXPECT_TRUE(eventually([&] { return d->calls().size() >= c.calls.size(); }));
        EXPECT_EQ(d->calls(), c.calls) << c.item << " failing " << c.failing << " at " << c.main.value_or("(none)");
    }
}

TEST_F(TrayFixture, AFailedTerminalWindowIsLoggedAsAnError) {
    test_support::LogCapture log;
    desktop->failing = "open_terminal";
    on_tray_item("open_terminal", desktop, services, rt.executor());
    EXPECT_TRUE(eventually([&] { return !log.starting_with("failed to open terminal window from tray").empty(); }));
    auto lines = log.starting_with("failed to open terminal window from tray");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_NE(lines[0].text.find("cannot create window"), std::string::npos) << lines[0].text;
}

TEST_F(TrayFixture, StartAndStopRunTheDaemonOperationInTheBackground) {
    on_tray_item("start", desktop, services, rt.executor());
    EXPECT_EQ(calls_once(2), (std::vector<std::string>{"daemon start begun", "daemon start done"}));
    on_tray_item("stop", desktop, services, rt.executor());
    EXPECT_EQ(calls_once(4), (std::vector<std::string>{"daemon start begun", "daemon start done",
                                                       "daemon stop begun", "daemon stop done"}));
}

TEST_F(TrayFixture, QuitStopsTheDaemonAndOnlyThenAsksToExitWithZero) {
    on_tray_item("quit", desktop, services, rt.executor());
    EXPECT_EQ(calls_once(3), (std::vector<std::string>{"daemon stop begun", "daemon stop done", "exit 0"}));

    // No daemon wired (the stop does nothing): the exit is still asked for.
    auto bare = std::make_shared<OrderedDesktop>();
    Services unwired;
    wire_desktop(unwired, bare);
    on_tray_item("quit", bare, unwired, rt.executor());
    EXPECT_TRUE(eventually([&] { return bare->calls() == std::vector<std::string>{"exit 0"}; }));
}

}  // namespace
}  // namespace velmora::app
