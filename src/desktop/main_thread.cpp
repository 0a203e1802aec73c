#include "desktop/main_thread.hpp"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora::desktop {

namespace {

std::thread::id g_main_thread;

// Guards the answers of call_main and whether the main loop still serves them.
std::mutex g_main_mutex;
std::condition_variable g_main_changed;
bool g_main_closed = false;

}  // namespace

void open_main_thread() {
    g_main_thread = std::this_thread::get_id();
    std::lock_guard lock(g_main_mutex);
    g_main_closed = false;
}

void close_main_thread() {
    {
        std::lock_guard lock(g_main_mutex);
        g_main_closed = true;
    }
    g_main_changed.notify_all();
}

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

core::Result<void> call_main(std::function<core::Result<void>()> fn) {
    if (on_main_thread()) return fn();
    auto answer = std::make_shared<std::optional<core::Result<void>>>();
    {
        std::lock_guard lock(g_main_mutex);
        if (g_main_closed) return core::fail("the program is ending");
    }
    post_main([answer, fn = std::move(fn)] {
        auto r = fn();
        {
            std::lock_guard lock(g_main_mutex);
            *answer = std::move(r);
        }
        g_main_changed.notify_all();
    });
    // Woken by the answer, or by the main loop's end, which will not serve the request any more.
    std::unique_lock lock(g_main_mutex);
    g_main_changed.wait(lock, [&] { return answer->has_value() || g_main_closed; });
    if (!answer->has_value()) return core::fail("the program is ending");
    return std::move(**answer);
}

}  // namespace velmora::desktop
