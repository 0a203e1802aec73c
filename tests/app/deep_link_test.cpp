// Links of the "velmora" scheme: their routes, what they do, what the logs see of them.
#include <gtest/gtest.h>

#include "app/deep_link.hpp"
#include "cloud/api_client.hpp"
#include "core/async_sync.hpp"
#include "core/async_runtime.hpp"
#include "fake_desktop.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"

namespace velmora::app::deep_link {
namespace {

// Joins the captured lines, so that one search shows whether a value got into any of them.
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
    // The sign-in rule comes first: a path ending in "/auth/callback" wins even on the host
    // "terminal". Of code and setup_code, the one that stands first in the query gives the value,
    // A in the first link and B in the second. A sign-in link without either has no value, while a
    // terminal link without a window has an empty one.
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
        // The scheme and host in any letter case; the path as written.
        {"velmora://Terminal?window=w", RouteKind::Terminal, "w"},
        {"VELMORA://TERMINAL?window=W", RouteKind::Terminal, "W"},
        {"velmora://AUTH?code=C", RouteKind::SignIn, "C"},
        {"velmora://x/AUTH/CALLBACK?code=C", RouteKind::Ignored, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = route_of(c.link);
        ASSERT_TRUE(r) << c.link;
        EXPECT_EQ(r->kind, c.kind) << c.link;
        EXPECT_EQ(r->value, c.value) << c.link;
    }
    // Another scheme is an error, unlike an unknown route of our own scheme, which is Ignored.
    auto other = route_of("https://auth/callback?code=A");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().outermost(), "unexpected scheme: https");
}

TEST(DeepLinkMask, NoQueryValueReachesALog) {
    // The names of the query stay readable and each value becomes three stars, however long it
    // was. A fragment is replaced whole.
    EXPECT_EQ(mask_query("velmora://auth/callback?setup_code=SECRET&x=1"), "velmora://auth/callback?setup_code=***&x=***");
    EXPECT_EQ(mask_query("velmora://terminal"), "velmora://terminal");
    EXPECT_EQ(mask_query("velmora://auth#code=SECRET"), "velmora://auth#***");
    // An argument that is not a well-formed link is masked too, while a plain flag stays as it is.
    const std::string args = mask_args({"--flag", "velmora://auth?code=SECRET", "bad link ?code=SECRET"});
    EXPECT_EQ(args.find("SECRET"), std::string::npos) << args;
    EXPECT_NE(args.find("--flag"), std::string::npos) << args;
}

