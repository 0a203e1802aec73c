#include "desktop/application.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/assets.hpp"
#include "app/deep_link.hpp"
#include "app/geometry.hpp"
#include "app/navigation.hpp"
#include "app/notifications.hpp"
#include "app/page_bridge.hpp"
#include "app/tray.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "desktop/bridge_script.hpp"
#include "desktop/icons.hpp"
#include "desktop/xdg.hpp"
#include "shell/bridge.hpp"
#include "shell/config.hpp"
#include "workbench/layout.hpp"

namespace velmora::desktop {

namespace {

constexpr const char* kBridgeWorld = "velmora-bridge";
constexpr const char* kHandlerName = "velmora";
// A set-up or main-window failure ends the process as every fatal start-up error does.
constexpr int kFatalStartStatus = 101;

std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Runs `fn` on the main loop; from another thread it is posted and not waited for.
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

// Set once the main loop will run no more: whatever a runtime thread still asks of it is refused at once, so
// that no worker waits for ever and the runtime can join its threads.
std::atomic<bool> g_main_closed{false};

// Runs `fn` on the main loop and waits for its result. The main thread never blocks on a caller (the exit
// does not wait on the runtime from the main loop); a request that the ending loop will not serve fails.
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

// The exit's bounds, counted from the request. Past the first the main loop ends without waiting longer for
// the sessions; past the second the process ends at once, whatever a thread is stuck in.
constexpr auto kExitWait = std::chrono::seconds(20);
constexpr auto kExitDeadline = std::chrono::seconds(45);

std::string read_small_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The last resort of a stuck exit: every child of this process has a process group of its own (a session's
// agent, a judge, a terminal's shell); each group is killed, except a detached launch (an editor the user
// opened), which leads a session without a terminal and is meant to outlive the program.
void kill_child_groups() {
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_small_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0, session = 0, tty = 0;
        if (!(fields >> state >> ppid >> pgrp >> session >> tty) || ppid != self) continue;
        const pid_t pid = pid_t(std::stol(name));
        if (session == pid && tty == 0) continue;
        if (pgrp == pid) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
}

std::atomic<int> g_exit_status{0};

// Armed once by the first exit request; a normal exit ends the process long before it fires.
void arm_exit_deadline(int status) {
    static std::once_flag armed;
    g_exit_status = status;
    std::call_once(armed, [] {
        std::thread([] {
            std::this_thread::sleep_for(kExitDeadline);
            // Straight to the descriptor: the logger may be going with the rest of the process.
            constexpr std::string_view note = "velmora: the exit did not finish in time; ending the children and the process\n";
            (void)!::write(2, note.data(), note.size());
            kill_child_groups();
            ::_exit(g_exit_status.load());
        }).detach();
    });
}

// The windows' icon, decoded once from the PNG the program carries.
GdkPixbuf* window_icon() {
    static GdkPixbuf* icon = [] {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        GdkPixbuf* pixbuf = nullptr;
        if (loader && gdk_pixbuf_loader_write(loader, kWindowIconPng, sizeof kWindowIconPng, nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
            if (pixbuf) g_object_ref(pixbuf);
        }
        if (loader) g_object_unref(loader);
        return pixbuf;
    }();
    return icon;
}

}  // namespace

struct Window {
    std::string label;
    GtkWidget* widget = nullptr;
    WebKitWebView* view = nullptr;
    // An address the program itself asked the view to load: its navigation is allowed whatever its origin.
    std::string requested_url;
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
    AppIndicator* indicator = nullptr;
    GtkWidget* tray_menu = nullptr;
    bool set_up_done = false;
    bool set_up_failed = false;
    bool exit_ran = false;
    bool quitting = false;
    bool exiting = false;
    guint exit_wait_source = 0;
    int exit_code = 0;
    std::vector<guint> signal_sources;
    std::shared_ptr<workbench::FolderPicker> picker;
    // The context's table, with the settings' server and dashboard origins once set-up has read them.
    app::PermissionTable permissions;

    Impl(app::AppContext c, core::Runtime& r, app::StartupHooks h)
        : context(std::move(c)), rt(r), hooks(std::move(h)), permissions(context.permissions) {}

    // ---- app::Desktop ----

    core::Result<void> emit_all(std::string_view event, std::string_view payload_json) override {
        // Delivered in the relay's world: no function the page's own scripts can reach delivers an event.
        std::string script = fmt::format("typeof {0}==='function'&&{0}({1},{2});", kDeliverFunction,
                                         core::json::compact(nlohmann::json(std::string(event))), payload_json);
        auto self = shared_from_this();
        post_main([self, script = std::move(script)] {
            for (auto& [label, w] : self->windows) {
                if (w.view)
                    webkit_web_view_evaluate_javascript(w.view, script.c_str(), gssize(script.size()), kBridgeWorld,
                                                        nullptr, nullptr, nullptr, nullptr);
            }
        });
        return {};
    }

    core::Result<void> show_main_with_url(std::optional<std::string> url) override {
        auto self = shared_from_this();
        return call_main([self, url]() -> core::Result<void> { return self->show_main_on_main(url); });
    }

    core::Result<void> open_terminal() override {
        auto self = shared_from_this();
        return call_main([self]() -> core::Result<void> { return self->open_terminal_on_main(); });
    }

    core::Result<void> show_supervisor() override {
        auto self = shared_from_this();
        return call_main([self]() -> core::Result<void> { return self->show_supervisor_on_main(); });
    }

    core::Result<void> show_toast(std::string_view title, std::string_view body) override {
        if (!notify_is_initted()) notify_init("Velmora");
        NotifyNotification* n = notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
        GError* err = nullptr;
        gboolean ok = notify_notification_show(n, &err);
        g_object_unref(n);
        if (!ok) {
            std::string message = err ? err->message : "notification not shown";
            if (err) g_error_free(err);
            return core::fail(message);
        }
        return {};
    }

    void request_exit(int code) override {
        auto self = shared_from_this();
        post_main([self, code] { self->begin_exit(code); });
    }

    // ---- app::StartupPort ----

    std::shared_ptr<app::Desktop> desktop() override { return shared_from_this(); }

    core::Result<void> register_autostart() override {
        auto location = autostart_location();
        if (!location) return std::unexpected(location.error());
        return {};
    }

    core::Result<void> build_tray(const app::Services& s) override;

    void listen_deep_links(const app::Services&) override {
        if (auto r = install_url_handler(); !r)
            spdlog::warn("desktop: the velmora link handler was not registered{}", core::kv("error", r.error().full()));
    }

    core::Result<void> show_main() override { return show_main_on_main(std::nullopt); }

    std::shared_ptr<workbench::FolderPicker> folder_picker() override { return picker; }

    core::Result<void> set_autostart(bool enabled) override { return desktop::set_autostart(enabled); }

    // ---- Windows ----

    Window* find(const std::string& label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : &it->second;
    }

    std::optional<app::WorkArea> work_area_of(GtkWidget* widget) {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return std::nullopt;
        GdkMonitor* monitor = nullptr;
        if (widget && gtk_widget_get_realized(widget)) {
            monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(widget));
        }
        if (!monitor) return std::nullopt;
        GdkRectangle r;
        gdk_monitor_get_workarea(monitor, &r);
        const int s = std::max(gdk_monitor_get_scale_factor(monitor), 1);
        return app::WorkArea{r.x * s, r.y * s, r.width * s, r.height * s, double(s)};
    }

    // The monitor of the first window, else the second's, else the one under the pointer, else the primary.
    std::optional<app::WorkArea> monitor_for(const std::string& first, const std::string& second) {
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
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        GdkRectangle r;
        gdk_monitor_get_workarea(monitor, &r);
        const int s = std::max(gdk_monitor_get_scale_factor(monitor), 1);
        return app::WorkArea{r.x * s, r.y * s, r.width * s, r.height * s, double(s)};
    }

    app::Bounds preferred(const std::string& first, const std::string& second) {
        return app::preferred_bounds(monitor_for(first, second), app::load_window_state());
    }

    void activate(Window& w, const app::Bounds& b) {
        GtkWindow* win = GTK_WINDOW(w.widget);
        gtk_window_resize(win, b.width, b.height);
        int scale = std::max(gtk_widget_get_scale_factor(w.widget), 1);
        gtk_window_move(win, b.x / scale, b.y / scale);
        gtk_widget_show_all(w.widget);
        gtk_window_deiconify(win);
        gtk_window_present(win);
    }

    void navigate(Window& w, const std::string& url) {
        w.requested_url = url;
        webkit_web_view_load_uri(w.view, url.c_str());
    }

    static std::string page_address(const std::string& page) {
        return boost::urls::parse_uri(page) ? page : app::asset_url(page);
    }

    core::Result<Window*> create_window(const app::WindowSpec& spec, const std::string& url, int width, int height,
                                        int min_width, int min_height);

    core::Result<void> show_main_on_main(const std::optional<std::string>& url) {
        auto bounds = preferred("main", "supervisor");
        Window* w = find("main");
        if (!w) {
            if (!url) return {};
            auto spec = app::main_window_spec();
            VTRY(w, create_window(spec, *url, bounds.width, bounds.height, std::min(bounds.width, 1280),
                                  std::min(bounds.height, 720)));
        } else if (url) {
            const char* current = webkit_web_view_get_uri(w->view);
            if (!current || *url != current) navigate(*w, *url);
        }
        activate(*w, bounds);
        return {};
    }

    core::Result<void> open_terminal_on_main() {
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

    core::Result<void> show_supervisor_on_main() {
        auto bounds = preferred("supervisor", "main");
        Window* w = find("supervisor");
        if (!w) {
            auto spec = app::supervisor_window_spec();
            VTRY(w, create_window(spec, page_address(spec.page), bounds.width, bounds.height,
                                  std::min(bounds.width, 1280), std::min(bounds.height, 720)));
        }
        if (Window* main = find("main")) gtk_widget_hide(main->widget);
        activate(*w, bounds);
        return {};
    }

    // ---- Window events ----

    void snapshot(Window& w) {
        if (w.label != "main" && w.label != "supervisor") return;
        GdkWindow* gdk = gtk_widget_get_window(w.widget);
        if (!gdk) return;
        auto state = gdk_window_get_state(gdk);
        if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) return;
        const int scale = gtk_widget_get_scale_factor(w.widget);
        int width = 0, height = 0, x = 0, y = 0;
        gtk_window_get_size(GTK_WINDOW(w.widget), &width, &height);
        gtk_window_get_position(GTK_WINDOW(w.widget), &x, &y);
        auto s = app::snapshot_state(int64_t(width) * scale, int64_t(height) * scale, double(scale),
                                     std::pair<int32_t, int32_t>{x * scale, y * scale});
        if (s && saver) saver->snapshot(*s);
    }

    // ---- Page bridge ----

    void on_page_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);
    // A framework operation of the host object that the table granted the page: the calling window to the
    // front, or the dialog that chooses one folder. Calls `reply` once, on the main thread.
    void on_page_operation(const app::PageCall& call, const std::string& op, const core::json::Value& args,
                           app::Reply reply);
    // The bridge's way to the operations above.
    app::Operations page_operations() {
        return [weak = weak_from_this()](const app::PageCall& call, std::string op, core::json::Value args,
                                         app::Reply reply) {
            if (auto self = weak.lock()) self->on_page_operation(call, op, args, std::move(reply));
            else reply(false, "application ended");
        };
    }
    gboolean on_decide_policy(Window& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

    // ---- Second launch and exit ----

    int on_command_line(GApplicationCommandLine* cmdline);
    void run_set_up();
    // The exit a tray, a page or a signal asks for: the sessions end on the runtime while the main loop goes on
    // serving the windows (a worker waiting on a window must not hold the exit up); the loop ends once they
    // have, or at the exit's first bound.
    void begin_exit(int code) {
        if (exiting) return;
        exiting = true;
        exit_code = code;
        arm_exit_deadline(code);
        auto self = shared_from_this();
        exit_wait_source = g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, guint(kExitWait.count()),
            +[](gpointer data) -> gboolean {
                auto& impl = **static_cast<std::shared_ptr<Impl>*>(data);
                impl.exit_wait_source = 0;
                spdlog::warn("desktop: the sessions did not end in {} s; leaving without them", kExitWait.count());
                impl.finish_exit();
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<Impl>(self), [](gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); });
        if (!services) {
            finish_exit();
            return;
        }
        core::spawn_detached(rt.executor(), end_sessions_then_finish(self), "exit");
    }
    static boost::asio::awaitable<void> end_sessions_then_finish(std::shared_ptr<Impl> self) {
        co_await app::end_sessions(*self->services);
        post_main([self] { self->finish_exit(); });
    }
    void finish_exit() {
        if (exit_wait_source) {
            g_source_remove(exit_wait_source);
            exit_wait_source = 0;
        }
        if (exit_ran) return;
        exit_ran = true;
        if (saver) saver->flush();
        g_application_quit(G_APPLICATION(gtk));
    }
    // The end without an exit request (the destructor, GApplication's own shutdown): the same steps, the
    // sessions waited for here.
    void run_exit_path() {
        if (exit_ran) return;
        exit_ran = true;
        if (saver) saver->flush();
        if (services && !exiting) app::on_exit_requested(rt, *services);
    }

