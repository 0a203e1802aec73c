// The windows and their views: creation on the embedded pages, placement, the geometry saved, and where a window
// may go.
#include "desktop/windows.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/assets.hpp"
#include "app/deep_link.hpp"
#include "app/navigation.hpp"
#include "app/window_commands.hpp"
#include "core/log.hpp"
#include "desktop/bridge_script.hpp"
#include "desktop/icons.hpp"

namespace velmora::desktop {

namespace {

// The windows' icon, decoded once from the PNG the program carries.
GdkPixbuf* window_icon() {
    // A PNG that does not decode leaves null for good; create_window then sets no icon and the
    // window still opens.
    static GdkPixbuf* icon = [] {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        GdkPixbuf* pixbuf = nullptr;
        if (loader && gdk_pixbuf_loader_write(loader, kWindowIconPng, sizeof kWindowIconPng, nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            // The loader owns the pixbuf it returns, so a reference is taken before the loader is
            // released below. It is not given back: the icon serves later windows too.
            pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
            if (pixbuf) g_object_ref(pixbuf);
        }
        if (loader) g_object_unref(loader);
        return pixbuf;
    }();
    return icon;
}

}  // namespace

void Windows::attach(GtkApplication* gtk, WebKitWebContext* web_context) {
    gtk_ = gtk;
    web_context_ = web_context;
}

void Windows::save_geometry_on(boost::asio::any_io_executor ex) { saver_ = app::GeometrySaver::create(std::move(ex)); }

void Windows::flush_geometry() {
    if (saver_) saver_->flush();
}

void Windows::destroy_all() {
    // A window's destroy handler erases it from the table: destroy from a copy.
    auto windows = std::move(windows_);
    // A moved-from map has no promised content, hence the clear. With the table empty, find gives
    // null to the handlers that fire during the destruction, so they leave the dying window alone.
    windows_.clear();
    for (auto& [label, w] : windows) gtk_widget_destroy(w.widget);
}

// Null for a label with no window. The map's nodes stay put, so the pointer holds while other
// windows come and go, but not past the erase of its own entry.
Window* Windows::find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

std::optional<app::WorkArea> Windows::work_area_of(GtkWidget* widget) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    if (widget && gtk_widget_get_realized(widget)) {
        monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(widget));
    }
    if (!monitor) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_workarea(monitor, &r);
    // GDK reports the work area in application pixels, while WorkArea carries device pixels with
    // the scale beside them: 1920 by 1080 at scale 2 becomes 3840 by 2160.
    const int s = std::max(gdk_monitor_get_scale_factor(monitor), 1);
    return app::WorkArea{r.x * s, r.y * s, r.width * s, r.height * s, double(s)};
}

// The monitor of the first window, else the second's, else the one under the pointer, else the primary.
std::optional<app::WorkArea> Windows::monitor_for(const std::string& first, const std::string& second) {
    // A window not yet created or realized is passed over. A supervisor window opened for the
    // first time thus takes the main window's monitor if that one is open.
    for (const auto& label : {first, second}) {
        if (auto* w = find(label)) {
            if (auto area = work_area_of(w->widget)) return area;
        }
    }
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
    }
    // GDK can have no primary monitor, on Wayland for one; the first in its list then serves. With
    // no monitor at all, preferred hands preferred_bounds an empty area.
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_workarea(monitor, &r);
    const int s = std::max(gdk_monitor_get_scale_factor(monitor), 1);
    return app::WorkArea{r.x * s, r.y * s, r.width * s, r.height * s, double(s)};
}

app::Bounds Windows::preferred(const std::string& first, const std::string& second) {
    return app::preferred_bounds(monitor_for(first, second), app::load_window_state());
}

// Used for new and existing windows alike, so showing a window again also puts it back to the
// bounds from preferred. Size and place are set before it is shown; deiconify undoes what
// on_close_request may have done.
void Windows::activate(Window& w, const app::Bounds& b) {
    GtkWindow* win = GTK_WINDOW(w.widget);
    gtk_window_resize(win, b.width, b.height);
    // Only the place is divided, as GTK moves in application pixels: x = 300 at scale 2 goes to
    // 150. The width and height go to gtk_window_resize as they are.
    int scale = std::max(gtk_widget_get_scale_factor(w.widget), 1);
    gtk_window_move(win, b.x / scale, b.y / scale);
    gtk_widget_show_all(w.widget);
    gtk_window_deiconify(win);
    gtk_window_present(win);
}

// requested_url is set before the load starts, because on_decide_policy compares the navigation
// with it and on_load_failed recognises the program's own load by it.
void Windows::navigate(Window& w, const std::string& url) {
    w.requested_url = url;
    webkit_web_view_load_uri(w.view, url.c_str());
}

