/*
 * Drives the daemon's WebSocket channel against a fake cloud: how it builds its URL, waits between
 * attempts, answers commands, checks TLS and ends a connection. ChannelTest extends the daemon
 * fixture; a test fills channel_options first, then channel() builds the daemon and the channel.
 * Tests of the retry loop run it to its end and let Waits cancel the shared token, while tests of
 * a single connection call connect_and_serve with a finished URL and so need no ticket.
 */
#include <fstream>

#include <gmock/gmock.h>

#include "daemon/control_channel.hpp"
#include "daemon_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_tls.hpp"

namespace velmora::daemon::test {
namespace {

using test_support::eventually;
using test_support::WsPush;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kTicket = "/api/daemons/ws-ticket";
// The space, plus, slash and equals sign each change when encoded, so a ticket put into the query
// as it stands would differ from the expected se+cr%2Bet%2F%3D.
const std::string kTicketText = "se cr+et/=";

TEST(WsUrl, SchemeTrailingSlashesAndTheTicketEncoding) {
    struct Case {
        std::string base, id, ticket, url;
    };
    const std::vector<Case> cases = {
        {"https://api.example.com//", "dev", "abc", "wss://api.example.com/ws/daemons/dev?ticket=abc"},
        {"http://127.0.0.1:8080/", "d 1", "a b+c/d=", "ws://127.0.0.1:8080/ws/daemons/d 1?ticket=a+b%2Bc%2Fd%3D"},
        {"HTTPS://x", "d", "t", "HTTPS://x/ws/daemons/d?ticket=t"},
        {"https://x/base", "d", "*-._~", "wss://x/base/ws/daemons/d?ticket=*-._%7E"},
    };
    for (const auto& c : cases) EXPECT_EQ(daemon_ws::build_ws_url(c.base, c.id, c.ticket), c.url) << c.base;
}

// Records each back-off wait and does what the test scripted for it; cancels the run after the last one.
struct Waits {
    std::mutex mu;
    std::vector<uint64_t> ms;
    size_t cancel_after = 0;
    core::CancellationToken token;
    std::function<void(size_t)> on_wait;

    // Stands in for the channel's back-off sleep. It notes the requested time but waits 1 ms, so a
    // scripted 30 s wait costs the test nothing. The lock ends before the hook and the cancel, so
    // neither runs with mu held.
    static boost::asio::awaitable<void> sleep(Waits* self, uint64_t ms, core::CancellationToken) {
        size_t n = 0;
        {
            std::lock_guard l(self->mu);
            self->ms.push_back(ms);
            n = self->ms.size();
        }
        // n counts from 1. The hook runs before the wait returns, so what it queues is there when
        // the next attempt begins.
        if (self->on_wait) self->on_wait(n);
        // With cancel_after left at 0 the very first wait would already cancel the run.
        if (n >= self->cancel_after) self->token.cancel();
        co_await core::sleep_for(std::chrono::milliseconds(1));
    }
};

class ChannelTest : public DaemonTest {
protected:
    // The daemon is made on the first call and then reused, so a manager given to a later call
    // reaches the channel but not the daemon.
    DaemonControlChannel channel(core::CancellationToken token, std::shared_ptr<runtime::RuntimeManager> manager = nullptr) {
        if (!daemon) make_daemon(manager);
        return DaemonControlChannel(nullptr, "dev-1", api, std::move(manager), daemon, std::move(token), channel_options);
    }
    void use_waits() {
        channel_options.sleep = [this](uint64_t ms, core::CancellationToken t) { return Waits::sleep(&waits, ms, t); };
        // The copy must share its state with the token given to the channel, as cancelling this
        // copy is what ends the loop.
        waits.token = token;
    }
    // Each queued reply serves one ticket fetch, so n also sets how many connections the channel
    // can open before a fetch fails.
    void script_tickets(int n) {
        for (int i = 0; i < n; ++i)
            cloud.script("POST", kTicket,
                         {200, nlohmann::json{{"ticket", kTicketText}, {"expires_at", "2030-01-01T00:00:00Z"}}.dump()});
    }
    std::shared_ptr<runtime::RuntimeManager> make_manager() {
        return run(runtime::RuntimeManager::create(rt.executor(), home.path() / ".velmora"));
    }

