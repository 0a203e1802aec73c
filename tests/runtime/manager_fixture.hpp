#pragma once

// A runtime manager on a private home with real /bin/sh sessions, and waits that only guard against hangs.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "automation/session_log.hpp"
#include "runtime/fake_clock.hpp"
#include "runtime/manager.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace velmora::runtime {

class ManagerTest : public ::testing::Test {
protected:
    test_support::TempHome home;
    std::filesystem::path base = home.path() / ".velmora";
    core::Runtime rt{2};

    std::shared_ptr<RuntimeManager> make(RuntimeServices s = {}) {
        return core::block_on(rt, RuntimeManager::create(rt.executor(), base, std::move(s)));
    }

    template <class A>
    auto run(A&& awaitable) {
        return core::block_on(rt, std::forward<A>(awaitable));
    }

    static CreateSessionArgs shell(std::string prompt, std::string ws) {
        CreateSessionArgs a;
        a.runtime_kind = "shell";
        a.workspace_path = std::move(ws);
        a.prompt = std::move(prompt);
        return a;
    }

    std::string ws() const { return (home.path() / "ws").string(); }

    std::vector<model::SessionEvent> logged(const std::string& id) {
        return run(automation::session_log::read_events(base, id)).value_or(std::vector<model::SessionEvent>{});
    }

    // Polls until `done` holds; false (with a test failure) after a generous hang guard.
    static bool eventually(const std::function<bool()>& done, std::chrono::seconds guard = std::chrono::seconds(20)) {
        if (test_support::eventually(done, guard)) return true;
        ADD_FAILURE() << "condition not reached";
        return false;
    }

    // Waits until the session has left the live table and its terminal event is logged.
    std::vector<model::SessionEvent> finished_events(RuntimeManager& m, const std::string& id,
                                                     std::chrono::seconds guard = std::chrono::seconds(20)) {
        std::vector<model::SessionEvent> evs;
        eventually([&] {
            evs = logged(id);
            bool ended = false;
            for (auto& e : evs)
                if (e.is_terminal()) ended = true;
            return ended && !m.live_handle(id);
        }, guard);
        return evs;
    }

    // The first logged event of the type, waiting for it.
    template <class T>
    T first_logged(const std::string& id) {
        std::optional<T> found;
        eventually([&] {
            for (auto& e : logged(id))
                if (auto* x = std::get_if<T>(&e.kinds())) {
                    found = *x;
                    return true;
                }
            return false;
        });
        return found.value_or(T{});
    }
};

inline std::vector<std::string> lines_of(const std::vector<model::SessionEvent>& evs, std::string_view type) {
    std::vector<std::string> out;
    for (auto& e : evs) {
        if (e.type_name() != type) continue;
        if (auto* o = std::get_if<model::Stdout>(&e.kinds())) out.push_back(o->line);
        if (auto* o = std::get_if<model::Stderr>(&e.kinds())) out.push_back(o->line);
    }
    return out;
}

}  // namespace velmora::runtime