// parse_uri accepts only an address with a scheme, so a full URL passes unchanged and a bare name
// such as index.html becomes the address of an embedded asset.
std::string Windows::page_address(const std::string& page) {
    return boost::urls::parse_uri(page) ? page : app::asset_url(page);
}

core::Result<void> Windows::show_main(const std::optional<std::string>& url) {
    auto bounds = preferred("main", "supervisor");
    Window* w = find("main");
    if (!w) {
        // With neither a window nor an address there is nothing to open, and the call still
        // succeeds. With a window, a null url only brings it forward.
        if (!url) return {};
        auto spec = app::main_window_spec();
        // The minimum never exceeds the chosen size: bounds 1100 wide give a minimum of 1100
        // instead of 1280, as a larger one would push the window past its bounds.
        VTRY(w, create_window(spec, *url, bounds.width, bounds.height, std::min(bounds.width, 1280),
                              std::min(bounds.height, 720)));
        activate(*w, bounds);
        return {};
    }
    // Shown first, so that a load begins as it does from the shown start page: one begun while the window was
    // hidden (the supervisor hides it) that then failed has been seen to leave the start page undrawn.
    activate(*w, bounds);
    if (url) {
        const char* current = webkit_web_view_get_uri(w->view);
        if (!current || *url != current) navigate(*w, *url);
    }
    return {};
}

core::Result<void> Windows::open_terminal() {
    // An open terminal is only brought forward, with no reload and no new placement, so what runs
    // in it is left alone.
    if (Window* w = find("terminal")) {
        gtk_widget_show_all(w->widget);
        gtk_window_deiconify(GTK_WINDOW(w->widget));
        gtk_window_present(GTK_WINDOW(w->widget));
        return {};
    }
    auto spec = app::terminal_window_spec();
    VTRY(Window * w, create_window(spec, page_address(spec.page), spec.width, spec.height, spec.min_width,
                                   spec.min_height));
    gtk_widget_show_all(w->widget);
    gtk_window_present(GTK_WINDOW(w->widget));
    return {};
}

core::Result<void> Windows::show_supervisor() {
    auto bounds = preferred("supervisor", "main");
    Window* w = find("supervisor");
    if (!w) {
        auto spec = app::supervisor_window_spec();
        VTRY(w, create_window(spec, page_address(spec.page), bounds.width, bounds.height,
                              std::min(bounds.width, 1280), std::min(bounds.height, 720)));
    }
    // Hidden only once the supervisor window exists, so a failed creation returns above with the
    // main window still in view.
    if (Window* main = find("main")) gtk_widget_hide(main->widget);
    activate(*w, bounds);
    return {};
}

// Reached from the delete-event handler, which keeps GTK from destroying the window. The host is
// asked for at each close, since it can come and go between two.
void Windows::on_close_request(Window& w) {
    // The process lives on in the tray.
    if (closing_.tray_host()) {
        gtk_widget_hide(w.widget);
        return;
    }
    GdkWindow* gdk = gtk_widget_get_window(w.widget);
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) {
        spdlog::info("desktop: an iconified window was closed without a tray host; quitting{}", core::kv("window", w.label));
        closing_.quit();
        return;
    }
    // Hidden, nothing would lead back to the program: the window stays in the task list.
    if (!told_no_tray_) {
        told_no_tray_ = true;
        spdlog::warn("desktop: no tray host, so a closed window is iconified instead of hidden; closing it again while "
                     "iconified quits{}",
                     core::kv("window", w.label));
    }
    gtk_window_iconify(GTK_WINDOW(w.widget));
}

// The grant is worked out from the committed address, not from requested_url, so a page that a
// redirect led to is judged by where it came from. Without a table there is no grant. Both fields
// are set before page_changed, so a lookup from there finds the new document's values.
void Windows::committed(Window& w) {
    const char* uri = webkit_web_view_get_uri(w.view);
    w.committed_url = uri ? uri : "";
    const app::PermissionTable* permissions = pages_.page_permissions();
    w.events_granted = permissions && permissions->commands_allowed(w.label, app::page_origin(w.committed_url));
    pages_.page_changed(w.label);
}

void Windows::snapshot(Window& w) {
    if (w.label != "main" && w.label != "supervisor") return;
    GdkWindow* gdk = gtk_widget_get_window(w.widget);
    if (!gdk) return;
    auto state = gdk_window_get_state(gdk);
    // The size of a maximized, fullscreen or iconified window is not the one to restore, so the
    // last normal geometry stays saved.
    if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) return;
    const int scale = gtk_widget_get_scale_factor(w.widget);
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(w.widget), &width, &height);
    gtk_window_get_position(GTK_WINDOW(w.widget), &x, &y);
    auto s = app::snapshot_state(int64_t(width) * scale, int64_t(height) * scale, double(scale),
                                 std::pair<int32_t, int32_t>{x * scale, y * scale});
    if (s && saver_) saver_->snapshot(*s);
}

