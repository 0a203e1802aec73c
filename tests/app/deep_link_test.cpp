// Links of the "velmora" scheme: their routes, what they do, what the logs see of them.
#include <gtest/gtest.h>

#include "app/deep_link.hpp"
#include "core/async_runtime.hpp"
#include "fake_desktop.hpp"
#include "support/log_capture.hpp"

namespace velmora::app::deep_link {
namespace {

std::string all_text(const test_support::LogCapture& logs) {
    std::string out;
    for (const auto& l : logs.lines()) out += l.text + "\n";
    return out;
}

TEST(DeepLinkRoute, PicksTheFirstRuleThatMatches) {
    struct Case {
        const char* link;
        RouteKind kind;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"velmora://auth/callback?code=A&setup_code=B", RouteKind::SignIn, "A"},
        {"velmora://auth/callback?setup_code=B&code=A", RouteKind::SignIn, "B"},
        {"velmora://anything/auth/callback?setup_code=X", RouteKind::SignIn, "X"},
        {"velmora://auth?code=C%20D", RouteKind::SignIn, "C D"},
        {"velmora://auth/callback", RouteKind::SignIn, std::nullopt},
        {"velmora://terminal/auth/callback?code=Z", RouteKind::SignIn, "Z"},
        {"velmora://terminal?window=w-1", RouteKind::Terminal, "w-1"},
        {"velmora://terminal/other/path", RouteKind::Terminal, ""},
        {"VELMORA://terminal?window=w", RouteKind::Terminal, "w"},
        {"velmora://settings", RouteKind::Ignored, std::nullopt},
        {"velmora://Terminal?window=w", RouteKind::Ignored, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = route_of(c.link);
        ASSERT_TRUE(r) << c.link;
        EXPECT_EQ(r->kind, c.kind) << c.link;
        EXPECT_EQ(r->value, c.value) << c.link;
    }
    auto other = route_of("https://auth/callback?code=A");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().outermost(), "unexpected scheme: https");
}

TEST(DeepLinkMask, NoQueryValueReachesALog) {
    EXPECT_EQ(mask_query("velmora://auth/callback?setup_code=SECRET&x=1"), "velmora://auth/callback?setup_code=***&x=***");
    EXPECT_EQ(mask_query("velmora://terminal"), "velmora://terminal");
    EXPECT_EQ(mask_query("velmora://auth#code=SECRET"), "velmora://auth#***");
    const std::string args = mask_args({"--flag", "velmora://auth?code=SECRET", "bad link ?code=SECRET"});
    EXPECT_EQ(args.find("SECRET"), std::string::npos) << args;
    EXPECT_NE(args.find("--flag"), std::string::npos) << args;
}

TEST(DeepLinkArguments, KeepOnlyLinksOfTheScheme) {
    EXPECT_EQ(links_in({"--hidden", "velmora://terminal?window=a", "https://x.example", "Velmora://auth?code=1"}),
              (std::vector<std::string>{"velmora://terminal?window=a", "Velmora://auth?code=1"}));
    EXPECT_EQ(parse_notification(R"(["velmora://terminal"])"), (std::vector<std::string>{"velmora://terminal"}));
    EXPECT_EQ(parse_notification(R"("velmora://terminal")"), std::nullopt);
    EXPECT_EQ(parse_notification(R"(["velmora://terminal", 3])"), std::nullopt);
    EXPECT_EQ(parse_notification(R"(["not a url"])"), std::nullopt);
}

TEST(DeepLinkHandling, AFailedLinkIsReportedAndTheNextOneStillRuns) {
    core::Runtime rt(2);
    auto desktop = std::make_shared<testing::FakeDesktop>();
    test_support::LogCapture logs;
    core::block_on(rt, handle_incoming(desktop,
                                       {"https://example.com/x?code=SECRET", "velmora://auth/callback",
                                        "velmora://settings", "velmora://terminal/x?window=w-9"},
                                       nullptr, shell::session::new_shared_auth_session()));
    EXPECT_EQ(desktop->calls(), (std::vector<std::string>{"open_terminal"}));
    std::vector<std::string> seen;
    for (const auto& e : desktop->events.emitted()) {
        seen.push_back(e.event == "velmora://bridge"
                           ? e.payload["topic"].get<std::string>() + "/" + e.payload["action"].get<std::string>() +
                                 " " + e.payload["payload"].dump()
                           : e.event + " " + e.payload_text);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(deep-link://error "unexpected scheme: https")",
                        R"(auth/error {"message":"unexpected scheme: https","url":"https://example.com/x?code=SECRET"})",
                        R"(deep-link://error "missing setup_code in auth callback")",
                        R"(auth/error {"message":"missing setup_code in auth callback","url":"velmora://auth/callback"})",
                        R"(workbench/focus {"windowId":"w-9"})",
                    }));
    EXPECT_EQ(all_text(logs).find("SECRET"), std::string::npos) << all_text(logs);
    EXPECT_NE(all_text(logs).find("ignoring unknown deep-link route"), std::string::npos);
}

TEST(DeepLinkHandling, ATerminalWindowThatCannotBeCreatedFailsTheLink) {
    core::Runtime rt(2);
    auto desktop = std::make_shared<testing::FakeDesktop>();
    desktop->fail_on("open_terminal");
    core::block_on(rt, handle_incoming(desktop, {"velmora://terminal?window=w"}, nullptr,
                                       shell::session::new_shared_auth_session()));
    auto emitted = desktop->events.emitted();
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].event, "deep-link://error");
    EXPECT_EQ(emitted[0].payload, "cannot create window");
    EXPECT_EQ(emitted[1].payload["action"], "error");
}

}  // namespace
}  // namespace velmora::app::deep_link
