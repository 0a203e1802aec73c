/*
 * Both sinks store a call under a mutex before they decide how to answer it, so failed attempts
 * show in the record as well. A test sets the failure counters, lets the code under test make its
 * calls, and then reads the record through accessors that return copies, which makes reading
 * possible while runtime threads are still calling.
 */
#pragma once
// In-process stand-ins for the cloud's two narrow doors: every call recorded, failures scripted.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/sinks.hpp"
#include "core/async.hpp"

namespace velmora::tasks::test {

class FakeTaskSink final : public cloud::TaskHttpSink {
public:
    // Only the members that belong to `op` are filled; the others keep their defaults.
    struct Call {
        std::string op;  // "message", "report", "heartbeat", "bind"
        std::string task_id;
        cloud::TaskMessage message;
        cloud::TaskReport report;
        std::string cli_session_id;
    };

    boost::asio::awaitable<core::Result<void>> send_message(std::string task_id, cloud::TaskMessage m) override {
        Call c{"message", task_id, m, {}, {}};
        co_return record(std::move(c), fail_messages);
    }
    boost::asio::awaitable<core::Result<void>> report(std::string task_id, cloud::TaskReport r) override {
        Call c{"report", task_id, {}, r, {}};
        co_return record(std::move(c), fail_reports);
    }
    boost::asio::awaitable<core::Result<void>> heartbeat(std::string task_id) override {
        Call c{"heartbeat", task_id, {}, {}, {}};
        co_return record(std::move(c), fail_heartbeats);
    }
    boost::asio::awaitable<core::Result<void>> bind_session(std::string task_id, std::string sid) override {
        Call c{"bind", task_id, {}, {}, sid};
        co_return record(std::move(c), fail_binds);
    }

    std::vector<Call> calls() const {
        std::lock_guard g(mu_);
        return calls_;
    }
    std::vector<Call> calls(std::string_view op) const {
        std::vector<Call> out;
        // Goes over the copy made by calls(), which takes the lock itself. Locking here too would
        // deadlock, as the mutex is not recursive.
        for (auto& c : calls())
            if (c.op == op) out.push_back(c);
        return out;
    }

    // How many of the next calls of each kind fail.
    std::atomic<int> fail_messages{0}, fail_reports{0}, fail_heartbeats{0}, fail_binds{0};

private:
    // With a counter of 3, the next three calls are recorded and fail, and the fourth succeeds;
    // the counter then stays at zero.
    core::Result<void> record(Call c, std::atomic<int>& failures) {
        {
            std::lock_guard g(mu_);
            calls_.push_back(std::move(c));
        }
        if (failures.load() > 0) {
            --failures;
            return core::fail("503: unavailable");
        }
        return {};
    }
    mutable std::mutex mu_;
    std::vector<Call> calls_;
};

class FakeMirrorSink final : public cloud::MirrorHttpSink {
public:
    // Every post as it arrives; `accepted` holds the batches answered with success, in the order answered.
    // With `hold_first` the first post is answered only once `release` is cancelled (with a failure when
    // `fail_held`).
    boost::asio::awaitable<core::Result<void>> post_events(cloud::MirrorBatch batch) override {
        // A body that is not JSON throws here, before anything is recorded.
        auto body = nlohmann::json::parse(*batch.body);
        std::vector<nlohmann::json> events = body["events"];
        bool held = false;
        {
            std::lock_guard g(mu_);
            bodies_.push_back(*batch.body);
            posts_.push_back(events);
            // Decided under the same lock as the push, so exactly one post can find itself the
            // first.
            held = hold_first && posts_.size() == 1;
        }
        if (held) {
            // The lock is already released, so posts() and later posts go on while this one waits.
            co_await release.cancelled();
            // Fails without using up `failures`; a held post that passes here is still subject to
            // that counter.
            if (fail_held) co_return core::fail("504: gateway timeout");
        }
        if (failures.load() > 0) {
            --failures;
            co_return core::fail("502: bad gateway");
        }
        std::lock_guard g(mu_);
        accepted_.push_back(std::move(events));
        co_return core::Result<void>{};
    }
    boost::asio::awaitable<bool> signed_in() override { co_return signed_in_now.load(); }
    std::vector<std::vector<nlohmann::json>> posts() const {
        std::lock_guard g(mu_);
        return posts_;
    }
    std::vector<std::vector<nlohmann::json>> accepted() const {
        std::lock_guard g(mu_);
        return accepted_;
    }
    // The text of every post, as the cloud would read it.
    std::vector<std::string> bodies() const {
        std::lock_guard g(mu_);
        return bodies_;
    }
    std::atomic<int> failures{0};
    std::atomic<bool> signed_in_now{true};
    // Plain bools, unlike the atomics above, so set them before the first post.
    bool hold_first = false;
    bool fail_held = false;
    core::CancellationToken release;

private:
    mutable std::mutex mu_;
    std::vector<std::string> bodies_;
    std::vector<std::vector<nlohmann::json>> posts_;
    std::vector<std::vector<nlohmann::json>> accepted_;
};

}  // namespace velmora::tasks::test
