/*
 * Gives daemon tests a ready environment: a temporary home, a fake cloud, a runtime and callbacks
 * that record instead of acting. SetUp signs in and fills the options; a test may then change
 * options, rows, host or launcher before make_daemon hands them over. The daemon works on rt while
 * the test thread looks on, so the shared lists are guarded by a mutex and the flags are atomic.
 * TearDown stops the daemon before the members it calls into are destroyed.
 */
#pragma once
// A daemon over a fresh fake cloud, signed in with "tok-1", with a scripted scan, a recording task launcher and
// recorded notices. No control channel unless a test asks for one.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/api_client.hpp"
#include "core/async.hpp"
#include "daemon/daemon.hpp"
#include "runtime/manager.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_home.hpp"

namespace velmora::daemon::test {

using discovery::DetectedRuntime;
using test_support::FakeCloud;
using test_support::ScriptedReply;

inline DetectedRuntime row(std::string name, std::string provider, std::string path, std::string status = "online") {
    return DetectedRuntime{name, provider, provider, std::string("1.0"), path, status, std::nullopt};
}

// Records each start; a start waits while the launcher is held.
class FakeLauncher : public TaskLauncher {
public:
    // The id is recorded before the hold, so a test can see a start that is still waiting. The
    // lock is confined to its block because a mutex must not stay locked across a co_await, which
    // may resume on another thread.
    boost::asio::awaitable<void> handle_task(TaskStart start) override {
        {
            std::lock_guard l(mu);
            started.push_back(start.task.id);
        }
        while (hold.load()) co_await core::sleep_for(std::chrono::milliseconds(5));
        ++finished;
    }
    // The sink is both returned to the daemon and kept here, at the same index as its task id in
    // adopted, so a test can read the events that reach it later.
    model::SessionEventSinkPtr adopt_orphan(std::string task_id, std::shared_ptr<cloud::ApiClient>,
                                            model::AppHandlePtr) override {
        auto sink = std::make_shared<RecordingSink>();
        std::lock_guard l(mu);
        adopted.push_back(task_id);
        sinks.push_back(sink);
        return sink;
    }
    std::vector<std::string> started_ids() {
        std::lock_guard l(mu);
        return started;
    }

    // Has a mutex of its own, apart from the launcher's, because events arrive on the runtime
    // while the test reads copies through seen().
    struct RecordingSink : model::SessionEventSink {
        boost::asio::awaitable<void> handle(const model::SessionEvent& e) override {
            std::lock_guard l(mu);
            events.push_back(e);
            co_return;
        }
        std::vector<model::SessionEvent> seen() {
            std::lock_guard l(mu);
            return events;
        }
        std::mutex mu;
        std::vector<model::SessionEvent> events;
    };

    // Guards started, adopted and sinks; hold and finished are atomic and need no lock.
    std::mutex mu;
    std::vector<std::string> started;
    std::vector<std::string> adopted;
    std::vector<std::shared_ptr<RecordingSink>> sinks;
    std::atomic<bool> hold{false};
    std::atomic<int> finished{0};
};

// The id rt-1 is the one that the scripted claims use for a task with a local tool.
inline Bindings one_binding() {
    return {std::make_shared<const RuntimeBinding>(RuntimeBinding{"rt-1", "claude", "/bin/claude"})};
}

class DaemonTest : public ::testing::Test {
protected:
    // One claim iteration of the daemon.
    void claim(Bindings b = one_binding()) {
        std::string trigger = "fallback_ticker";
        run(daemon->run_device_claim(std::move(b), std::move(trigger)));
    }

    // Only prepares things: no daemon exists until a test calls make_daemon, which leaves room to
    // change the options. The config needs the cloud's URL, so it is filled before the client is
    // created from it.
    void SetUp() override {
        config = std::make_shared<core::AsyncRwLock<shell::AppConfig>>();
        session = shell::session::new_shared_auth_session();
        run(set_up_config(config, cloud.url()));
        sign_in("tok-1");
        auto c = cloud::ApiClient::create_with(config, session, shell::ProxyMode::None, std::nullopt);
        ASSERT_TRUE(c.has_value()) << c.error().full();
        api = *c;
        // The lambda is not a coroutine itself; it passes the fixture's pointer to a static one. A
        // suspended coroutine therefore depends on the fixture and not on the lambda object.
        options.scan = [this]() { return scripted_scan(this); };
        options.host_name = [this]() { return host; };
        options.control_channel = false;
        options.open_terminal = [this](std::string name) { return record_terminal(this, std::move(name)); };
    }
    void TearDown() override {
        // Needed while the fixture is whole, since the daemon's callbacks use its members. A test
        // that made no daemon has nothing to stop.
        if (daemon) run(daemon->stop());
    }

