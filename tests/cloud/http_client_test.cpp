// The HTTP client under the routes: proxies, TLS, time limits, cancellation and rebuilds.
#include <atomic>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "support/test_tls.hpp"

namespace velmora::cloud::test {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedReply;
using ::testing::HasSubstr;

// Sets (or clears) the proxy variables for one test and restores them after.
class ProxyEnv {
public:
    ProxyEnv() {
        for (const char* n : kNames) {
            if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
            ::unsetenv(n);
        }
    }
    ~ProxyEnv() {
        for (const char* n : kNames) ::unsetenv(n);
        for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
    }
    void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

private:
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

class TransportTest : public CloudTest {};

TEST_F(TransportTest, ProxyModes) {
    test_support::FakeProxy proxy;
    struct Case {
        std::string name;
        ProxyMode mode;
        std::optional<std::string> proxy_url;
        std::vector<std::pair<const char*, std::string>> env;
        bool via_proxy;
    };
    const std::string p = proxy.url();
    const std::vector<Case> cases = {
        {"none ignores the environment", ProxyMode::None, std::nullopt, {{"HTTP_PROXY", p}, {"ALL_PROXY", p}}, false},
        {"none ignores a stored address", ProxyMode::None, p, {}, false},
        {"system, upper case", ProxyMode::System, std::nullopt, {{"HTTP_PROXY", p}}, true},
        {"system, lower case", ProxyMode::System, std::nullopt, {{"http_proxy", p}}, true},
        {"system, ALL_PROXY", ProxyMode::System, std::nullopt, {{"ALL_PROXY", p}}, true},
        {"system, only an https proxy", ProxyMode::System, std::nullopt, {{"HTTPS_PROXY", p}}, false},
        {"system, NO_PROXY", ProxyMode::System, std::nullopt, {{"HTTP_PROXY", p}, {"NO_PROXY", "127.0.0.1"}}, false},
        {"system, nothing set", ProxyMode::System, std::nullopt, {}, false},
        {"custom", ProxyMode::Custom, p, {}, true},
        {"custom without a scheme", ProxyMode::Custom, "127.0.0.1:" + std::to_string(proxy.port()), {}, true},
        {"custom without an address", ProxyMode::Custom, std::nullopt, {{"HTTP_PROXY", p}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyEnv env;
        for (const auto& [n, v] : c.env) env.set(n, v);
        configure(cloud.url(), c.mode, c.proxy_url);
        auto built = run(ApiClient::create(config, session));
        ASSERT_TRUE(built.has_value()) << built.error().full();
        const size_t at_proxy = proxy.request_count(), at_cloud = cloud.request_count();
        ASSERT_TRUE(run((*built)->heartbeat_task("t-1")).has_value());
        EXPECT_EQ(proxy.request_count() - at_proxy, c.via_proxy ? 1u : 0u);
        EXPECT_EQ(cloud.request_count() - at_cloud, c.via_proxy ? 0u : 1u);
        if (c.via_proxy) {
            EXPECT_EQ(proxy.requests().back().target, cloud.url() + "/api/tasks/t-1/heartbeat");
        }
    }
}

TEST_F(TransportTest, ABadCustomProxyFailsTheBuildAndTheRebuildKeepsTheOldClient) {
    for (const std::string bad : {"http://[::1", "ftp://proxy.example:21", "http://user:pw@[bad"}) {
        SCOPED_TRACE(bad);
        configure(cloud.url(), ProxyMode::Custom, bad);
        auto built = run(ApiClient::create(config, session));
        ASSERT_FALSE(built.has_value());
        EXPECT_THAT(built.error().outermost(), HasSubstr("building proxy from "));
        EXPECT_THAT(built.error().full(), ::testing::Not(HasSubstr("pw")));  // a proxy password is not shown

        auto rebuilt = run(client->rebuild_http_client());
        ASSERT_FALSE(rebuilt.has_value());
        EXPECT_THAT(rebuilt.error().outermost(), HasSubstr("building proxy from "));
        const size_t before = cloud.request_count();
        ASSERT_TRUE(run(client->heartbeat_task("t-1")).has_value());
        EXPECT_EQ(cloud.request_count(), before + 1);
    }
    EXPECT_EQ(redact_url_password("http://user:secret@proxy:3128/x"), "http://user:***@proxy:3128/x");
    EXPECT_EQ(redact_url_password("http://proxy:3128"), "http://proxy:3128");
}

boost::asio::awaitable<core::Result<CurrentUser>> slow_me(std::shared_ptr<ApiClient> c) {
    co_return co_await c->get_json<CurrentUser>("/api/me", true);
}

TEST_F(TransportTest, ARebuildDuringASlowRequestLeavesItAloneAndRoutesTheNextCall) {
    test_support::FakeProxy proxy;
    cloud.script("GET", "/api/me", {200, R"({"id":"u","email":"e"})", 1500ms});
    auto slow = std::async(std::launch::async, [this] { return core::block_on(rt, slow_me(client)); });
    ASSERT_TRUE(cloud.wait_for_requests(1));

    configure(cloud.url(), ProxyMode::Custom, proxy.url());
    ASSERT_TRUE(run(client->rebuild_http_client()).has_value());
    ASSERT_TRUE(run(client->heartbeat_task("t-1")).has_value());
    EXPECT_EQ(proxy.request_count(), 1u);

    ASSERT_EQ(slow.wait_for(30s), std::future_status::ready);
    auto me = slow.get();
    ASSERT_TRUE(me.has_value()) << me.error().full();
    EXPECT_EQ(me->email, "e");
    EXPECT_EQ(cloud.request_count(), 1u);
}

TEST_F(TransportTest, TimeLimitCoversTheWholeAnswer) {
    HttpClientOptions opts;
    opts.total_timeout = 300ms;
    auto http = HttpClient::create(opts);
    ASSERT_TRUE(http.has_value());

    // Nothing comes back in time: a transport failure.
    cloud.script("GET", "/slow", {200, "{}", 3000ms});
    auto r = run((*http)->send(HttpRequest{Method::Get, cloud.url() + "/slow", {}, {}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().full(), HasSubstr("timed out"));

    // The status came, the body did not: the status decides, the body counts as empty.
    cloud.script("GET", "/stall", {.status = 500, .body = "partial", .delay = 3000ms, .stall_body = true});
    r = run((*http)->send(HttpRequest{Method::Get, cloud.url() + "/stall", {}, {}}));
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
    EXPECT_FALSE(r->body_complete);
}

TEST_F(TransportTest, AnAnswerPastTheBodyBoundFailsWithAClearError) {
    HttpClientOptions opts;
    opts.max_body_bytes = 4096;
    auto http = HttpClient::create(opts);
    ASSERT_TRUE(http.has_value());
    struct Case {
        size_t size;
        bool chunked;  // the size shows only on the way
        bool fits;
    } cases[] = {
        {4096, false, true}, {4097, false, false}, {4096, true, true}, {4097, true, false}, {1 << 20, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes{}", c.size, c.chunked ? ", chunked" : ""));
        cloud.script("GET", "/big", {.status = 200, .body = std::string(c.size, 'x'), .chunked = c.chunked});
        auto r = run((*http)->send(HttpRequest{Method::Get, cloud.url() + "/big", {}, {}}));
        if (c.fits) {
            ASSERT_TRUE(r.has_value()) << r.error().full();
            EXPECT_EQ(r->body.size(), c.size);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().full(), "response body larger than 4096 bytes");
        }
    }

    // The client's own bound, through a route: the call's address over the reason.
    cloud.script("GET", "/api/me", {.status = 200, .body = std::string((size_t{64} << 20) + 1, ' ')});
    auto me = run(client->get_json<CurrentUser>("/api/me", true));
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error().full(), "GET " + cloud.url() + "/api/me: response body larger than 64 MiB");
    ASSERT_TRUE(run(client->heartbeat_task("t-1")).has_value());
}

boost::asio::awaitable<bool> me_within(std::shared_ptr<ApiClient> c, std::chrono::milliseconds limit) {
    // Either the time limit or the aborted transfer's error: no user in any case.
    auto r = co_await core::with_timeout(c->get_json<CurrentUser>("/api/me", true), limit);
    co_return r.has_value() && r->has_value();
}

TEST_F(TransportTest, ACancelledCallAbortsItsTransfer) {
    cloud.script("GET", "/api/me", {200, R"({"id":"u","email":"e"})", 20'000ms});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(me_within(client, 200ms)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // hang guard: did not wait for the answer
    // The client still works afterwards.
    ASSERT_TRUE(run(client->heartbeat_task("t-1")).has_value());
}

// A runtime torn down while a request is out: the answer that comes later must not land in the
// context that is gone (the sanitizer build sees it), and the client lives on.
TEST_F(TransportTest, ARuntimeGoneBeforeTheAnswerIsNotTouchedByIt) {
    auto http = HttpClient::create({});
    ASSERT_TRUE(http.has_value());
    cloud.script("GET", "/late", {200, "{}", 300ms});
    std::atomic<bool> answered{false};
    {
        core::Runtime short_lived{1};
        core::spawn_detached(short_lived.executor(), [](std::shared_ptr<HttpClient> c, std::string url, std::atomic<bool>& a) -> boost::asio::awaitable<void> {
            HttpRequest req{Method::Get, std::move(url), {}, {}};
            (void)co_await c->send(std::move(req));
            a = true;
        }(*http, cloud.url() + "/late", answered), "late request");
        ASSERT_TRUE(cloud.wait_for_requests(1));
    }
    EXPECT_FALSE(answered.load());
    auto r = run((*http)->send(HttpRequest{Method::Get, cloud.url() + "/late", {}, {}}));
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->status, 200);
}

TEST_F(TransportTest, ConnectionsAreReused) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(client->heartbeat_task("t-1")).has_value());
    const auto reqs = cloud.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].connection, reqs[0].connection);
    EXPECT_EQ(reqs[2].connection, reqs[0].connection);
}

class TlsTest : public ::testing::Test {
protected:
    test_support::TempDir dir;
    test_support::TestPki pki = test_support::make_test_pki(dir.path());
    test_support::FakeCloud server{pki.server};
    core::Runtime rt{2};

