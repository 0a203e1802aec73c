#pragma once
// A hook gate on its socket in a private home, a fake cloud signed in for the audits, a workbench
// registry, and the hook script installed; requests go through the real script and curl.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cloud/api_client.hpp"
#include "core/async.hpp"
#include "core/process.hpp"
#include "hooks/claude_hooks.hpp"
#include "hooks/hook_server.hpp"
#include "policy/registry.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velmora::hooks {

inline boost::asio::awaitable<void> sign_in(cloud::SharedConfig c, shell::SharedAuthSession s, std::string url) {
    {
        auto g = co_await c->write();
        g->server_url = std::move(url);
    }
    auto g = co_await s->write();
    g->token = "tok-1";
}

class GateTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto config = std::make_shared<core::AsyncRwLock<shell::AppConfig>>();
        auto session = shell::session::new_shared_auth_session();
        core::block_on(rt, sign_in(config, session, cloud.url()));
        auto api = cloud::ApiClient::create_with(config, session, shell::ProxyMode::None, std::nullopt);
        ASSERT_TRUE(api) << api.error().full();
        client = *api;
        secret = std::make_shared<SecretHolder>();
        ASSERT_TRUE(install(secret).has_value());
        script = *managed_script_path();
        HookServerState st;
        st.ex = rt.executor();
        st.secret = secret;
        st.api = *api;
        st.workbench = registry;
        st.judge.program = (home.path() / "bin" / "claude").string();
        st.judge.time_limit = std::chrono::seconds(20);
        auto s = HookServer::bind(rt.executor(), std::move(st), *managed_socket_path(), limits);
        ASSERT_TRUE(s) << s.error().full();
        server = *s;
        core::spawn_detached(rt.executor(), serve(server), "test gate");
    }
    // Another gate in place of the fixture's, on the script's socket.
    std::shared_ptr<HookServer> replace_gate(HookServerState st) {
        server->stop();
        auto g = HookServer::bind(rt.executor(), std::move(st), *managed_socket_path());
        EXPECT_TRUE(g) << g.error().full();
        if (!g) return nullptr;
        server = *g;
        core::spawn_detached(rt.executor(), serve(server), "replacing gate");
        return server;
    }
    void TearDown() override {
        if (server) server->stop();
    }
    static boost::asio::awaitable<void> serve(std::shared_ptr<HookServer> s) { (void)co_await s->serve(); }

    // The judge: a script that prints `out` after reading its prompt.
    void judge_says(const std::string& out) {
        test_support::write_script(home.path() / "bin" / "claude", "cat > /dev/null; echo '" + out + "'");
    }

    core::Captured hook(const std::string& payload, std::optional<std::string> max_time = std::nullopt) {
        core::Command c("/bin/sh");
        c.arg(script.string());
        if (max_time) c.env("VELMORA_HOOK_MAX_TIME", *max_time);
        core::CaptureOptions o;
        o.input = payload;
        auto r = core::run_capture_blocking(std::move(c), std::move(o));
        EXPECT_TRUE(r) << r.error().full();
        return r ? *r : core::Captured{};
    }

    // A request straight from curl: the status line's code and the body.
    std::pair<std::string, std::string> curl(const std::string& path, const std::string& body,
                                             std::vector<std::string> headers, std::string method = "POST") {
        core::Command c("curl");
        c.args({"-sS", "-o", "-", "-w", "\n%{http_code}", "--unix-socket", server->socket_path().string(), "-X", method});
        for (auto& h : headers) c.args({"-H", h});
        if (!body.empty() || method == "POST") c.args({"--data-binary", "@-"});
        c.arg("http://localhost" + path);
        core::CaptureOptions o;
        o.input = body;
        auto r = core::run_capture_blocking(std::move(c), std::move(o));
        EXPECT_TRUE(r);
        auto out = r->out;
        auto nl = out.rfind('\n');
        return {out.substr(nl + 1), out.substr(0, nl)};
    }
    std::string secret_header() const { return "X-Velmora-Hook-Secret: " + *secret->get(); }

    GateLimits limits;
    test_support::TempHome home;
    core::Runtime rt{2};
    test_support::FakeCloud cloud;
    SharedSecret secret;
    std::shared_ptr<policy::WorkbenchRegistry> registry = std::make_shared<policy::WorkbenchRegistry>();
    std::shared_ptr<HookServer> server;
    std::shared_ptr<cloud::ApiClient> client;
    std::filesystem::path script;
};

}  // namespace velmora::hooks
