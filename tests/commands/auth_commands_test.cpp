// The sign-in state commands over the shared session, and the daemon start a token hand-over triggers.
#include <atomic>

#include "commands/auth.hpp"
#include "commands_fixture.hpp"
#include "support/eventually.hpp"

namespace velmora::commands {
namespace {

// The prefix takes four of these bytes. The whole clears the shortest accepted length of 21 bytes,
// and its last four characters are `ghij`.
const std::string kToken = std::string(kApiTokenPrefix) + "0123456789abcdefghij";  // 24 bytes

// The fields are pasted in as raw JSON members, so a caller quotes and escapes its own values:
// `"token":"x"` becomes `{"args":{"token":"x"}}`.
std::string token_args(const std::string& fields) { return R"({"args":{)" + fields + "}}"; }

class AuthCommands : public CommandsTest {
protected:
    // Atomic because the start hook counts on a runtime thread while the test thread polls.
    std::atomic<int> starts{0};
    bool running = false;

    // Wires in a daemon that only counts its starts and reports `running` as its state. The hooks
    // capture the fixture, and restart() comes last so that the dispatcher is built over a context
    // that already holds them.
    void with_daemon() {
        ctx.daemon.start = [this]() -> boost::asio::awaitable<void> {
            ++starts;
            co_return;
        };
        ctx.daemon.stop = []() -> boost::asio::awaitable<void> { co_return; };
        ctx.daemon.is_running = [this]() -> boost::asio::awaitable<bool> { co_return running; };
        ctx.daemon.status = []() -> boost::asio::awaitable<nlohmann::ordered_json> { co_return nullptr; };
        ctx.daemon.force_rescan = []() -> boost::asio::awaitable<core::Result<cloud::RegisterResponse>> {
            co_return core::fail("no cloud");
        };
        restart();
    }

    // Flattens the recorded auth events, in the order they were emitted, to lines such as `cleared
    // {"workspace_id":null}`. Events of other topics, or with none, are skipped. An auth event
    // must carry a `payload` key, because the const lookup does not tolerate an absent one.
    std::vector<std::string> auth_events() const {
        std::vector<std::string> out;
        for (const auto& e : app->emitted())
            if (e.payload.value("topic", "") == "auth")
                out.push_back(e.payload.value("action", "") + " " + e.payload["payload"].dump());
        return out;
    }
};

TEST_F(AuthCommands, TheTokenShapeIsCheckedOnTheTrimmedText) {
    const std::string prefix_msg = "api token must start with `" + std::string(kApiTokenPrefix) + "`";
    // An upper-case prefix on a text that is long enough shows that the prefix is compared with
    // regard to case.
    std::string upper(kApiTokenPrefix);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string token;
        std::string error;  // empty: accepted
    };
    // The order matters: accepted tokens replace the stored one, and the checks after the loop
    // expect the last row. A blank text fails on the prefix, not on the length, so the prefix is
    // looked at first.
    const Case cases[] = {
        {"   ", prefix_msg},
        {"abc", prefix_msg},
        {upper + "0123456789abcdefghijklmno", prefix_msg},
        {std::string(kApiTokenPrefix) + std::string(16, 'x'), "api token is too short"},  // 20 bytes
        {std::string(kApiTokenPrefix) + std::string(17, 'x'), ""},                        // 21 bytes
        {"  " + kToken + "\t", ""},
    };
    for (const auto& c : cases) {
        // Dumping through the JSON library escapes the tab in the last row, which a JSON string
        // may not hold raw.
        auto a = call("set_session_token", token_args("\"token\":" + nlohmann::json(c.token).dump()));
        if (c.error.empty()) {
            EXPECT_TRUE(a) << c.token << ": " << a.error();
        } else {
            // An ASSERT, since reading error() from an answer that holds a value is not allowed.
            // In the branch above, error() is evaluated only when the expectation fails.
            ASSERT_FALSE(a) << c.token;
            EXPECT_EQ(a.error(), c.error) << c.token;
        }
    }
    // The last one is stored without its blanks; pages see only its last four characters.
    auto status = ok("get_session_status");
    EXPECT_EQ(status["present"], true);
    EXPECT_EQ(status["last4"], kToken.substr(kToken.size() - 4));
    auto s = core::block_on(rt, ctx.auth->read());
    EXPECT_EQ(s->token, kToken);
}

TEST_F(AuthCommands, OptionalFieldsMergeOverTheStoredOnesAndEachChangeIsAnnounced) {
    ok("set_session_token", token_args(R"("token":")" + kToken +
                                       R"(","workspace_id":"ws1","token_id":"t1","expires_at":1700000000)"));
    // A null workspace and the absent token_id and expires_at all leave the stored values in
    // place, so the status below still shows `ws1`, `t1` and 1700000000.
    ok("set_session_token", token_args(R"("token":")" + kToken + R"(","workspace_id":null)"));
    auto status = ok("get_session_status");
    // Both sides are dumped from ordered JSON, so this fixes the order of the keys as well as
    // their values. The daemon id is read from the live settings and not spelled out.
    EXPECT_EQ(status.dump(), nlohmann::ordered_json::parse(
                                 R"({"present":true,"last4":")" + kToken.substr(kToken.size() - 4) +
                                 R"(","token_id":"t1","expires_at":1700000000,"workspace_id":"ws1","daemon_id":)" +
                                 nlohmann::json(core::block_on(rt, ctx.config->read())->daemon_id).dump() +
                                 R"(,"server_url":")" + cloud.url() + R"("})")
                                 .dump());
    auto auth = ok("get_auth_status");
    EXPECT_EQ(auth.dump(), R"({"authenticated":true,"server_url":")" + cloud.url() + R"(","workspace_id":"ws1","user":null})");

    ok("clear_session_token");
    // Clearing an empty session succeeds too, and is announced again.
    ok("clear_session_token");
    status = ok("get_session_status");
    EXPECT_EQ(status["present"], false);
    EXPECT_TRUE(status["last4"].is_null());
    EXPECT_TRUE(status["token_id"].is_null());
    EXPECT_TRUE(status["expires_at"].is_null());
    EXPECT_TRUE(status["workspace_id"].is_null());
    EXPECT_EQ(ok("get_auth_status")["authenticated"], false);
    // A `complete` event carries the merged workspace, which is why the second one names `ws1`
    // although its call sent null. The first `cleared` event names the workspace being dropped; by
    // the second there is none left, so it carries null.
    EXPECT_EQ(auth_events(), (std::vector<std::string>{R"(complete {"workspace_id":"ws1"})",
                                                       R"(complete {"workspace_id":"ws1"})",
                                                       R"(cleared {"workspace_id":"ws1"})",
                                                       R"(cleared {"workspace_id":null})"}));
}