    core::Result<HttpResponse> get(const std::string& host, const std::filesystem::path& ca) {
        HttpClientOptions opts;
        opts.ca_file = ca.string();
        auto http = HttpClient::create(opts);
        if (!http) return std::unexpected(http.error());
        return core::block_on(
            rt, (*http)->send(HttpRequest{Method::Get, fmt::format("https://{}:{}/api/me", host, server.port()), {}, {}}));
    }
};

TEST_F(TlsTest, ValidCertificateUnknownAuthorityAndWrongName) {
    auto ok = get("localhost", pki.ca_cert);
    ASSERT_TRUE(ok.has_value()) << ok.error().full();
    EXPECT_EQ(ok->status, 200);

    auto unknown = get("localhost", pki.other_ca_cert);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_THAT(unknown.error().full(), HasSubstr("certificate"));

    // The certificate names "localhost" only.
    auto wrong = get("127.0.0.1", pki.ca_cert);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(BodyExcerpt, ShortBodiesWholeLongOnesCutAtACharacter) {
    const std::string e_acute = "\u00e9";  // two bytes
    struct Case {
        std::string body, want;
    } cases[] = {
        {"", ""},
        {"boom", "boom"},
        {std::string(256, 'a'), std::string(256, 'a')},
        {std::string(257, 'a'), std::string(256, 'a') + "\u2026 (257 bytes)"},
        {std::string(255, 'a') + e_acute + "z", std::string(255, 'a') + "\u2026 (258 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(body_excerpt(c.body), c.want) << c.body.size();
}

}  // namespace
}  // namespace velmora::cloud::test
