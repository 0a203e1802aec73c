#pragma once
// The application's state and its parts, shared by the desktop's files: windows and their views
// (windows.cpp), page messages and framework operations (page_messages.cpp), the tray and toasts
// (tray_icon.cpp), the exit (exit.cpp) and set-up with the second launch (application.cpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/desktop.hpp"
#include "app/geometry.hpp"
#include "app/page_bridge.hpp"
#include "app/startup.hpp"
#include "core/json.hpp"
#include "desktop/application.hpp"
#include "desktop/exit.hpp"
#include "desktop/listening.hpp"
#include "desktop/outbox.hpp"
#include "desktop/tray_icon.hpp"
#include "desktop/windows.hpp"
#include "desktop/xdg.hpp"

namespace velmora::desktop {

// A set-up or main-window failure ends the process as every fatal start-up error does.
inline constexpr int kFatalStartStatus = 101;

struct Application::Impl : public app::Desktop,
                           public app::StartupPort,
                           public PageSide,
                           public std::enable_shared_from_this<Impl> {
    app::AppContext context;
    core::Runtime& rt;
    app::StartupHooks hooks;
    GtkApplication* gtk = nullptr;
    WebKitWebContext* web_context = nullptr;
    std::optional<app::Services> services;
    std::unique_ptr<app::PageBridge> bridge;
    Tray tray;
    ExitSequence exit;
    using Stage = ExitSequence::Stage;
    Windows windows;
    std::shared_ptr<workbench::FolderPicker> picker;
    // The context's table, with the settings' server and dashboard origins once set-up has read them.
    app::PermissionTable permissions;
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

    Impl(app::AppContext c, core::Runtime& r, app::StartupHooks h)
        : context(std::move(c)),
          rt(r),
          hooks(std::move(h)),
          tray([this] { return weak_from_this(); }, [this](const std::string& id) { on_tray_item(id); }),
          exit([this] { return weak_from_this(); }, rt, services,
               {.desktop = [this] { return shared_from_this(); },
                .save_geometry = [this] { windows.flush_geometry(); },
                .end_loop = [this] { g_application_quit(G_APPLICATION(gtk)); }}),
          windows([this] { return weak_from_this(); }, *this, context.main_window.page,
                  {.tray_host = [this] { return tray.host(); }, .quit = [this] { exit.quit(); }}),
          permissions(context.permissions) {}

    // ---- app::Desktop ----

    core::Result<void> emit_all(std::string_view event, std::string_view payload_json) override;

    core::Result<void> emit_all_held_for(std::string_view window, std::string_view event,
                                         std::string_view payload_json) override;

    boost::asio::awaitable<std::optional<std::string>> window_address(std::string window) override;

    core::Result<void> emit_bridge(const shell::BridgeBatch& batch) override;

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

    // The window requests are handed to the main loop and awaited (main_thread.hpp).
    boost::asio::awaitable<core::Result<void>> show_main_with_url(std::optional<std::string> url) override;

    void bring_main_forward() override;

    boost::asio::awaitable<core::Result<void>> open_terminal() override;

    boost::asio::awaitable<core::Result<void>> show_supervisor() override;

    void show_toast(std::string_view title, std::string_view body) override { desktop::show_toast(title, body); }

    void request_exit(int code) override { exit.request(code); }

    // ---- app::StartupPort ----

    std::shared_ptr<app::Desktop> desktop() override { return shared_from_this(); }

    core::Result<void> check_autostart_location() override;

    core::Result<void> build_tray(const app::Services&) override { return tray.build(); }

    void listen_deep_links(const app::Services&) override;

    core::Result<void> show_main() override { return windows.show_main(std::nullopt); }

    std::shared_ptr<workbench::FolderPicker> folder_picker() override { return picker; }

    core::Result<void> set_autostart(bool enabled) override { return desktop::set_autostart(enabled); }

    // ---- The page side of the windows ----

    Window* find(const std::string& label) { return windows.find(label); }

    const app::PermissionTable* page_permissions() const override { return bridge ? &bridge->permissions() : nullptr; }

    void page_changed(const std::string& label) override { listeners.page_changed(label); }

    void hold(const std::string& label, const std::string& event, std::string payload_json) override {
        listeners.hold(label, event, std::move(payload_json));
    }

    void window_closed(const std::string& label) override {
        listeners.closed(label);
        // Its terminals end as a tab's "x" ends them, whatever the page did before it went.
        if (bridge) bridge->window_closed(label);
    }

    // ---- Page bridge ----

    void on_page_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) override;
    // A framework operation of the host object that the table granted the page: the calling window to the
    // front, or the dialog that chooses one folder. Calls `reply` once, on the main thread.
    void on_page_operation(const app::PageCall& call, const std::string& op, const core::json::Value& args,
                           app::Reply reply);
    // The bridge's way to the operations above.
    app::Operations page_operations();

    // ---- Second launch and exit ----

    int on_command_line(GApplicationCommandLine* cmdline);
    void run_set_up();
    void on_tray_item(const std::string& id);
};

}  // namespace velmora::desktop