    void on_tray_item(const std::string& id);
    // SIGTERM or SIGINT: the tray's Quit, once.
    void on_exit_signal();
};

// ---- The sign-in question ----

namespace {

// Asked before any sign-in link's token is kept; it names the account and the workspace.
class NativeSignInConfirmer final : public app::deep_link::SignInConfirmer {
public:
    void confirm_sign_in(std::string account, bool started_here, std::function<void(bool)> done) override {
        post_main([account = std::move(account), started_here, done = std::move(done)]() mutable {
            GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                                       GTK_BUTTONS_NONE, "Sign in to Velmora as %s?", account.c_str());
            gtk_message_dialog_format_secondary_text(
                GTK_MESSAGE_DIALOG(dialog), "%s",
                started_here
                    ? "A sign-in link was opened. Any page or program can open one, so check that this is the "
                      "account and workspace you just signed in to: the account you sign in to can start sessions "
                      "on this computer."
                    : "A sign-in link was opened, but no sign-in was started from Velmora. The account you sign in "
                      "to can start sessions on this computer. Sign in only if you opened this link yourself.");
            gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Sign in", GTK_RESPONSE_YES,
                                   nullptr);
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
            auto* boxed = new std::function<void(bool)>(std::move(done));
            g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                                 auto* cb = static_cast<std::function<void(bool)>*>(data);
                                 (*cb)(response == GTK_RESPONSE_YES);
                                 delete cb;
                                 gtk_widget_destroy(GTK_WIDGET(d));
                             }),
                             boxed);
            gtk_widget_show_all(dialog);
        });
    }
};

}  // namespace

