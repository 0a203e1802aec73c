#pragma once
// The dispatcher over the real services on a private home: settings, sign-in session, the cloud client
// aimed at a fake cloud, the runtime manager, and a recording application handle.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/page_args.hpp"
#include "commands/dispatcher.hpp"
#include "core/async_runtime.hpp"
#include "runtime/manager.hpp"
#include "support/fake_cloud.hpp"
#include "support/recording_app.hpp"
#include "support/temp_home.hpp"

namespace velmora::commands {

class CommandsTest : public ::testing::Test {
protected:
    test_support::TempHome home;
    std::filesystem::path base = home.path() / ".velmora";
    core::Runtime rt{2};
    test_support::FakeCloud cloud;
    std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();
    Context ctx;
    std::unique_ptr<Dispatcher> dispatcher;

    void SetUp() override {
        shell::AppConfig cfg;
        cfg.server_url = cloud.url();
        ctx.config = std::make_shared<core::AsyncRwLock<shell::AppConfig>>(std::move(cfg));
        ctx.auth = shell::session::new_shared_auth_session();
        auto api = cloud::ApiClient::create_with(ctx.config, ctx.auth, shell::ProxyMode::None, std::nullopt);
        ASSERT_TRUE(api);
        ctx.api = *api;
        ctx.app = app;
        ctx.runtime = core::block_on(rt, runtime::RuntimeManager::create(rt.executor(), base, {}));
        restart();
    }

    // A dispatcher over the context as it now stands.
    void restart() { dispatcher = std::make_unique<Dispatcher>(ctx); }

    Answer call(const std::string& name, const std::string& args = "{}") {
        if (dispatcher->is_sync(name)) return dispatcher->invoke_sync(name, test_support::page_args(args));
        return core::block_on(rt, dispatcher->invoke(name, test_support::page_args(args)));
    }
    // The answer of a call that must succeed.
    nlohmann::ordered_json ok(const std::string& name, const std::string& args = "{}") {
        auto a = call(name, args);
        EXPECT_TRUE(a) << name << ": " << a.error();
        return a.value_or(nullptr);
    }
    std::string err(const std::string& name, const std::string& args = "{}") {
        auto a = call(name, args);
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
};

}  // namespace velmora::commands
