#include "desktop/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace velmora::desktop {

namespace {

std::thread::id g_main_thread;

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void post_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    // A queued source, never an invoke: an invoke from a thread that finds the main context unowned (between
    // two iterations of the main loop) would run `fn`, and GTK with it, on that thread.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

std::atomic<bool> g_main_closed{false};

}  // namespace

void open_main_thread() {
    g_main_thread = std::this_thread::get_id();
    g_main_closed = false;
}

void close_main_thread() { g_main_closed = true; }

core::Result<void> call_main(std::function<core::Result<void>()> fn) {
    if (on_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<core::Result<void>>>();
    auto future = promise->get_future();
    post_main([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (g_main_closed) return core::fail("the program is ending");
    }
    return future.get();
}

}  // namespace velmora::desktop