// ---- The folder dialog ----

namespace {

using FolderDone = std::function<void(std::optional<std::filesystem::path>)>;

// The platform's dialog that chooses one folder; `done` gets the folder, or nothing when cancelled. Main thread.
void choose_folder(GtkWindow* parent, const std::string& title, const std::optional<std::string>& start,
                   FolderDone done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent,
                                                                GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
    auto* boxed = new FolderDone(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         auto* cb = static_cast<FolderDone*>(data);
                         std::optional<std::filesystem::path> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                                 chosen = f;
                                 g_free(f);
                             }
                         }
                         (*cb)(std::move(chosen));
                         delete cb;
                         g_object_unref(dialog);
                     }),
                     boxed);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

class NativeFolderPicker final : public workbench::FolderPicker {
public:
    void pick_folder(FolderDone done) override {
        post_main([done = std::move(done)]() mutable {
            choose_folder(nullptr, "Choose a folder", std::nullopt, std::move(done));
        });
    }
};

}  // namespace

// ---- Windows ----

core::Result<Window*> Application::Impl::create_window(const app::WindowSpec& spec, const std::string& url, int width,
                                                       int height, int min_width, int min_height) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, kBridgeWorld)) {
        g_object_unref(ucm);
        return core::fail(fmt::format("cannot create window {}: the page bridge could not be registered", spec.label));
    }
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
    for (auto& [label, other] : windows) {
        if (other.view) {
            related = other.view;
            break;
        }
    }
    auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                        "user-content-manager", ucm, nullptr))
                         : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                        "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    // The pages are forms, lists and a terminal: they draw as well without GPU compositing, which would put a GL
    // stack (without a GPU, Mesa's software one with its compiler) into the web process and the program, some
    // 80 MB. WebGL goes with it: a WebGL context in a view that does not composite ended the web process here, and
    // the terminal's emulator keeps its own renderer when WebGL is missing.
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);

    GtkWidget* widget = gtk_application_window_new(gtk);
    gtk_window_set_title(GTK_WINDOW(widget), spec.title.c_str());
    if (GdkPixbuf* icon = window_icon()) gtk_window_set_icon(GTK_WINDOW(widget), icon);
    gtk_window_set_default_size(GTK_WINDOW(widget), width, height);
    GdkGeometry hints{};
    hints.min_width = min_width;
    hints.min_height = min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));

    auto [it, inserted] = windows.emplace(spec.label, Window{spec.label, widget, view, url});
    Window* w = &it->second;

    struct Ctx {
        std::weak_ptr<Impl> impl;
        std::string label;
    };
    auto ctx = [&] { return new Ctx{weak_from_this(), spec.label}; };
    auto free_ctx = [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); };
    auto impl_of = [](gpointer data) -> std::pair<std::shared_ptr<Impl>, std::string> {
        auto* c = static_cast<Ctx*>(data);
        return {c->impl.lock(), c->label};
    };
    (void)impl_of;

    g_signal_connect_data(
        ucm, "script-message-with-reply-received::velmora",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
            auto* c = static_cast<Ctx*>(data);
            if (auto self = c->impl.lock()) self->on_page_message(c->label, value, reply);
            else webkit_script_message_reply_return_error_message(reply, "application ended");
            return TRUE;
        }),
        ctx(), free_ctx, GConnectFlags(0));
    g_signal_connect_data(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer data) -> gboolean {
            auto* c = static_cast<Ctx*>(data);
            auto self = c->impl.lock();
            if (!self) return FALSE;
            Window* w = self->find(c->label);
            return w ? self->on_decide_policy(*w, d, t) : FALSE;
        }),
        ctx(), free_ctx, GConnectFlags(0));
    g_signal_connect_data(
        widget, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            auto* c = static_cast<Ctx*>(data);
            if (auto self = c->impl.lock()) {
                if (Window* w = self->find(c->label)) self->snapshot(*w);
            }
            return FALSE;
        }),
        ctx(), free_ctx, GConnectFlags(0));
    if (spec.label == "main" || spec.label == "supervisor") {
        // Closing only hides: the process lives on in the tray.
        g_signal_connect(widget, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                             gtk_widget_hide(widget);
                             return TRUE;
                         }),
                         nullptr);
    } else {
        g_signal_connect_data(
            widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                auto* c = static_cast<Ctx*>(data);
                if (auto self = c->impl.lock()) self->windows.erase(c->label);
            }),
            ctx(), free_ctx, GConnectFlags(0));
    }
    webkit_web_view_load_uri(view, url.c_str());
    return w;
}

