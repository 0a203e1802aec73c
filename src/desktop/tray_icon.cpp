// The program's presence outside its windows: the tray icon with its menu, and the toasts.
#include "desktop/tray_icon.hpp"

#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <libnotify/notify.h>
#include <spdlog/spdlog.h>

#include "app/tray.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "desktop/icons.hpp"
#include "desktop/xdg.hpp"

namespace velmora::desktop {

namespace {

constexpr const char* kTrayWatcher = "org.kde.StatusNotifierWatcher";

// Whether a desktop shell shows status icons: without the watcher the indicator falls back to an icon that
// nothing shows.
bool tray_host_present() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        g_clear_error(&err);
        return false;
    }
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kTrayWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &err);
    gboolean present = FALSE;
    if (owned) {
        g_variant_get(owned, "(b)", &present);
        g_variant_unref(owned);
    } else {
        g_clear_error(&err);
    }
    g_object_unref(bus);
    return present;
}

// The toasts' own thread (core/threads says why).
boost::asio::thread_pool::executor_type toast_thread() { return core::threads::toasts(); }

void show_now(const std::string& title, const std::string& body) {
    if (!notify_is_initted()) notify_init("Velmora");
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* err = nullptr;
    const gboolean ok = notify_notification_show(n, &err);
    g_object_unref(n);
    if (ok) return;
    const std::string message = err ? err->message : "notification not shown";
    g_clear_error(&err);
    spdlog::warn("OS notification failed{}", core::kv("error", message));
}

}  // namespace

core::Result<void> Tray::build() {
    // The tray's image is the program's own, installed in the user's icon folder that the indicator is told of.
    if (auto r = install_icons(); !r)
        spdlog::warn("desktop: the program's icons were not installed{}", core::kv("error", r.error().full()));
    const auto theme = icon_theme_dir();
    indicator_ = app_indicator_new_with_path("main-tray", kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             theme ? theme->c_str() : nullptr);
    if (!indicator_) return core::fail("cannot create the tray icon");
    app_indicator_set_title(indicator_, "Velmora");
    menu_ = gtk_menu_new();
    GtkWidget* show_item = nullptr;
    for (const auto& entry : app::kTrayItems) {
        const std::string id(entry.id);
        GtkWidget* item = id.empty() ? gtk_separator_menu_item_new()
                                     : gtk_menu_item_new_with_label(std::string(entry.label).c_str());
        if (!id.empty()) {
            struct Ctx {
                std::weak_ptr<Tray> tray;
                std::string id;
            };
            g_signal_connect_data(
                item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* c = static_cast<Ctx*>(data);
                    if (auto self = c->tray.lock()) self->chosen_(c->id);
                }),
                new Ctx{weak_from_this(), id}, [](gpointer d, GClosure*) { delete static_cast<Ctx*>(d); },
                GConnectFlags(0));
            if (id == "show") show_item = item;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // The icon's secondary click (a middle click on most hosts) brings the main window forward.
    app_indicator_set_secondary_activate_target(indicator_, show_item);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    host_ = tray_host_present();
    if (!host_)
        spdlog::warn("desktop: no tray host on the session bus (no StatusNotifierWatcher); the tray icon is not shown");
    // A host that starts or ends later (a shell extension switched on or off) changes what closing a window does.
    host_watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kTrayWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            if (auto self = static_cast<std::weak_ptr<Tray>*>(data)->lock()) self->host_ = true;
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            if (auto self = static_cast<std::weak_ptr<Tray>*>(data)->lock()) self->host_ = false;
        },
        new std::weak_ptr<Tray>(weak_from_this()), [](gpointer d) { delete static_cast<std::weak_ptr<Tray>*>(d); });
    return {};
}

void Tray::remove() {
    if (host_watch_) g_bus_unwatch_name(std::exchange(host_watch_, 0));
    if (indicator_) g_object_unref(std::exchange(indicator_, nullptr));
    menu_ = nullptr;
}

void show_toast(std::string_view title, std::string_view body) {
    boost::asio::post(toast_thread(), [title = std::string(title), body = std::string(body)] { show_now(title, body); });
}

}  // namespace velmora::desktop
