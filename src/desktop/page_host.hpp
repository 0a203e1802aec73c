#pragma once
// The side of the windows' pages: their messages to the page bridge and the framework operations it grants
// (page_messages.cpp), what each page listens to, and the program's events on their way into the pages
// (page_events.cpp).
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "app/page_bridge.hpp"
#include "core/async_runtime.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "desktop/listening.hpp"
#include "desktop/outbox.hpp"
#include "desktop/owned.hpp"
#include "desktop/windows.hpp"
#include "shell/bridge.hpp"

namespace velmora::desktop {

class PageHost : public Owned<PageHost>, public PageSide {
public:
    PageHost(Owner owner, Windows& windows, core::Runtime& rt, const app::AppContext& context)
        : Owned(std::move(owner)), windows(windows), rt(rt), context(context) {}

    // ---- The program's events, from any thread ----

    core::Result<void> emit_all(std::string_view event, std::string_view payload_json);
    core::Result<void> emit_all_held_for(std::string_view window, std::string_view event,
                                         std::string_view payload_json);
    core::Result<void> emit_bridge(const shell::BridgeBatch& batch);

    // ---- The page bridge ----

    // The bridge the pages' messages go to from now on.
    void set_bridge(std::unique_ptr<app::PageBridge> next) { bridge = std::move(next); }
    void drop_bridge() { bridge.reset(); }
    // The bridge's way to the framework operations.
    app::Operations page_operations();

    // ---- PageSide ----

    void on_page_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) override;
    const app::PermissionTable* page_permissions() const override;
    void page_changed(const std::string& label) override;
    void hold(const std::string& label, const std::string& event, std::string payload_json) override;
    void window_closed(const std::string& label) override;

private:
    Window* find(const std::string& label) { return windows.find(label); }

    // The queue is sent now on the main thread; from another thread a turn of the main loop is asked for when
    // `turn` says none is.
    void hand_over(bool turn);
    // Each window gets, in one script, what of the queue its page listens to. Main thread.
    void send_queued();
    // Delivered in the relay's world: no function the page's own scripts can reach delivers an event. Main thread.
    void deliver(Window& w, const std::string& event, const std::string& payload_json);
    // The window's next chunk to its page, unless the view is still running enough of them.
    void flush(Window& w);
    // Counts what waits for the views, and lets a waiting emitter go on when there is room.
    void count_waiting();
    // An emitter on a thread of its own (a terminal's reader) waits while the pages are far behind.
    void wait_for_room();

    // A framework operation of the host object that the table granted the page: the calling window to the
    // front, or the dialog that chooses one folder. Calls `reply` once, on the main thread.
    void on_page_operation(const app::PageCall& call, const std::string& op, const core::json::Value& args,
                           app::Reply reply);

    Windows& windows;
    core::Runtime& rt;
    const app::AppContext& context;
    std::unique_ptr<app::PageBridge> bridge;
    // What each window's page listens to, what came for it before it did, and what is on its way to it.
    Listening listeners;
    // The events emitted from any thread, until a turn of the main loop sends them (page_events.cpp).
    Outbox outbox;
    DropCount outbox_dropped;
    // What waits for the views, in bytes, as the main loop last counted; a thread of its own that emits waits on
    // `room` while the queue and this are past a bound.
    std::atomic<std::size_t> waiting{0};
    std::mutex room_mu;
    std::condition_variable room;
};

}  // namespace velmora::desktop