gboolean Application::Impl::on_decide_policy(Window& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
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
    switch (app::decide_navigation(asked, bridge->permissions())) {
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

void Application::Impl::on_page_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
    Window* w = find(label);
    if (!w || !bridge) {
        webkit_script_message_reply_return_error_message(reply, "window is closing");
        return;
    }
    app::PageCall call;
    call.window = label;
    const char* uri = webkit_web_view_get_uri(w->view);
    call.url = uri ? uri : "";
    call.top_frame = true;  // the relay script is injected in the top frame alone
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        call.message = text;
        g_free(text);
    }
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto once = std::make_shared<std::once_flag>();
    auto answer = [reply, js, once](bool ok, std::string text) {
        std::call_once(*once, [&] {
            post_main([reply, js, ok, text = std::move(text)] {
                if (ok) {
                    JSCValue* answer = jsc_value_new_string(js, text.c_str());
                    webkit_script_message_reply_return_value(reply, answer);
                    g_object_unref(answer);
                } else {
                    webkit_script_message_reply_return_error_message(reply, text.c_str());
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        });
    };
    bridge->handle(call, std::move(answer));
}

void Application::Impl::on_page_operation(const app::PageCall& call, const std::string& op,
                                          const core::json::Value& args, app::Reply reply) {
    Window* found = find(call.window);
    if (!found) {
        reply(false, "window is closing");
        return;
    }
    Window& w = *found;
    if (op == "window:set_focus") {
        gtk_widget_show_all(w.widget);
        gtk_window_deiconify(GTK_WINDOW(w.widget));
        gtk_window_present(GTK_WINDOW(w.widget));
        reply(true, "null");
        return;
    }
    if (op == "dialog:open") {
        // One folder only: the host object offers no other kind of dialog.
        auto flag = [&](const char* key) {
            const core::json::Value* v = args.find(key);
            return v && v->is_bool() && v->as_bool();
        };
        if (!flag("directory") || flag("multiple")) {
            reply(false, "only the choice of one folder is offered");
            return;
        }
        auto text = [&](const char* key) -> std::optional<std::string> {
            const core::json::Value* v = args.find(key);
            return v && v->is_string() ? std::optional(v->as_string()) : std::nullopt;
        };
        std::optional<std::string> start = text("defaultPath");
        std::string title = text("title").value_or("Choose a folder");
        choose_folder(GTK_WINDOW(w.widget), title, start, [reply = std::move(reply)](auto chosen) {
            reply(true, chosen ? core::json::compact(nlohmann::json(chosen->string())) : "null");
        });
        return;
    }
    reply(false, fmt::format("Command {} not allowed by ACL", op));
}

// ---- Tray ----

namespace {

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
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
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

}  // namespace

core::Result<void> Application::Impl::build_tray(const app::Services&) {
    // The tray's image is the program's own, installed in the user's icon folder that the indicator is told of.
    if (auto r = install_icons(); !r)
        spdlog::warn("desktop: the program's icons were not installed{}", core::kv("error", r.error().full()));
    const auto theme = icon_theme_dir();
    indicator = app_indicator_new_with_path("main-tray", kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                            theme ? theme->c_str() : nullptr);
    if (!indicator) return core::fail("cannot create the tray icon");
    app_indicator_set_title(indicator, "Velmora");
    tray_menu = gtk_menu_new();
    GtkWidget* show_item = nullptr;
    for (const auto& entry : app::kTrayItems) {
        const std::string id(entry.id);
        GtkWidget* item = id.empty() ? gtk_separator_menu_item_new()
                                     : gtk_menu_item_new_with_label(std::string(entry.label).c_str());
        if (!id.empty()) {
            struct Ctx {
                std::weak_ptr<Impl> impl;
                std::string id;
            };
            g_signal_connect_data(
                item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* c = static_cast<Ctx*>(data);
                    if (auto self = c->impl.lock()) self->on_tray_item(c->id);
                }),
                new Ctx{weak_from_this(), id}, [](gpointer d, GClosure*) { delete static_cast<Ctx*>(d); },
                GConnectFlags(0));
            if (id == "show") show_item = item;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu), item);
    }
    gtk_widget_show_all(tray_menu);
    app_indicator_set_menu(indicator, GTK_MENU(tray_menu));
    // The icon's secondary click (a middle click on most hosts) brings the main window forward.
    app_indicator_set_secondary_activate_target(indicator, show_item);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    if (!tray_host_present())
        spdlog::warn("desktop: no tray host on the session bus (no StatusNotifierWatcher); the tray icon is not shown");
    return {};
}

