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
#include "desktop/xdg.hpp"

namespace velmora::desktop {

// The script world of the bridge's relay, and the message handler's name there.
inline constexpr const char* kBridgeWorld = "velmora-bridge";
inline constexpr const char* kHandlerName = "velmora";
// A set-up or main-window failure ends the process as every fatal start-up error does.
inline constexpr int kFatalStartStatus = 101;

struct Window {
    std::string label;
    GtkWidget* widget = nullptr;
    WebKitWebView* view = nullptr;
    // An address the program itself asked the view to load: its navigation is allowed whatever its origin.
    std::string requested_url;
    // The address of the document the view last committed; the view's own address runs ahead of it while a
    // load is under way, when the old document still runs.
    std::string committed_url;
    // That document may call the commands, and so hears the program's events.
    bool events_granted = false;
};

struct Application::Impl : public app::Desktop, public app::StartupPort, public std::enable_shared_from_this<Impl> {
    app::AppContext context;
    core::Runtime& rt;
    app::StartupHooks hooks;
    GtkApplication* gtk = nullptr;
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, Window> windows;
    std::optional<app::Services> services;
    std::unique_ptr<app::PageBridge> bridge;
    std::shared_ptr<app::GeometrySaver> saver;
    Tray tray;
    bool told_no_tray = false;
    ExitSequence exit;
    using Stage = ExitSequence::Stage;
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
                .save_geometry =
                    [this] {
                        if (saver) saver->flush();
                    },
                .end_loop = [this] { g_application_quit(G_APPLICATION(gtk)); }}),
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

    core::Result<void> show_main() override { return show_main_on_main(std::nullopt); }

    std::shared_ptr<workbench::FolderPicker> folder_picker() override { return picker; }

    core::Result<void> set_autostart(bool enabled) override { return desktop::set_autostart(enabled); }

    // ---- Windows ----

    Window* find(const std::string& label);

    std::optional<app::WorkArea> work_area_of(GtkWidget* widget);

    // The monitor of the first window, else the second's, else the one under the pointer, else the primary.
    std::optional<app::WorkArea> monitor_for(const std::string& first, const std::string& second);

    app::Bounds preferred(const std::string& first, const std::string& second);

    void activate(Window& w, const app::Bounds& b);

    void navigate(Window& w, const std::string& url);

    static std::string page_address(const std::string& page);

    core::Result<Window*> create_window(const app::WindowSpec& spec, const std::string& url, int width, int height,
                                        int min_width, int min_height);

    core::Result<void> show_main_on_main(const std::optional<std::string>& url);

    core::Result<void> open_terminal_on_main();

    core::Result<void> show_supervisor_on_main();

    // ---- Window events ----

    void snapshot(Window& w);
    // The window manager closes the main or the supervisor window. With a tray host it is hidden (the tray leads
    // back); without one it is iconified, and closed again while iconified the program quits.
    void on_close_request(Window& w);
    // A new document in the view: it listens to nothing yet, and hears events only if it may call commands.
    void committed(Window& w);

    // ---- Page bridge ----

    void on_page_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);
    // A framework operation of the host object that the table granted the page: the calling window to the
    // front, or the dialog that chooses one folder. Calls `reply` once, on the main thread.
    void on_page_operation(const app::PageCall& call, const std::string& op, const core::json::Value& args,
                           app::Reply reply);
    // The bridge's way to the operations above.
    app::Operations page_operations();
    gboolean on_decide_policy(Window& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    gboolean on_load_failed(Window& w, const std::string& uri, GError* error);

    // ---- Second launch and exit ----

    int on_command_line(GApplicationCommandLine* cmdline);
    void run_set_up();
    void on_tray_item(const std::string& id);
};

}  // namespace velmora::desktop