// Builds the window without showing it; the caller does that. The label must not be open yet,
// which the methods above check with find: emplace keeps an existing entry and would return the
// old window. On failure nothing has been added to the table.
core::Result<Window*> Windows::create_window(const app::WindowSpec& spec, const std::string& url, int width,
                                                       int height, int min_width, int min_height) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, kBridgeWorld)) {
        g_object_unref(ucm);
        return core::fail(fmt::format("cannot create window {}: the page bridge could not be registered", spec.label));
    }
    // Two scripts for two script worlds: the relay runs in kBridgeWorld, where the message handler
    // is registered, and the other among the page's own scripts. Both run before the document's
    // scripts, in the top frame only, and at any address, as the null lists leave none out.
    WebKitUserScript* relay = webkit_user_script_new_for_world(kRelayScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                               kBridgeWorld, nullptr, nullptr);
    WebKitUserScript* api = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, relay);
    webkit_user_content_manager_add_script(ucm, api);
    webkit_user_script_unref(relay);
    webkit_user_script_unref(api);

    // The program's windows share one web process: a view related to a live one joins its process (and so its
    // context). Each keeps its own content manager, so its bridge, its script world and its origin checks stay
    // its own.
    WebKitWebView* related = nullptr;
    for (auto& [label, other] : windows_) {
        if (other.view) {
            related = other.view;
            break;
        }
    }
    auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                        "user-content-manager", ucm, nullptr))
                         : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                        "user-content-manager", ucm, nullptr));
    // The view took its own reference at construction, so ucm stays valid for the signal connected
    // below.
    g_object_unref(ucm);
    // The pages are forms, lists and a terminal: they draw as well without GPU compositing, which would put a GL
    // stack (without a GPU, Mesa's software one with its compiler) into the web process and the program, some
    // 80 MB. WebGL goes with it: a WebGL context in a view that does not composite ended the web process here, and
    // the terminal's emulator keeps its own renderer when WebGL is missing.
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);

    GtkWidget* widget = gtk_application_window_new(gtk_);
    gtk_window_set_title(GTK_WINDOW(widget), spec.title.c_str());
    if (GdkPixbuf* icon = window_icon()) gtk_window_set_icon(GTK_WINDOW(widget), icon);
    gtk_window_set_default_size(GTK_WINDOW(widget), width, height);
    GdkGeometry hints{};
    hints.min_width = min_width;
    hints.min_height = min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));

    // url goes in as requested_url, so on_decide_policy already knows the first navigation as the
    // program's own.
    auto [it, inserted] = windows_.emplace(spec.label, Window{spec.label, widget, view, url});
    Window* w = &it->second;

    // Handlers carry a label and a weak pointer, not a Window*, because they can be called after
    // the entry is erased or the Windows object has ended; each call looks the window up anew.
    // Each connection gets a Ctx of its own, as free_ctx deletes it when that connection goes.
    struct Ctx {
        std::weak_ptr<Windows> windows;
        std::string label;
    };
    auto ctx = [&] { return new Ctx{weak_from_this(), spec.label}; };
    auto free_ctx = [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); };

    // The detail after the colons has to be the name registered as kHandlerName, or the page's
    // messages reach no handler. TRUE says the reply is taken care of, so the branch for an ended
    // program answers too; otherwise the page would wait on its promise.
    g_signal_connect_data(
        ucm, "script-message-with-reply-received::velmora",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
            auto* c = static_cast<Ctx*>(data);
            if (auto self = c->windows.lock()) self->pages_.on_page_message(c->label, value, reply);
            else webkit_script_message_reply_return_error_message(reply, "application ended");
            return TRUE;
        }),
        ctx(), free_ctx, GConnectFlags(0));
    g_signal_connect_data(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer data) -> gboolean {
            auto* c = static_cast<Ctx*>(data);
            auto self = c->windows.lock();
            if (!self) return FALSE;
            Window* w = self->find(c->label);
            return w ? self->on_decide_policy(*w, d, t) : FALSE;
        }),
        ctx(), free_ctx, GConnectFlags(0));
    g_signal_connect_data(
        widget, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            auto* c = static_cast<Ctx*>(data);
            if (auto self = c->windows.lock()) {
                if (Window* w = self->find(c->label)) self->snapshot(*w);
            }
            // FALSE lets GTK go on with the event, which it needs to lay the window out at its new
            // size.
            return FALSE;
        }),
        ctx(), free_ctx, GConnectFlags(0));
    // These two outlive their closing: TRUE stops GTK's default, which would destroy the window.
    // Any other label has no delete-event handler here, so GTK destroys it and the destroy handler
    // clears its entry.
    if (spec.label == "main" || spec.label == "supervisor") {
        g_signal_connect_data(
            widget, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                auto* c = static_cast<Ctx*>(data);
                auto self = c->windows.lock();
                Window* w = self ? self->find(c->label) : nullptr;
                if (w) self->on_close_request(*w);
                else gtk_widget_hide(widget);
                return TRUE;
            }),
            ctx(), free_ctx, GConnectFlags(0));
    } else {
        g_signal_connect_data(
            widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                auto* c = static_cast<Ctx*>(data);
                if (auto self = c->windows.lock()) {
                    // Erased first, so that find already gives null inside window_closed. The
                    // label passed on is the Ctx's copy; the entry's own went with the erase.
                    self->windows_.erase(c->label);
                    self->pages_.window_closed(c->label);
                }
            }),
            ctx(), free_ctx, GConnectFlags(0));
    }
    // A new page listens to nothing until it says so.
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            auto* c = static_cast<Ctx*>(data);
            auto self = c->windows.lock();
            Window* w = self && event == WEBKIT_LOAD_COMMITTED ? self->find(c->label) : nullptr;
            if (w) self->committed(*w);
        }),
        ctx(), free_ctx, GConnectFlags(0));
    g_signal_connect_data(
        view, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) -> gboolean {
            auto* c = static_cast<Ctx*>(data);
            auto self = c->windows.lock();
            Window* w = self ? self->find(c->label) : nullptr;
            return w ? self->on_load_failed(*w, uri ? uri : "", error) : FALSE;
        }),
        ctx(), free_ctx, GConnectFlags(0));
    // Last, once the handlers are connected and the entry is in the table, so that no decision or
    // failure of this first load goes unseen.
    webkit_web_view_load_uri(view, url.c_str());
    return w;
}

