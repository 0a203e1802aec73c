/*
 * Stands in for the desktop in tests: window, terminal, toast and exit requests become text lines
 * that a test reads back with calls(). These all pass through record(), which also decides whether
 * a request fails. Event payloads take another path, into the public events recorder, so prefixes
 * given to fail_on() do not touch them. One mutex guards the call list and the failing prefixes.
 */
#pragma once
// A desktop without a display: records events, window requests and toasts; each request can be made to fail.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop.hpp"
#include "support/recording_app.hpp"

namespace velmora::app::testing {

class FakeDesktop : public Desktop {
public:
    core::Result<void> emit_all(std::string_view event, std::string_view payload_json) override {
        return events.emit_all(event, payload_json);
    }
    boost::asio::awaitable<core::Result<void>> show_main_with_url(std::optional<std::string> url) override {
        co_return record("show_main" + (url ? " " + *url : std::string()));
    }
    // Leaves the same text as show_main_with_url() without a url, so the two look alike in
    // calls(). The result is dropped, as in the other void methods.
    void bring_main_forward() override { (void)record("show_main"); }
    boost::asio::awaitable<core::Result<void>> open_terminal() override { co_return record("open_terminal"); }
    boost::asio::awaitable<core::Result<void>> show_supervisor() override { co_return record("show_supervisor"); }
    void show_toast(std::string_view title, std::string_view body) override {
        (void)record("toast " + std::string(title) + " | " + std::string(body));
    }
    void request_exit(int code) override { (void)record("exit " + std::to_string(code)); }
    core::Result<void> emit_all_held_for(std::string_view window, std::string_view event,
                                         std::string_view payload_json) override {
        (void)record("held for " + std::string(window));
        return events.emit_all(event, payload_json);
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // Requests whose record starts with this text fail with "cannot create window".
    void fail_on(std::string prefix) {
        std::lock_guard lock(mu_);
        failing_.push_back(std::move(prefix));
    }

    test_support::RecordingApp events;

private:
    // The call is stored before the prefixes are checked, so a request that fails still shows up
    // in calls().
    core::Result<void> record(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(call);
        for (const auto& f : failing_) {
            if (call.starts_with(f)) return core::fail("cannot create window");
        }
        return {};
    }

    mutable std::mutex mu_;
    std::vector<std::string> calls_;
    std::vector<std::string> failing_;
};

}  // namespace velmora::app::testing
