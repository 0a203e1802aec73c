#pragma once
// The application and the parts it owns: the windows and their views (Windows, windows.cpp), the side of their
// pages (PageHost, page_messages.cpp and page_events.cpp), the tray and the toasts (Tray, tray_icon.cpp) and the
// exit (ExitSequence, exit.cpp). Set-up, the second launch and the desktop's two interfaces are its own
// (application.cpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/desktop.hpp"
#include "app/startup.hpp"
#include "desktop/application.hpp"
#include "desktop/exit.hpp"
#include "desktop/page_host.hpp"
#include "desktop/tray_icon.hpp"
#include "desktop/windows.hpp"
#include "desktop/xdg.hpp"

namespace velmora::desktop {

// A set-up or main-window failure ends the process as every fatal start-up error does.
inline constexpr int kFatalStartStatus = 101;

struct Application::Impl : public app::Desktop, public app::StartupPort, public std::enable_shared_from_this<Impl> {
    using Stage = ExitSequence::Stage;

    app::AppContext context;
    core::Runtime& rt;
    app::StartupHooks hooks;
    GtkApplication* gtk = nullptr;
    WebKitWebContext* web_context = nullptr;
    std::optional<app::Services> services;
    // The parts: each reaches the others only through what it is given here.
    Tray tray;
    ExitSequence exit;
    Windows windows;
    PageHost pages;
    std::shared_ptr<workbench::FolderPicker> picker;
    // The context's table, with the settings' server and dashboard origins once set-up has read them.
    app::PermissionTable permissions;

    Impl(app::AppContext c, core::Runtime& r, app::StartupHooks h)
        : context(std::move(c)),
          rt(r),
          hooks(std::move(h)),
          tray([this] { return weak_from_this(); }, [this](const std::string& id) { on_tray_item(id); }),
          exit([this] { return weak_from_this(); }, rt, services,
               {.desktop = [this] { return shared_from_this(); },
                .save_geometry = [this] { windows.flush_geometry(); },
                .end_loop = [this] { g_application_quit(G_APPLICATION(gtk)); }}),
          windows([this] { return weak_from_this(); }, pages, context.main_window.page,
                  {.tray_host = [this] { return tray.host(); }, .quit = [this] { exit.quit(); }}),
          pages([this] { return weak_from_this(); }, windows, rt, context),
          permissions(context.permissions) {}

    // ---- app::Desktop ----

    core::Result<void> emit_all(std::string_view event, std::string_view payload_json) override {
        return pages.emit_all(event, payload_json);
    }

    core::Result<void> emit_all_held_for(std::string_view window, std::string_view event,
                                         std::string_view payload_json) override {
        return pages.emit_all_held_for(window, event, payload_json);
    }

    boost::asio::awaitable<std::optional<std::string>> window_address(std::string window) override;

    core::Result<void> emit_bridge(const shell::BridgeBatch& batch) override { return pages.emit_bridge(batch); }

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

    // ---- Second launch and exit ----

    int on_command_line(GApplicationCommandLine* cmdline);
    void run_set_up();
    void on_tray_item(const std::string& id);
};

}  // namespace velmora::desktop