void Application::Impl::on_tray_item(const std::string& id) {
    if (services) app::on_tray_item(id, shared_from_this(), *services, rt.executor());
}

void Application::Impl::on_exit_signal() {
    if (quitting) return;
    quitting = true;
    spdlog::info("desktop: asked to end by a signal; taking the exit path");
    // Bounded from here: the daemon's stop comes first and must not hold the exit up either.
    arm_exit_deadline(0);
    if (services) app::quit(shared_from_this(), *services, rt.executor());
    else request_exit(0);
}

// ---- Set-up, second launch ----

namespace {

boost::asio::awaitable<std::vector<std::string>> configured_addresses(cloud::SharedConfig config) {
    auto live = co_await config->read();
    co_return app::configured_page_addresses(*live);
}

}  // namespace

void Application::Impl::run_set_up() {
    if (set_up_done) return;
    set_up_done = true;
    saver = app::GeometrySaver::create(rt.executor());
    // The bridge exists before any window, so that a page never finds it missing; its invoker is replaced once
    // the services exist.
    auto weak = weak_from_this();
    bridge = std::make_unique<app::PageBridge>(
        context.permissions,
        [](std::string name, core::json::Value, app::Reply reply) {
            reply(false, fmt::format("command {} is not available yet", name));
        },
        page_operations());
    // The configured main window exists before set-up, as its start page.
    auto spec = context.main_window;
    auto created = create_window(spec, page_address(spec.page), spec.width, spec.height, spec.min_width, spec.min_height);
    if (!created) {
        std::fprintf(stderr, "error while building Velmora desktop: %s\n", created.error().full().c_str());
        set_up_failed = true;
        return;
    }
    auto s = app::set_up(rt, *this, hooks);
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().full().c_str());
        set_up_failed = true;
        return;
    }
    services = std::move(*s);
    // A dashboard served from the configured address (a self-hosted or changed one) reaches the commands from
    // this start on, as the supervisor page's "restart to apply" says.
    permissions = context.permissions.with_configured_origins(
        core::block_on(rt, configured_addresses(services->config)));
    bridge = std::make_unique<app::PageBridge>(permissions, app::command_invoker(*services, rt.executor()),
                                               page_operations());
    (void)weak;
}

