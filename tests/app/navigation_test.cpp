// Where a window may go, by itself or on the user's click.
#include <gtest/gtest.h>

#include "app/context.hpp"
#include "app/navigation.hpp"
#include "shell/config.hpp"

namespace velmora::app {
namespace {

// Three outcomes are told apart: Load keeps the target in the window, OpenOutside hands it over
// elsewhere, Drop does nothing with it. Without a click, a target that is not the program's own is
// dropped, unless the program asked for it or it is a blank page or another fragment of the
// current one.
TEST(Navigation, AWindowGoesByItselfOnlyToTheProgramsOwnPages) {
    auto standard = PermissionTable::standard();
    ASSERT_TRUE(standard);
    shell::AppConfig config;
    config.server_url = "https://self.example";
    config.frontend_url = "http://localhost:5173/dashboard/";
    // Own pages are judged by origin, not by path: /login loads although the configured address is
    // /dashboard/, while port 5174 on the same host is dropped. The localhost patterns of the
    // standard table do not count here.
    const auto table = standard->with_configured_origins(configured_page_addresses(config));
    const std::string start = asset_url("index.html");
    const std::string dashboard = "http://localhost:5173/dashboard/";
    struct Case {
        const char* what;
        std::string target, current, requested;
        // In the rows below the first flag is new_window and the second is gesture.
        bool new_window, gesture;
        Navigation want;
    };
    // board.example is not configured, so /x loads only because it was requested or because just
    // the fragment changes; /y from /x is dropped although the origin is the same. A click does
    // not help every scheme: https and mailto go outside, file and javascript are still dropped. A
    // new window without a click is dropped even for the program's own dashboard.
    const Case cases[] = {
        {"an embedded page", asset_url("terminal/index.html"), dashboard, "", false, false, Navigation::Load},
        {"the configured dashboard", "http://localhost:5173/login?next=1", start, "", false, false, Navigation::Load},
        {"the configured server", "https://self.example/oauth", dashboard, "", false, false, Navigation::Load},
        {"what the program asked for", "https://board.example/x", start, "https://board.example/x", false, false,
         Navigation::Load},
        {"another fragment of this page", "https://board.example/x#part", "https://board.example/x", "", false, false,
         Navigation::Load},
        {"a blank page", "about:blank", dashboard, "", false, false, Navigation::Load},
        // Another user's server on this machine, by link, redirect or script: dropped, clicked: outside.
        {"loopback, by itself", "http://127.0.0.1:4000/", dashboard, "", false, false, Navigation::Drop},
        {"loopback, clicked", "http://127.0.0.1:4000/", dashboard, "", false, true, Navigation::OpenOutside},
        {"another port of the dashboard's host", "http://localhost:5174/", dashboard, "", false, false,
         Navigation::Drop},
        {"a private range", "http://10.0.0.7:5173/", dashboard, "", false, false, Navigation::Drop},
        {"the built-in service, not configured", "https://app.velmora.dev/", dashboard, "", false, false,
         Navigation::Drop},
        {"the same origin as a page that is not ours", "https://board.example/y", "https://board.example/x", "",
         false, false, Navigation::Drop},
        {"a foreign page, clicked", "https://docs.example/", dashboard, "", false, true, Navigation::OpenOutside},
        {"mail, clicked", "mailto:a@b.example", dashboard, "", false, true, Navigation::OpenOutside},
        {"a file, clicked", "file:///etc/passwd", dashboard, "", false, true, Navigation::Drop},
        {"a script scheme, clicked", "javascript:alert(1)", dashboard, "", false, true, Navigation::Drop},
        {"a new window of our own page", dashboard, dashboard, "", true, false, Navigation::Drop},
        {"a new window, clicked", "https://docs.example/", dashboard, "", true, true, Navigation::OpenOutside},
        {"a name that begins like the dashboard's", "http://localhost:5173.evil.example/", dashboard, "", false,
         false, Navigation::Drop},
    };
    for (const auto& c : cases) {
        NavigationRequest r{.target = c.target, .current = c.current, .requested = c.requested,
                            .new_window = c.new_window, .user_gesture = c.gesture};
        // The table is the configured one; with the standard table the dashboard and server rows
        // would have no origin to match.
        EXPECT_EQ(decide_navigation(r, table), c.want) << c.what;
    }
}

}  // namespace
}  // namespace velmora::app