// A failed dashboard load sends the main window back to the start page with an event that carries
// the address and the reason. Local addresses are left out, so a local start page that fails
// itself is not loaded again without end. TRUE keeps WebKit from showing its own error page.
gboolean Windows::on_load_failed(Window& w, const std::string& uri, GError* error) {
    // Only the dashboard the program itself sent the main window to; a load that another replaced is no failure.
    if (w.label != "main" || !app::same_address(uri, w.requested_url) || app::page_origin(uri).local) return FALSE;
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
    const std::string reason = error && error->message ? error->message : "the page could not be loaded";
    spdlog::warn("desktop: the dashboard could not be loaded{}{}", core::kv("url", uri), core::kv("error", reason));
    // The start page comes back and says which address failed and why, once it listens.
    navigate(w, page_address(start_page_));
    pages_.page_changed(w.label);
    auto failed = app::dashboard_failed_envelope(uri, reason);
    pages_.hold(w.label, std::string(shell::kBridgeEvent), core::json::compact(failed.to_json()));
    return TRUE;
}

// Asked when a navigation starts and again when its response arrives. TRUE means the decision has
// been used or ignored here, FALSE leaves it to WebKit.
gboolean Windows::on_decide_policy(Window& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // A server's redirect asks for no navigation decision: the page it leads to is held back here, before
        // the window shows it or runs its scripts. The window's address is already the redirect's then, so the
        // check goes by the target and what the program asked for alone.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const std::string target = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        app::NavigationRequest arrived{.target = target, .current = "", .requested = w.requested_url};
        // At this stage only Load passes. OpenOutside is treated like Drop, since no address is
        // handed to another program from a response.
        if (app::decide_navigation(arrived, *pages_.page_permissions()) == app::Navigation::Load) return FALSE;
        spdlog::warn("desktop: navigation dropped{}{}", core::kv("window", w.label),
                     core::kv("url", app::deep_link::mask_query(target)));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string target = webkit_uri_request_get_uri(request);
    const char* current = webkit_web_view_get_uri(w.view);
    app::NavigationRequest asked{.target = target,
                                 .current = current ? current : "",
                                 .requested = w.requested_url,
                                 .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                                 .user_gesture = bool(webkit_navigation_action_is_user_gesture(action))};
    // Load is the one answer that returns from the switch; the other two break to the ignore below
    // it, so the window stays on its document and a link handed to the desktop does not load here
    // as well.
    switch (app::decide_navigation(asked, *pages_.page_permissions())) {
    case app::Navigation::Load:
        webkit_policy_decision_use(decision);
        return TRUE;
    case app::Navigation::OpenOutside: {
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &err)) {
            spdlog::warn("desktop: could not open link externally{}", core::kv("error", err ? err->message : ""));
            if (err) g_error_free(err);
        }
        break;
    }
    case app::Navigation::Drop:
        spdlog::warn("desktop: navigation dropped{}{}", core::kv("window", w.label),
                     core::kv("url", app::deep_link::mask_query(target)));
        break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace velmora::desktop