int Application::Impl::on_command_line(GApplicationCommandLine* cmdline) {
    gchar** argv = g_application_command_line_get_arguments(cmdline, nullptr);
    std::vector<std::string> args;
    for (gchar** a = argv; a && *a; ++a) args.emplace_back(*a);
    g_strfreev(argv);
    if (!args.empty()) args.erase(args.begin());
    const bool first = !set_up_done;
    if (first) {
        run_set_up();
        if (set_up_failed) {
            g_application_quit(G_APPLICATION(gtk));
            exit_code = kFatalStartStatus;
            return kFatalStartStatus;
        }
    } else {
        spdlog::info("single-instance: another launch requested{}", core::kv("argv", app::deep_link::mask_args(args)));
    }
    auto links = app::deep_link::links_in(args);
    if (!links.empty() && services) {
        core::spawn_detached(rt.executor(),
                             app::deep_link::handle_incoming(shared_from_this(), std::move(links), services->api,
                                                             services->auth,
                                                             std::make_shared<NativeSignInConfirmer>()),
                             "deep_link");
    }
    if (!first) (void)show_main_on_main(std::nullopt);
    return 0;
}

// ---- Application ----

Application::Application(app::AppContext context, core::Runtime& rt, app::StartupHooks hooks)
    : impl_(std::make_shared<Impl>(std::move(context), rt, std::move(hooks))) {
    g_main_thread = std::this_thread::get_id();
    g_main_closed = false;
    impl_->gtk = gtk_application_new(std::string(app::kIdentifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    impl_->web_context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(
        impl_->web_context, std::string(app::kAssetScheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer) {
            const char* path = webkit_uri_scheme_request_get_path(request);
            auto served = app::serve_asset(app::embedded_assets(), path ? path : "");
            if (!served) {
                GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().outermost().c_str());
                webkit_uri_scheme_request_finish_error(request, err);
                g_error_free(err);
                return;
            }
            auto* holder = new std::string(std::move(served->bytes));
            GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                                       [](gpointer d) { delete static_cast<std::string*>(d); }, holder);
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            webkit_uri_scheme_request_finish(request, stream, gint64(g_bytes_get_size(bytes)), served->mime.c_str());
            g_object_unref(stream);
            g_bytes_unref(bytes);
        },
        nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app::kAssetScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app::kAssetScheme).c_str());

    g_signal_connect(impl_->gtk, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cmdline, gpointer data) -> int {
                         return static_cast<Impl*>(data)->on_command_line(cmdline);
                     }),
                     impl_.get());
    g_signal_connect(impl_->gtk, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                         static_cast<Impl*>(data)->run_exit_path();
                     }),
                     impl_.get());
    impl_->picker = std::make_shared<NativeFolderPicker>();
}

