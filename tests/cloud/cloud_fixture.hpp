#pragma once
// A client wired to a fresh fake cloud, signed in with "tok-1".
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "cloud/api_client.hpp"
#include "core/async.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_home.hpp"

namespace velmora::cloud::test {

using shell::ProxyMode;

inline boost::asio::awaitable<void> set_config(SharedConfig c, std::string url, ProxyMode mode,
                                               std::optional<std::string> proxy) {
    auto g = co_await c->write();
    g->server_url = std::move(url);
    g->proxy_mode = mode;
    g->proxy_url = std::move(proxy);
}

inline boost::asio::awaitable<void> set_token(shell::SharedAuthSession s, std::optional<std::string> token) {
    auto g = co_await s->write();
    g->token = std::move(token);
}

template <class T>
boost::asio::awaitable<core::Result<void>> drop_value(boost::asio::awaitable<core::Result<T>> a) {
    auto r = co_await std::move(a);
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return core::Result<void>{};
}

class CloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = std::make_shared<core::AsyncRwLock<shell::AppConfig>>();
        session = shell::session::new_shared_auth_session();
        configure(cloud.url(), ProxyMode::None, std::nullopt);
        sign_in("tok-1");
        auto c = ApiClient::create_with(config, session, ProxyMode::None, std::nullopt);
        ASSERT_TRUE(c.has_value()) << c.error().full();
        client = *c;
    }

    void configure(std::string url, ProxyMode mode, std::optional<std::string> proxy) {
        core::block_on(rt, set_config(config, std::move(url), mode, std::move(proxy)));
    }
    void sign_in(std::optional<std::string> token) { core::block_on(rt, set_token(session, std::move(token))); }

    template <class T>
    T run(boost::asio::awaitable<T> a) {
        return core::block_on(rt, std::move(a));
    }

    test_support::TempHome home;
    core::Runtime rt{2};
    test_support::FakeCloud cloud;
    SharedConfig config;
    shell::SharedAuthSession session;
    std::shared_ptr<ApiClient> client;
};

}  // namespace velmora::cloud::test
