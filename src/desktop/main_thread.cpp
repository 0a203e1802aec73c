#include "desktop/main_thread.hpp"

#include <glib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "core/async_channel.hpp"

namespace velmora::desktop {

namespace {

// One request of call_main: the work, and the way back to the coroutine that waits for its answer. Dropping
// the way back without an answer closes it, which the coroutine reads as the loop's end.
struct Handoff {
    std::function<core::Result<void>()> fn;
    std::optional<core::Sender<core::Result<void>>> answer;
};

std::thread::id g_main_thread;

// Guards the hand-offs the main loop has not served yet, and whether it still serves them.
std::mutex g_main_mutex;
bool g_main_closed = false;
std::unordered_set<std::shared_ptr<Handoff>> g_pending;

// On the main loop: the hand-off is served unless the loop's end has refused it already.
void serve(const std::shared_ptr<Handoff>& handoff) {
    {
        std::lock_guard lock(g_main_mutex);
        if (!g_pending.erase(handoff)) return;
    }
    auto result = handoff->fn();
    handoff->fn = nullptr;
    // The channel holds one answer and this is its only one: the send never waits.
    (void)handoff->answer->try_send(std::move(result));
    handoff->answer.reset();
}

}  // namespace

void open_main_thread() {
    g_main_thread = std::this_thread::get_id();
    std::lock_guard lock(g_main_mutex);
    g_main_closed = false;
}

void close_main_thread() {
    std::unordered_set<std::shared_ptr<Handoff>> refused;
    {
        std::lock_guard lock(g_main_mutex);
        g_main_closed = true;
        refused.swap(g_pending);
    }
    // Their sources may stay queued in a loop that never runs again: what they hold goes now.
    for (const auto& handoff : refused) {
        handoff->fn = nullptr;
        handoff->answer.reset();
    }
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

boost::asio::awaitable<core::Result<void>> call_main(std::function<core::Result<void>()> fn) {
    if (on_main_thread()) co_return fn();
    auto channel = core::make_channel<core::Result<void>>(1);
    auto receiver = std::move(channel.second);
    auto handoff = std::make_shared<Handoff>();
    handoff->fn = std::move(fn);
    handoff->answer.emplace(std::move(channel.first));
    bool refused = false;
    {
        std::lock_guard lock(g_main_mutex);
        refused = g_main_closed;
        if (!refused) g_pending.insert(handoff);
    }
    if (refused) co_return core::fail("the program is ending");
    post_main([handoff] { serve(handoff); });
    handoff.reset();
    auto answer = co_await receiver.recv();
    if (!answer) co_return core::fail("the program is ending");
    co_return std::move(*answer);
}

}  // namespace velmora::desktop