Application::~Application() {
    for (guint id : impl_->signal_sources) g_source_remove(id);
    impl_->run_exit_path();
    // Window requests that runtime threads posted and wait for are answered before the windows go, so that
    // no worker is left waiting when the runtime joins its threads.
    // After an asked-for exit the loop is not run again: a worker's window request is refused at once instead
    // (dispatching the display's pending events here has been seen to wait for ever on the X server's reply).
    if (!impl_->exiting) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    g_main_closed = true;
    // A window's destroy handler erases it from the table: destroy from a copy.
    auto windows = std::move(impl_->windows);
    impl_->windows.clear();
    for (auto& [label, w] : windows) gtk_widget_destroy(w.widget);
    if (impl_->indicator) g_object_unref(impl_->indicator);
    g_object_unref(impl_->gtk);
    // The services and the bridge's command table hold the desktop (their commands and notices reach the
    // windows through it) and the desktop holds them. Once the runtime has stopped nothing of theirs runs any
    // more: the circle is broken here, so that their parts end with the program instead of being left
    // unreachable.
    impl_->rt.shutdown();
    impl_->bridge.reset();
    impl_->services.reset();
}

int Application::run(int argc, char** argv) {
    // Hidden windows must not end the process: it lives on in the tray until "Quit".
    g_signal_connect(impl_->gtk, "startup", G_CALLBACK(+[](GApplication* a, gpointer) { g_application_hold(a); }),
                     nullptr);
    // A logout or a kill sends SIGTERM, a terminal's Ctrl-C SIGINT: both take the tray's Quit, so that no session,
    // no running judge and no pending geometry save is left behind.
    for (int sig : {SIGTERM, SIGINT}) {
        impl_->signal_sources.push_back(g_unix_signal_add(
            sig,
            +[](gpointer data) -> gboolean {
                static_cast<Impl*>(data)->on_exit_signal();
                return G_SOURCE_CONTINUE;
            },
            impl_.get()));
    }
    int status = g_application_run(G_APPLICATION(impl_->gtk), argc, argv);
    return impl_->set_up_failed ? kFatalStartStatus : (status ? status : impl_->exit_code);
}