    ChannelOptions channel_options;
    core::CancellationToken token;
    Waits waits;
};

// No ticket is scripted, so each attempt fails at the fetch. The wait doubles from 500 to 16000,
// and the next step, 32000, is capped at 30000. Nine waits match nine failed fetches.
TEST_F(ChannelTest, AnUnreachableServiceIsRetriedWithADoublingBackOff) {
    use_waits();
    waits.cancel_after = 9;
    test_support::LogCapture logs;
    {
        auto ch = channel(token);
        run(DaemonControlChannel::run(std::move(ch)));
    }
    EXPECT_THAT(waits.ms, ElementsAre(500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000));
    EXPECT_EQ(logs.starting_with("daemon_ws: ticket fetch failed").size(), 9u);
}

TEST_F(ChannelTest, CloseCodesDecideTheNextWait) {
    use_waits();
    script_tickets(4);
    const std::vector<WsPush> per_connection = {
        {WsPush::Kind::Close, "", 4403}, {WsPush::Kind::Close, "", 4401}, {WsPush::Kind::Close, "", 1000},
        {WsPush::Kind::Cut, "", 0}};
    cloud.ws_push(per_connection[0]);
    // Each wait queues the push for the following connection: wait 1, after the 4403, queues the
    // 4401 at index 1. Wait 4 queues nothing, as the four connections are used up.
    waits.on_wait = [&](size_t n) {
        if (n < per_connection.size()) cloud.ws_push(per_connection[n]);
    };
    waits.cancel_after = 5;
    test_support::LogCapture logs;
    {
        auto ch = channel(token);
        run(DaemonControlChannel::run(std::move(ch)));
    }
    // After the cut the fifth attempt finds no ticket: its wait is the doubled 500.
    EXPECT_THAT(waits.ms, ElementsAre(5000, 500, 500, 500, 1000));
    EXPECT_EQ(cloud.ws_connections(), 4u);
    EXPECT_EQ(logs.starting_with("daemon_ws: forbidden, slow retry").size(), 1u);
    EXPECT_EQ(logs.starting_with("daemon_ws: ticket expired, refetching").size(), 1u);
    auto closed = logs.starting_with("daemon_ws: closed");
    // Codes 4403 and 4401 have log lines of their own and the cut brings no close code, so just
    // the 1000 is logged as closed.
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_THAT(closed[0].text, HasSubstr("close_code=1000"));
    EXPECT_EQ(logs.starting_with("daemon_ws: connected").size(), 4u);
    // The upgrade carried the ticket in the query and nothing of it reached a log.
    auto upgrades = requests_to("GET", "/ws/daemons/dev-1");
    ASSERT_EQ(upgrades.size(), 4u);
    EXPECT_EQ(upgrades[0].target, "/ws/daemons/dev-1?ticket=se+cr%2Bet%2F%3D");
    EXPECT_FALSE(upgrades[0].header("authorization"));
    for (const auto& l : logs.lines()) {
        EXPECT_THAT(l.text, ::testing::Not(HasSubstr("ticket=")));
        EXPECT_THAT(l.text, ::testing::Not(HasSubstr("cr+et")));
    }
}

// The loop runs detached because the test has to push frames and read the answers while the
// connection is being served.
TEST_F(ChannelTest, CommandsPingsAndTheCloseOnCancel) {
    script_tickets(1);
    channel_options.ping_period = std::chrono::milliseconds(50);
    auto manager = make_manager();
    auto ch = channel(token, manager);
    core::spawn_detached(rt.executor(), DaemonControlChannel::run(std::move(ch)), "test_channel");
    ASSERT_TRUE(eventually([&] { return cloud.ws_open(); }));

    // Searches the frames received so far for a part of their text, because pings and pongs end in
    // a changing time. Earlier frames count too, so a needle has to be one that nothing before it
    // could have matched.
    auto received_with = [&](const std::string& needle) {
        return eventually([&] {
            for (const auto& t : cloud.ws_received())
                if (t.find(needle) != std::string::npos) return true;
            return false;
        });
    };
    // The keep-alive ping, the JSON pong to a WebSocket Ping and to a "ping" command.
    ASSERT_TRUE(received_with(R"({"type":"ping","at":")"));
    cloud.ws_push({WsPush::Kind::Ping});
    ASSERT_TRUE(received_with(R"({"type":"pong","at":")"));

    struct Case {
        std::string frame, ack;
    };
    // An ack repeats the id of its command, or an empty one if there was none. The c3 answer needs
    // the js delimiter: its text contains a parenthesis followed by a quote, which would end a
    // plain raw string.
    const std::vector<Case> cases = {
        {R"({"id":"c1","type":"supports_app_server","runtime_kind":"nope"})",
         R"({"id":"c1","type":"ack","ok":true,"data":{"supported":false}})"},
        {R"({"id":"c2","type":"release_session","session_id":"not-a-uuid"})",
         R"({"id":"c2","type":"ack","ok":false,"error":"release_session for session not-a-uuid"})"},
        {R"({"id":"c3","type":"list_threads","runtime_kind":"nope"})",
         R"js({"id":"c3","type":"ack","ok":false,"error":"list_threads(nope)"})js"},
        {R"({"id":"c4","type":"read_thread","runtime_kind":"claude","thread_id":"../../etc/passwd"})",
         R"({"id":"c4","type":"ack","ok":true,"data":{"items":[],"start_index":0,"total":0}})"},
        {R"({"id":"c5","type":"claim_session","session_id":"6f1c2c36-5d1f-4b7e-9a51-0e2f1d3c4b5a"})",
         R"({"id":"c5","type":"ack","ok":false,"error":"claim_session for session 6f1c2c36-5d1f-4b7e-9a51-0e2f1d3c4b5a"})"},
        {R"({"type":"frobnicate"})", R"({"id":"","type":"ack","ok":false,"error":"unknown_command"})"},
    };
    for (const auto& c : cases) {
        cloud.ws_push({WsPush::Kind::Text, c.frame});
        EXPECT_TRUE(received_with(c.ack)) << c.frame;
    }
    // Not JSON: dropped, the connection stays. A repeat of an answered id gets the same answer, not a new run.
    cloud.ws_push({WsPush::Kind::Text, "garbage"});
    // The type and session differ from the first c2 on purpose: a new run would name stop_session
    // in its error, while a remembered answer repeats the release_session text.
    cloud.ws_push({WsPush::Kind::Text, R"({"id":"c2","type":"stop_session","session_id":"x"})"});
    ASSERT_TRUE(eventually([&] {
        auto all = cloud.ws_received();
        return std::count(all.begin(), all.end(), cases[1].ack) == 2;
    }));
    EXPECT_TRUE(cloud.ws_open());

    // Cancelling makes the client send its own close, with code 1000. The single connection shows
    // that no earlier frame, the garbage included, led to a reconnect.
    token.cancel();
    ASSERT_TRUE(eventually([&] { return !cloud.ws_client_closes().empty(); }));
    EXPECT_THAT(cloud.ws_client_closes(), ElementsAre(1000));
    EXPECT_EQ(cloud.ws_connections(), 1u);
}

TEST_F(ChannelTest, TlsChecksTheServiceName) {
    test_support::TempDir dir;
    auto pki = test_support::make_test_pki(dir.path());
    FakeCloud tls(pki.server);
    channel_options.ca_file = pki.ca_cert.string();
    auto ch = channel(token);
    // Queued before both attempts: the first fails in the handshake and never becomes a WebSocket
    // connection, so the close is still there for the second.
    tls.ws_push({WsPush::Kind::Close, "", 1000});
    const std::string path = "/ws/daemons/dev-1?ticket=t";
    std::string by_ip = fmt::format("wss://127.0.0.1:{}{}", tls.port(), path);
    std::string by_name = fmt::format("wss://localhost:{}{}", tls.port(), path);
    auto wrong = run(DaemonControlChannel::connect_and_serve(ch, by_ip));
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().outermost(), HasSubstr("TLS handshake"));
    EXPECT_EQ(tls.ws_connections(), 0u);
    auto right = run(DaemonControlChannel::connect_and_serve(ch, by_name));
    ASSERT_TRUE(right) << right.error().full();
    // The outer result tells whether the connection was made, the inner optional holds the close
    // code the server sent.
    EXPECT_EQ(*right, std::optional<uint16_t>(1000));

    // A certificate from another authority is refused too.
    channel_options.ca_file = pki.other_ca_cert.string();
    auto other = channel(token);
    auto untrusted = run(DaemonControlChannel::connect_and_serve(other, by_name));
    EXPECT_FALSE(untrusted);
}

// The frame carries 2000 letters against a bound of 1024. Reading it fails, so the connection ends
// without a close code, and not even an unknown_command ack is sent.
TEST_F(ChannelTest, AMessageOverTheBoundEndsTheConnection) {
    script_tickets(1);
    channel_options.max_message_bytes = 1024;
    auto ch = channel(token);
    cloud.ws_push({WsPush::Kind::Text, R"({"type":"nope","id":")" + std::string(2000, 'x') + R"("})"});
    test_support::LogCapture logs;
    const std::string url = fmt::format("ws://127.0.0.1:{}/ws/daemons/dev-1?ticket=t", cloud.port());
    auto r = run(DaemonControlChannel::connect_and_serve(ch, url));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(logs.starting_with("daemon_ws: read error").size(), 1u);
    EXPECT_TRUE(cloud.ws_received().empty());
}

}  // namespace
}  // namespace velmora::daemon::test

namespace velmora::daemon::test {
namespace {

TEST_F(ChannelTest, AStartedSessionGetsNoBlockedEnvironmentNames) {
    auto manager = make_manager();
    make_daemon(manager);
    std::filesystem::create_directories(home.path() / "ws");
    action::StartSessionNow a;
    a.runtime_kind = "shell";
    a.workspace_path = (home.path() / "ws").string();
    a.prompt = "echo \"[$KEEP_ME][$LD_PRELOAD][$VELMORA_TASK_ID]\"; exit";
    a.env = std::map<std::string, std::string>{
        {"KEEP_ME", "kept"}, {"LD_PRELOAD", "/tmp/evil.so"}, {"VELMORA_TASK_ID", "forged"}};
    ConnectionContext ctx{manager, api, daemon, nullptr};
    // From here on action names this variable and hides the namespace, so the StartSessionNow
    // above has to be declared first.
    SessionAction action = std::move(a);
    test_support::LogCapture logs;
    auto r = run(daemon_ws::run_session_action(std::move(action), ctx));
    ASSERT_TRUE(r) << r.error().full();
    const std::string id = (*r)["session_id"];
    EXPECT_TRUE((*r)["log_path"].is_string());
    EXPECT_EQ(logs.starting_with("daemon_ws: start_session_now env entry rejected by blocklist").size(), 2u);
    const auto events_file = home.path() / ".velmora" / "runtime_sessions" / id / "events.jsonl";
    // The session writes in the background, so the file is read anew on each try; a missing file
    // reads as empty text. The command itself holds $KEEP_ME, not its value, so a match has to
    // come from the output.
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(events_file);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find("[kept][][]") != std::string::npos;
    }));
    run(manager->shutdown_all());
}

}  // namespace
}  // namespace velmora::daemon::test