    static boost::asio::awaitable<void> set_up_config(cloud::SharedConfig c, std::string url) {
        auto g = co_await c->write();
        g->server_url = std::move(url);
        g->daemon_id = "dev-1";
        g->poll_interval_secs = 3;
    }
    static boost::asio::awaitable<void> set_token(shell::SharedAuthSession s, std::optional<std::string> token,
                                                  std::optional<std::string> workspace) {
        auto g = co_await s->write();
        g->token = std::move(token);
        g->workspace_id = std::move(workspace);
    }
    // Without a token this signs out, yet the workspace is still set to ws-1 unless it is passed
    // as empty too.
    void sign_in(std::optional<std::string> token, std::optional<std::string> workspace = std::string("ws-1")) {
        run(set_token(session, std::move(token), std::move(workspace)));
    }

    static boost::asio::awaitable<std::vector<DetectedRuntime>> scripted_scan(DaemonTest* self) {
        // Counted before the hold, so a test can wait until a scan has begun and is standing
        // still.
        ++self->scans;
        while (self->hold_scan.load()) co_await core::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard l(self->mu);
        co_return self->rows;
    }
    static boost::asio::awaitable<core::Result<void>> record_terminal(DaemonTest* self, std::string name) {
        std::lock_guard l(self->mu);
        self->terminals.push_back(std::move(name));
        co_return core::Result<void>{};
    }

    std::shared_ptr<Daemon> make_daemon(std::shared_ptr<runtime::RuntimeManager> manager = nullptr) {
        // Can be called from the runtime's threads, hence the lock around the list the test reads.
        Notifier n = [this](Notice kind, std::string body) {
            std::lock_guard l(mu);
            notices.emplace_back(kind, std::move(body));
        };
        daemon = Daemon::create(api, config, session, nullptr, std::move(manager), launcher, std::move(n), options);
        return daemon;
    }

    std::vector<std::pair<Notice, std::string>> notices_seen() {
        std::lock_guard l(mu);
        return notices;
    }

    // The path is compared without its query, so a request with a ticket is found too; the query
    // is in target.
    std::vector<test_support::RecordedRequest> requests_to(const std::string& method, const std::string& path) {
        std::vector<test_support::RecordedRequest> out;
        for (auto& r : cloud.requests())
            if (r.method == method && r.path == path) out.push_back(r);
        return out;
    }

    static std::string register_answer(std::initializer_list<std::pair<std::string, std::string>> id_type) {
        nlohmann::json rts = nlohmann::json::array();
        for (auto& [id, type] : id_type) rts.push_back({{"id", id}, {"name", type + "-name"}, {"type", type}});
        return nlohmann::json{{"daemon_id", "dev-1"}, {"runtimes", rts}}.dump();
    }

    // Blocks the calling thread until the coroutine has finished on rt, so it belongs in test code
    // and not inside a coroutine running there.
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        return core::block_on(rt, std::move(a));
    }

    // Members are destroyed in reverse order, so the daemon's pointer goes before the runtime and
    // the cloud, and the home goes last.
    test_support::TempHome home;
    FakeCloud cloud;
    core::Runtime rt{2};
    cloud::SharedConfig config;
    shell::SharedAuthSession session;
    std::shared_ptr<cloud::ApiClient> api;
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    DaemonOptions options;
    std::shared_ptr<Daemon> daemon;

    // Guards rows, notices and terminals. A test that changes rows while a daemon is running has
    // to take it.
    std::mutex mu;
    std::vector<DetectedRuntime> rows;
    std::vector<std::pair<Notice, std::string>> notices;
    std::vector<std::string> terminals;
    std::optional<std::string> host = std::string("box");
    std::atomic<int> scans{0};
    std::atomic<bool> hold_scan{false};
};

}  // namespace velmora::daemon::test