bool Application::start() {
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(impl_->gtk), nullptr, &err)) {
        spdlog::error("desktop: cannot register the application{}", core::kv("error", err ? err->message : ""));
        if (err) g_error_free(err);
        return false;
    }
    if (g_application_get_is_remote(G_APPLICATION(impl_->gtk))) return false;
    g_application_hold(G_APPLICATION(impl_->gtk));
    impl_->run_set_up();
    return !impl_->set_up_failed;
}

GtkWindow* Application::window(const std::string& label) const {
    auto* w = impl_->find(label);
    return w ? GTK_WINDOW(w->widget) : nullptr;
}

WebKitWebView* Application::web_view(const std::string& label) const {
    auto* w = impl_->find(label);
    return w ? w->view : nullptr;
}

bool Application::visible(const std::string& label) const {
    auto* w = impl_->find(label);
    return w && gtk_widget_get_visible(w->widget);
}

const app::Services* Application::services() const { return impl_->services ? &*impl_->services : nullptr; }

void Application::set_invoker(app::Invoker invoker) {
    impl_->bridge = std::make_unique<app::PageBridge>(impl_->permissions, std::move(invoker), impl_->page_operations());
}

void Application::set_folder_picker(std::shared_ptr<workbench::FolderPicker> picker) {
    impl_->picker = std::move(picker);
}

void Application::load_html(const std::string& label, const std::string& html, const std::string& base_url) {
    if (Window* w = impl_->find(label)) {
        w->requested_url = base_url;
        webkit_web_view_load_html(w->view, html.c_str(), base_url.c_str());
    }
}

std::shared_ptr<app::Desktop> Application::desktop() const { return impl_; }

bool Application::tray_built() const { return impl_->indicator != nullptr; }

GtkWidget* Application::tray_menu() const { return impl_->tray_menu; }

int run(int argc, char** argv) {
    // Without a display GTK would end the process at its first window; say so and stop instead.
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("velmora: no display could be opened (neither DISPLAY nor WAYLAND_DISPLAY reaches one)\n", stderr);
        return 1;
    }
    auto context = app::build_context_on_own_thread();
    core::Runtime rt;
    int status = 0;
    {
        Application application(std::move(context), rt);
        status = application.run(argc, argv);
    }
    rt.shutdown();
    return status;
}

}  // namespace velmora::desktop