TEST_F(AuthCommands, ArgumentRefusalsNameTheKeyTheRecordAndTheField) {
    EXPECT_EQ(err("set_session_token", "{}"),
              "invalid args `args` for command `set_session_token`: command set_session_token missing required key args");
    const std::string wrong = err("set_session_token", R"({"args":"tok"})");
    // rfind with position 0 matches only at the start of the text, so this is a prefix test. The
    // rest of the message is checked just for the record's name.
    EXPECT_EQ(wrong.rfind("invalid args `args` for command `set_session_token`: invalid type: string \"tok\"", 0), 0u)
        << wrong;
    EXPECT_NE(wrong.find("struct SetSessionTokenArgs"), std::string::npos) << wrong;
    const std::string missing = err("set_session_token", R"({"args":{"workspace_id":"w"}})");
    EXPECT_NE(missing.find("missing field `token`"), std::string::npos) << missing;
    // The fraction is refused for its type and is not rounded to a whole second.
    const std::string frac = err("set_session_token", token_args(R"("token":")" + kToken + R"(","expires_at":1.5)"));
    EXPECT_EQ(frac.rfind("invalid args `args` for command `set_session_token`: invalid type: floating point", 0), 0u)
        << frac;
    // Unknown keys and an absent object read alike.
    EXPECT_EQ(ok("get_auth_status", "").dump(), ok("get_auth_status", R"({"other":1})").dump());
}

TEST_F(AuthCommands, AHandedOverTokenStartsTheDaemonOnlyWhenAskedAndNotRunning) {
    with_daemon();
    const std::string args = token_args(R"("token":")" + kToken + "\"");
    struct Case {
        bool auto_start;
        bool running;
        int starts;
    };
    // The one case that starts the daemon comes last, so its start cannot be counted in another
    // case.
    for (const Case c : {Case{false, false, 0}, Case{true, true, 0}, Case{true, false, 1}}) {
        // The write guard is a temporary that dies at the semicolon, which frees the settings
        // before the command needs to read them.
        core::block_on(rt, ctx.config->write())->auto_start_daemon = c.auto_start;
        running = c.running;
        starts = 0;
        ok("set_session_token", args);
        if (c.starts) {
            // The command may answer before the start has run, so the count is polled instead of
            // read once.
            EXPECT_TRUE(test_support::eventually([&] { return starts.load() == c.starts; }, std::chrono::seconds(20)));
        } else {
            // An unwanted start could also come after the answer; this pause gives it time to show
            // before the count is taken as zero.
            core::block_on(rt, core::sleep_for(std::chrono::milliseconds(50)));
            EXPECT_EQ(starts.load(), 0);
        }
    }
}

}  // namespace
}  // namespace velmora::commands