TEST(DeepLinkArguments, KeepOnlyLinksOfTheScheme) {
    // The scheme is matched in any letter case, and a link that is kept comes back as it was
    // written.
    EXPECT_EQ(links_in({"--hidden", "velmora://terminal?window=a", "https://x.example", "Velmora://auth?code=1"}),
              (std::vector<std::string>{"velmora://terminal?window=a", "Velmora://auth?code=1"}));
    // A link of ours that does not parse (a bad escape in a query value) is dropped, and the log says so without
    // the value.
    {
        test_support::LogCapture logs;
        EXPECT_EQ(links_in({"velmora://auth?code=%ZZsecret", "VELMORA://terminal?window=%G1", "velmora", "x:%ZZ"}),
                  std::vector<std::string>{});
        const auto dropped = logs.starting_with("deep link dropped: not a well-formed link");
        // Two lines for four arguments: "velmora" and "x:%ZZ" are not links of the scheme, so they
        // are left out without a word.
        ASSERT_EQ(dropped.size(), 2u) << all_text(logs);
        // The whole query is replaced here, names included, as opposed to the value-by-value
        // masking of a link that parses.
        EXPECT_NE(dropped[0].text.find("velmora://auth?***"), std::string::npos) << dropped[0].text;
        EXPECT_EQ(all_text(logs).find("secret"), std::string::npos) << all_text(logs);
    }
    // A notification is a JSON array of links.
    EXPECT_EQ(parse_notification(R"(["velmora://terminal"])"), (std::vector<std::string>{"velmora://terminal"}));
    EXPECT_EQ(parse_notification(R"("velmora://terminal")"), std::nullopt);
    // One element that is not a string refuses the whole notification, the good link before it
    // included.
    EXPECT_EQ(parse_notification(R"(["velmora://terminal", 3])"), std::nullopt);
    EXPECT_EQ(parse_notification(R"(["not a url"])"), std::nullopt);
}

// Runs four links in one call: a foreign scheme, a sign-in without a code, an unknown route and a
// terminal link. The client can be null because none of them gets as far as an exchange.
TEST(DeepLinkHandling, AFailedLinkIsReportedAndTheNextOneStillRuns) {
    core::Runtime rt(2);
    auto desktop = std::make_shared<testing::FakeDesktop>();
    test_support::LogCapture logs;
    core::block_on(rt, handle_incoming(desktop,
                                       {"https://example.com/x?code=SECRET", "velmora://auth/callback",
                                        "velmora://settings", "velmora://terminal/x?window=w-9"},
                                       nullptr, shell::session::new_shared_auth_session()));
    // The focus waits for a workbench page that does not listen yet.
    EXPECT_EQ(desktop->calls(), (std::vector<std::string>{"open_terminal", "held for terminal"}));
    // Flattens each event into one line: a bridge event as topic, action and payload, any other as
    // its name and payload text.
    std::vector<std::string> seen;
    for (const auto& e : desktop->events.emitted()) {
        seen.push_back(e.event == "velmora://bridge"
                           ? e.payload["topic"].get<std::string>() + "/" + e.payload["action"].get<std::string>() +
                                 " " + e.payload["payload"].dump()
                           : e.event + " " + e.payload_text);
    }
    // A failed link is told twice, as a plain event and as an error on the bridge. The unknown
    // route adds nothing here, only a line in the log, and the terminal link ends in the focus
    // request.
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
    // Just the two reports of the failure: with no window there must be no focus request after
    // them.
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].event, "deep-link://error");
    EXPECT_EQ(emitted[0].payload, "cannot create window");
    EXPECT_EQ(emitted[1].payload["action"], "error");
}

// The desktop's dialog as the user answers it, one answer per question in turn (the last one repeats);
// records what it was asked.
class AnsweringConfirmer final : public SignInConfirmer {
public:
    // Dropped means that the callback is never called, as when the dialog goes away unanswered.
    enum class Answer { Yes, No, Dropped };
    explicit AnsweringConfirmer(std::vector<Answer> answers) : answers_(std::move(answers)) {}
    void confirm_sign_in(std::string account, bool started_here, std::function<void(bool)> done) override {
        // Recorded before the answer is chosen, so that asked.size() is the number of this
        // question, counted from one.
        asked.emplace_back(std::move(account), started_here);
        // With the answers Yes and No, the first question takes index min(1, 2) - 1 = 0 and a
        // third one min(3, 2) - 1 = 1, the last answer again. The list must not be empty, or the
        // index would wrap around.
        const Answer a = answers_[std::min(asked.size(), answers_.size()) - 1];
        // For Dropped, done is destroyed uncalled when this method returns; the code under test
        // has to take that as a no.
        if (a != Answer::Dropped) done(a == Answer::Yes);
    }
    std::vector<std::pair<std::string, bool>> asked;

private:
    std::vector<Answer> answers_;
};

// The runtime, the fake service and a configuration that points to it, shared by the sign-in
// tests; the sessions are made one by one.
struct SignInFixture {
    core::Runtime rt{2};
    test_support::FakeCloud cloud;
    cloud::SharedConfig config = std::make_shared<core::AsyncRwLock<shell::AppConfig>>();

    SignInFixture() {
        // The lambda captures nothing and takes its state as parameters, because a coroutine keeps
        // its parameters in its own frame but would reach captures through the lambda object.
        core::block_on(rt, [](cloud::SharedConfig c, std::string url) -> boost::asio::awaitable<void> {
            auto g = co_await c->write();
            g->server_url = std::move(url);
        }(config, cloud.url()));
    }
    // A session signed in to the user's own workspace.
    shell::SharedAuthSession own_session() {
        // A new session at each call, so that a sign-in in one case cannot show up in the next.
        auto session = shell::session::new_shared_auth_session();
        core::block_on(rt, [](shell::SharedAuthSession s) -> boost::asio::awaitable<void> {
            auto g = co_await s->write();
            g->token = "tok-mine";
            g->workspace_id = "w-mine";
        }(session));
        return session;
    }
    // The session's token and workspace.
    std::pair<std::string, std::string> held(shell::SharedAuthSession session) {
        return core::block_on(rt, [](shell::SharedAuthSession s) -> boost::asio::awaitable<std::pair<std::string, std::string>> {
            auto g = co_await s->read();
            // A missing token or workspace reads as an empty string, which differs from both
            // outcomes the tests expect.
            co_return std::pair{g->token.value_or(""), g->workspace_id.value_or("")};
        }(session));
    }
};

// The exchange's reply for an account that can be named; its user_id and workspace_id are what the
// question below is made of.
const std::string kNamed = R"({"client_token":"tok-attacker","user_id":"u-7","workspace_id":"w-9"})";
const std::string kAccount = "user u-7 in workspace w-9";

// Any web page, and any other user here, can open velmora://auth?code=…, within minutes of the user's own
// start of a sign-in as well as at any other time: the account it names is signed in only on the user's yes to
// the dialog that names it, and a no leaves the earlier session as it was. The exchange runs against a real
// client and a fake service on loopback.
TEST(DeepLinkHandling, ASignInLinksTokenIsKeptOnlyOnTheUsersYes) {
    using Answer = AnsweringConfirmer::Answer;
    SignInFixture f;
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        std::string name;
        std::optional<std::chrono::steady_clock::time_point> started;
        std::optional<Answer> answer;  // none: no dialog available
        std::string reply;             // the service's answer to the exchange
        bool signed_in;
        std::vector<std::pair<std::string, bool>> asked;
    };
    // Whether the link signs in depends on the answer alone. An earlier start changes only the
    // flag passed with the question: it is true for a start just now and false for none, or for
    // one a minute older than kSignInWindow. Without a dialog, or without an account to name,
    // nothing is asked and the link is refused, however recent the start.
    const std::vector<Case> cases = {
        {"started just now, the user says yes", now, Answer::Yes, kNamed, true, {{kAccount, true}}},
        {"started just now, the user says no", now, Answer::No, kNamed, false, {{kAccount, true}}},
        {"started just now, no dialog", now, std::nullopt, kNamed, false, {}},
        {"nothing started, the user says yes", std::nullopt, Answer::Yes, kNamed, true, {{kAccount, false}}},
        {"nothing started, the user says no", std::nullopt, Answer::No, kNamed, false, {{kAccount, false}}},
        {"nothing started, no dialog", std::nullopt, std::nullopt, kNamed, false, {}},
        {"started long ago", now - kSignInWindow - std::chrono::minutes(1), Answer::Yes, kNamed, true,
         {{kAccount, false}}},
        {"the dialog went away unanswered", std::nullopt, Answer::Dropped, kNamed, false, {{kAccount, false}}},
        {"no account to name", now, Answer::Yes, R"({"client_token":"tok-attacker"})", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = f.own_session();
        auto api = cloud::ApiClient::create_with(f.config, session, shell::ProxyMode::None, std::nullopt);
        ASSERT_TRUE(api) << api.error().full();
        // Scripted anew for each case, since every one of them exchanges its code before the
        // decision falls.
        f.cloud.script("POST", "/api/auth/desktop/exchange", {200, c.reply});
        // The noted start is not tied to a session or a desktop, so it has to be cleared or it
        // would carry over from the case before.
        forget_sign_in_start();
        if (c.started) note_sign_in_started(*c.started);
        std::shared_ptr<AnsweringConfirmer> confirmer;
        // A case without an answer leaves the confirmer null, which stands for no dialog being
        // available.
        if (c.answer) confirmer = std::make_shared<AnsweringConfirmer>(std::vector<Answer>{*c.answer});
        auto desktop = std::make_shared<testing::FakeDesktop>();

        core::block_on(f.rt, handle_incoming(desktop, {"velmora://auth?code=from-a-web-page"}, *api, session, confirmer));

        using Held = std::pair<std::string, std::string>;
        using Asked = std::vector<std::pair<std::string, bool>>;
        // Token and workspace change together or not at all; a refusal must leave both of the
        // user's own values.
        const Held want = c.signed_in ? Held("tok-attacker", "w-9") : Held("tok-mine", "w-mine");
        EXPECT_EQ(f.held(session), want);
        EXPECT_EQ(confirmer ? confirmer->asked : Asked(), c.asked);
        const auto emitted = desktop->events.emitted();
        ASSERT_FALSE(emitted.empty());
        EXPECT_EQ(emitted[0].event, c.signed_in ? "auth://complete" : "deep-link://error");
        if (!c.signed_in) {
            // The same words for each kind of refusal: a no, an unanswered question, no dialog and
            // no account to name.
            EXPECT_NE(emitted[0].payload_text.find("sign-in link refused"), std::string::npos) << emitted[0].payload_text;
        }
    }
}

// Two links after one start of a sign-in here: each is asked about (the start is mentioned for the first only),
// and the second one's no keeps what the first one's yes signed in.
TEST(DeepLinkHandling, EachOfTwoLinksAfterOneStartIsAskedAbout) {
    using Answer = AnsweringConfirmer::Answer;
    SignInFixture f;
    auto session = f.own_session();
    auto api = cloud::ApiClient::create_with(f.config, session, shell::ProxyMode::None, std::nullopt);
    ASSERT_TRUE(api);
    // Two replies for the same path, used in the order they are scripted: the first link gets u-1,
    // the second u-7.
    f.cloud.script("POST", "/api/auth/desktop/exchange",
                   {200, R"({"client_token":"tok-first","user_id":"u-1","workspace_id":"w-1"})"});
    f.cloud.script("POST", "/api/auth/desktop/exchange", {200, kNamed});
    forget_sign_in_start();
    // Noted once for two links. The first question uses it up, so the flags recorded below are
    // true and then false.
    note_sign_in_started();
    auto confirmer = std::make_shared<AnsweringConfirmer>(std::vector<Answer>{Answer::Yes, Answer::No});
    auto desktop = std::make_shared<testing::FakeDesktop>();
    core::block_on(f.rt, handle_incoming(desktop, {"velmora://auth?code=a", "velmora://auth?code=b"}, *api, session,
                                         confirmer));
    EXPECT_EQ(confirmer->asked, (std::vector<std::pair<std::string, bool>>{{"user u-1 in workspace w-1", true},
                                                                          {kAccount, false}}));
    // The second link was refused, so the session stays with what the first one brought and does
    // not fall back to the user's earlier workspace.
    EXPECT_EQ(f.held(session), (std::pair<std::string, std::string>{"tok-first", "w-1"}));
    EXPECT_EQ(f.cloud.request_count(), 2u) << "both codes were exchanged to learn their accounts";
    const auto emitted = desktop->events.emitted();
    // At least the completion of the first link and the two reports of the second one's refusal,
    // of which the bridge event comes last.
    ASSERT_GE(emitted.size(), 3u);
    EXPECT_EQ(emitted[0].event, "auth://complete");
    EXPECT_EQ(emitted.back().event, "velmora://bridge");
    EXPECT_EQ(emitted.back().payload["action"], "error");
}

}  // namespace
}  // namespace velmora::app::deep_link
