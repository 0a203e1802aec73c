// The desktop application on a real (virtual) display: scripts/with-display runs this program on Xvfb inside a
// private D-Bus session with a temporary HOME. One application serves every test, in order, as one process would.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/deep_link.hpp"
#include "app/geometry.hpp"
#include "app/startup.hpp"
#include "core/async_runtime.hpp"
#include "core/json.hpp"
#include "core/process_table.hpp"
#include "core/version.hpp"
#include "desktop/application.hpp"
#include "desktop/main_thread.hpp"
#include "model/event_rules.hpp"
#include "model/session_handle.hpp"
#include "pages.hpp"
#include "policy/registry.hpp"
#include "shell/bridge.hpp"
#include "shell/config.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/start_task.hpp"
#include "workbench/layout.hpp"

namespace velmora::desktop {
namespace {

// Runs the main loop until the condition holds; the guard only stops a hung test.
bool pump_until(const std::function<bool()>& condition, std::chrono::seconds guard = std::chrono::seconds(90)) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Runs an async function body in the page and returns its result as JSON text, or the error message.
struct ScriptResult {
    bool ok = false;
    std::string text;
};

// `world`: the script world to run in (the page's own when null).
ScriptResult run_script(WebKitWebView* view, const std::string& body, const char* world = nullptr) {
    struct State {
        bool done = false;
        ScriptResult result;
    } state;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, world, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
            auto* st = static_cast<State*>(data);
            GError* err = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
            if (value) {
                char* json = jsc_value_to_json(value, 0);
                st->result = {true, json ? json : "undefined"};
                g_free(json);
                g_object_unref(value);
            } else {
                st->result = {false, err ? err->message : "failed"};
                if (err) g_error_free(err);
            }
            st->done = true;
        },
        &state);
    EXPECT_TRUE(pump_until([&] { return state.done; })) << body;
    return state.result;
}

bool page_loaded(WebKitWebView* view) {
    return view && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view);
}

// Waits until the script body returns true in the page.
bool page_until(WebKitWebView* view, const std::string& body) {
    return pump_until([&] {
        auto r = run_script(view, body);
        return r.ok && r.text == "true";
    });
}

// The workbench's folder dialog: answers the folder the test chose.
class FixedFolderPicker final : public workbench::FolderPicker {
public:
    explicit FixedFolderPicker(std::filesystem::path folder) : folder_(std::move(folder)) {}
    void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) override { done(folder_); }

private:
    std::filesystem::path folder_;
};

// The host object's members as README's contract block names them.
std::vector<std::string> readme_host_members() {
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const auto start = all.find("```\nwindow.__VELMORA__ = {\n");
    const auto end = all.find("\n}\n```", start);
    std::vector<std::string> names;
    if (start == std::string::npos || end == std::string::npos) return names;
    const std::string block = all.substr(start, end - start);
    static const std::regex member(R"(\n  (\w+)\()");
    for (std::sregex_iterator it(block.begin(), block.end(), member), stop; it != stop; ++it) names.push_back((*it)[1]);
    std::sort(names.begin(), names.end());
    return names;
}

// The text in the first terminal tab's emulator, through xterm's own buffer.
constexpr const char* kTerminalText =
    "const box = document.querySelector('.term-box'); if (!box || !box.terminal) return '';"
    "const b = box.terminal.buffer.active; const out = [];"
    "for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));"
    "return out.join('\\n');";

// WebKit's web processes that work for this process: those of its descendants that run WebKitWebProcess.
int web_processes() {
    std::map<pid_t, pid_t> parent;
    std::vector<pid_t> web;
    for (const auto& p : core::process_table()) {
        if (p.state == 'Z') continue;
        parent[p.pid] = p.ppid;
        // The kernel keeps 15 characters of the name.
        if (p.name == std::string("WebKitWebProcess").substr(0, 15)) web.push_back(p.pid);
    }
    int ours = 0;
    for (pid_t p : web) {
        for (pid_t up = parent[p]; up > 1; up = parent.count(up) ? parent[up] : 0) {
            if (up == ::getpid()) {
                ++ours;
                break;
            }
        }
    }
    return ours;
}

// This process's living descendants named `name` whose command line holds `word` (empty: any).
std::vector<pid_t> our_processes(const std::string& name, const std::string& word = "") {
    std::map<pid_t, pid_t> parent;
    std::vector<pid_t> named;
    for (const auto& p : core::process_table()) {
        if (p.state == 'Z') continue;
        parent[p.pid] = p.ppid;
        if (p.name == name) named.push_back(p.pid);
    }
    std::vector<pid_t> ours;
    for (pid_t p : named) {
        std::ifstream in(fmt::format("/proc/{}/cmdline", p));
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!word.empty() && cmdline.find(word) == std::string::npos) continue;
        for (pid_t up = parent[p]; up > 1; up = parent.count(up) ? parent[up] : 0) {
            if (up == ::getpid()) {
                ours.push_back(p);
                break;
            }
        }
    }
    return ours;
}

// The page listens to the program's events and one is sent to every window: whether the page heard it. Events go
// out through the main loop, in order, so once a later turn has run, the page's next script runs after its
// delivery.
bool events_heard(WebKitWebView* view, app::Desktop* desktop) {
    auto listened = run_script(view, "window.__heard = [];"
                                     "window.__VELMORA__.listen('velmora://bridge', (e) => window.__heard.push(e.topic));"
                                     "return true;");
    EXPECT_TRUE(listened.ok) << listened.text;
    shell::bridge::emit_native(desktop, "workbench", "focus", nlohmann::json{{"windowId", "none"}});
    bool turned = false;
    post_main([&] { turned = true; });
    EXPECT_TRUE(pump_until([&] { return turned; }));
    return run_script(view, "return window.__heard.includes('workbench');").text == "true";
}

// A shot of the window shows a page: a large area of the pages' background (light #ffffff or dark #08090a) and,
// when asked, something in their accent colour #2d5bff; an empty display, or a view that draws nothing, is black.
// A shot takes a while (much longer under the sanitizers): taken on every turn of the main loop it would leave the
// loop too few turns to draw the page at all.
bool shows_page(GdkWindow* window, bool accent_too) {
    auto near = [](const guchar* p, int r, int g, int b) {
        return std::abs(p[0] - r) <= 24 && std::abs(p[1] - g) <= 24 && std::abs(p[2] - b) <= 24;
    };
    auto next_shot = std::chrono::steady_clock::now();
    return pump_until([&] {
        if (std::chrono::steady_clock::now() < next_shot) return false;
        next_shot = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        const int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
        if (!shot) return false;
        const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
        const guchar* px = gdk_pixbuf_get_pixels(shot);
        long background = 0;
        bool accent = false;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const guchar* p = px + y * stride + x * channels;
                if ((p[0] == 0xff && p[1] == 0xff && p[2] == 0xff) || (p[0] == 0x08 && p[1] == 0x09 && p[2] == 0x0a))
                    ++background;
                if (near(p, 0x2d, 0x5b, 0xff)) accent = true;
            }
        }
        g_object_unref(shot);
        return (accent || !accent_too) && background > 100 * 100;
    });
}

// The menu's item of that label, which a test activates as a click would; null when there is none.
GtkMenuItem* tray_item(GtkWidget* menu, std::string_view label) {
    GtkMenuItem* found = nullptr;
    if (!menu) return nullptr;
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* i = items; i; i = i->next) {
        const char* text = GTK_IS_MENU_ITEM(i->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) : nullptr;
        if (text && label == text) found = GTK_MENU_ITEM(i->data);
    }
    g_list_free(items);
    return found;
}

// A press and release of the first mouse button in the middle of the widget, as the display delivers them.
void click(GtkWidget* widget) {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = gtk_widget_get_allocated_width(widget) / 2.0;
        event->button.y = gtk_widget_get_allocated_height(widget) / 2.0;
        event->button.button = 1;
        gdk_event_set_device(event, pointer);
        gtk_widget_event(widget, event);
        gdk_event_free(event);
    }
}

// Another launch of the program with `link`, as a browser or another program makes it; true once it has handed the
// link over and ended well.
bool second_launch(const std::string& link) {
    const char* argv[] = {VELMORA_EXE, link.c_str(), nullptr};
    GError* err = nullptr;
    GPid pid = 0;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                       &err)) {
        ADD_FAILURE() << (err ? err->message : "the second launch did not start");
        if (err) g_error_free(err);
        return false;
    }
    struct Exit {
        bool ended = false;
        int status = -1;
    } exit;
    g_child_watch_add(pid, +[](GPid p, gint st, gpointer data) {
        auto* e = static_cast<Exit*>(data);
        e->ended = true;
        e->status = st;
        g_spawn_close_pid(p);
    }, &exit);
    EXPECT_TRUE(pump_until([&] { return exit.ended; })) << "the second launch did not end";
    EXPECT_TRUE(exit.ended && g_spawn_check_wait_status(exit.status, nullptr)) << "the second launch failed";
    return exit.ended && g_spawn_check_wait_status(exit.status, nullptr);
}

// A notification service on the test's bus that holds every toast unanswered until it is let go, as a hung one
// would; it answers the questions about itself at once.
class HeldNotifications {
public:
    HeldNotifications() {
        GError* err = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (address) {
            const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
            conn_ = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &err);
            g_free(address);
        }
        if (conn_) node_ = g_dbus_node_info_new_for_xml(kInterface, &err);
        if (node_) {
            static const GDBusInterfaceVTable vtable{&HeldNotifications::on_call, nullptr, nullptr, {}};
            object_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", node_->interfaces[0],
                                                        &vtable, this, nullptr, &err);
        }
        if (err) {
            ADD_FAILURE() << "the test's notification service: " << err->message;
            g_clear_error(&err);
            return;
        }
        owner_ = g_bus_own_name_on_connection(
            conn_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<HeldNotifications*>(self)->owned_ = true; },
            nullptr, this, nullptr);
    }
    ~HeldNotifications() {
        let_go();
        if (owner_) g_bus_unown_name(owner_);
        if (object_) g_dbus_connection_unregister_object(conn_, object_);
        if (node_) g_dbus_node_info_unref(node_);
        if (conn_) {
            g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
    }
    HeldNotifications(const HeldNotifications&) = delete;
    HeldNotifications& operator=(const HeldNotifications&) = delete;

    bool owned() const { return owned_; }
    // The bodies of the toasts that reached the service, in their order.
    const std::vector<std::string>& bodies() const { return bodies_; }
    // Refuses every toast from now on, with an error of its own.
    void refuse() { refusing_ = true; }
    // Answers what it holds, and every toast from now on at once.
    void let_go() {
        answering_ = true;
        for (auto* call : held_) answer(call);
        held_.clear();
    }

private:
    static constexpr const char* kInterface =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "</interface></node>";

    void answer(GDBusMethodInvocation* call) { g_dbus_method_invocation_return_value(call, g_variant_new("(u)", ++id_)); }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* call, gpointer data) {
        auto* self = static_cast<HeldNotifications*>(data);
        const std::string_view m(method);
        if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "held", "test", "1", "1.2"));
        } else if (m == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
        } else if (m == "CloseNotification") {
            g_dbus_method_invocation_return_value(call, nullptr);
        } else {
            const gchar* body = nullptr;
            g_variant_get_child(params, 4, "&s", &body);
            self->bodies_.emplace_back(body ? body : "");
            if (self->refusing_)
                g_dbus_method_invocation_return_error_literal(call, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "refused by the test");
            else if (self->answering_) self->answer(call);
            else self->held_.push_back(call);
        }
    }

    GDBusConnection* conn_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
    bool owned_ = false;
    bool answering_ = false;
    bool refusing_ = false;
    guint32 id_ = 0;
    std::vector<GDBusMethodInvocation*> held_;
    std::vector<std::string> bodies_;
};

class DesktopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Unbuffered, so that a crash still shows which test it happened in.
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        ::setenv("VELMORA_HOOK_PORT", "0", 1);
        // The workbench's terminals run /bin/sh with a prompt of our own.
        ::setenv("SHELL", "/bin/sh", 1);
        ::setenv("PS1", "velmora-prompt$ ", 1);
        work_ = new std::filesystem::path(std::filesystem::path(std::getenv("HOME")) / "work");
        std::filesystem::create_directories(*work_);
        // The user's browser: a program that notes each address it is given.
        const std::filesystem::path home = std::getenv("HOME");
        std::filesystem::create_directories(home / ".local/share/applications");
        std::filesystem::create_directories(home / ".config");
        std::ofstream(home / "browser") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened-outside\"\n";
        std::filesystem::permissions(home / "browser", std::filesystem::perms::owner_all);
        std::ofstream(home / ".local/share/applications/test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << (home / "browser").string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
        std::ofstream(home / ".config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
               "x-scheme-handler/https=test-browser.desktop\n";
        // A server address changed before this start (a self-hosted service), and a dashboard of the user's own
        // on localhost: their pages reach the commands.
        dashboard_ = new test_support::FakeCloud();
        stranger_ = new test_support::FakeCloud();
        shell::AppConfig config;
        config.server_url = "https://self.example";
        config.frontend_url = dashboard_url();
        config.auto_start_daemon = false;
        ASSERT_TRUE(config.save());
        auto context = app::build_context();
        ASSERT_TRUE(context);
        rt_ = new core::Runtime(2);
        // The settings and the sign-in, as set-up made them for the commands; the daemon is the program's own.
        reached_ = new Reached();
        app::StartupHooks hooks;
        hooks.wire_daemon = [](app::Services& s) {
            reached_->config = s.config;
            reached_->auth = s.auth;
            reached_->registry = s.workbench;
            app::wire_in_process_daemon(s, app::runner_launcher(rt_->executor(), s.task_runner));
        };
        app_ = new Application(std::move(*context), *rt_, std::move(hooks));
        app_->set_folder_picker(std::make_shared<FixedFolderPicker>(*work_));
        test_support::LogCapture logs;
        const bool started = app_->start();
        start_log_ = new std::vector<test_support::LogCapture::Line>(logs.lines());
        ASSERT_TRUE(started) << "the first instance did not start";
        // The program started without a tray host; from now on the session has one (the name alone), as the
        // user's desktop does, so a closed window is hidden. A test takes it away for itself.
        tray_owner_ = own_tray_host();
        ASSERT_TRUE(pump_until([] { return app_->tray_host(); }));
    }
    static guint own_tray_host() {
        return g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                              nullptr, nullptr, nullptr, nullptr);
    }
    static void TearDownTestSuite() {
        delete app_;
        delete reached_;
        rt_->shutdown();
        delete rt_;
        delete stranger_;
        delete dashboard_;
        delete start_log_;
    }

    static std::string dashboard_url() { return fmt::format("http://localhost:{}/dashboard/", dashboard_->port()); }
    // Another user's server on a loopback port.
    static std::string stranger_url() { return fmt::format("http://127.0.0.1:{}/", stranger_->port()); }

    // A window request awaited on the runtime, as the program's commands make it, while the main loop runs.
    static core::Result<void> awaited(boost::asio::awaitable<core::Result<void>> request) {
        auto answer = test_support::start_task(*rt_, std::move(request));
        if (!pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
            return core::fail("the main loop never answered");
        return answer.get();
    }

    // The workbench's and the supervisor's windows open on their loaded pages.
    static bool open_workbench_and_supervisor() {
        if (!app_->window("terminal") && !awaited(app_->desktop()->open_terminal())) return false;
        if (!awaited(app_->desktop()->show_supervisor())) return false;
        for (const char* label : {"terminal", "supervisor"})
            if (!pump_until([&] { return page_loaded(app_->web_view(label)); })) return false;
        return true;
    }

    // Sets the dashboard address the next show_online_window loads.
    static void set_dashboard_address(std::string url) {
        core::block_on(*rt_, [](cloud::SharedConfig config, std::string url) -> boost::asio::awaitable<void> {
            auto cfg = co_await config->write();
            cfg->frontend_url = std::move(url);
        }(reached_->config, std::move(url)));
    }
    // Sets the service's address the cloud client speaks to from now on.
    static void set_server_address(std::string url) {
        core::block_on(*rt_, [](cloud::SharedConfig config, std::string url) -> boost::asio::awaitable<void> {
            auto cfg = co_await config->write();
            cfg->server_url = std::move(url);
        }(reached_->config, std::move(url)));
    }

    struct Reached {
        cloud::SharedConfig config;
        shell::SharedAuthSession auth;
        std::shared_ptr<policy::WorkbenchRegistry> registry;
    };
    static Reached* reached_;
    // What the program logged while it started.
    static std::vector<test_support::LogCapture::Line>* start_log_;
    static test_support::FakeCloud* dashboard_;
    static test_support::FakeCloud* stranger_;
    static core::Runtime* rt_;
    static Application* app_;
    static std::filesystem::path* work_;
    static guint tray_owner_;
};

DesktopTest::Reached* DesktopTest::reached_ = nullptr;
std::vector<test_support::LogCapture::Line>* DesktopTest::start_log_ = nullptr;
test_support::FakeCloud* DesktopTest::dashboard_ = nullptr;
test_support::FakeCloud* DesktopTest::stranger_ = nullptr;
core::Runtime* DesktopTest::rt_ = nullptr;
Application* DesktopTest::app_ = nullptr;
std::filesystem::path* DesktopTest::work_ = nullptr;
guint DesktopTest::tray_owner_ = 0;

TEST_F(DesktopTest, StartsWithTheMainWindowShownOnItsPageAndATrayWithoutAHost) {
    ASSERT_TRUE(app_->window("main"));
    EXPECT_TRUE(app_->visible("main"));
    EXPECT_TRUE(app_->tray_built()) << "set-up went on without a tray host";
    // The icon falls back to one nothing shows: the log says so.
    const auto warned = std::count_if(start_log_->begin(), start_log_->end(), [](const auto& line) {
        return line.level == spdlog::level::warn && line.text.starts_with("desktop: no tray host on the session bus");
    });
    EXPECT_EQ(warned, 1);
    // The dashboard configured on plain http on localhost gets the commands, and the start said so once.
    std::vector<std::string> plain;
    for (const auto& line : *start_log_)
        if (line.text.starts_with("desktop: a configured page address is plain http")) plain.push_back(line.text);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_NE(plain[0].find(dashboard_url()), std::string::npos) << plain[0];
    EXPECT_EQ(plain[0].find("self.example"), std::string::npos) << plain[0];
    EXPECT_FALSE(app_->window("terminal"));
    EXPECT_FALSE(app_->window("supervisor"));
    ASSERT_TRUE(pump_until([] { return page_loaded(app_->web_view("main")); }));
    EXPECT_STREQ(webkit_web_view_get_uri(app_->web_view("main")), "velmora-app://localhost/index.html");
    // The start page: its dashboard scripts resolve to the page itself and never run; after its splash it offers
    // the ways on, and then nothing on it turns any more (an endless spinner keeps the program drawing).
    auto splash = run_script(app_->web_view("main"),
                             "const q = s => document.querySelector(s)?.textContent;"
                             "return [document.title, q('.label'), document.getElementById('root').children.length,"
                             " typeof window.__VELMORA__.invoke];");
    ASSERT_TRUE(splash.ok) << splash.text;
    EXPECT_EQ(nlohmann::json::parse(splash.text), nlohmann::json::parse(R"(["tolvek", "tolvek", 1, "function"])"));
    EXPECT_TRUE(page_until(app_->web_view("main"),
                           "const shown = id => document.getElementById(id)?.offsetParent != null;"
                           "return shown('open-dashboard') && shown('open-supervisor') &&"
                           " document.querySelector('.spinner').offsetParent === null &&"
                           " document.getAnimations().length === 0 &&"
                           " document.querySelector('.title').textContent === '欢迎使用 Velmora';"))
        << run_script(app_->web_view("main"), "return document.body.innerHTML;").text;
}

TEST_F(DesktopTest, TheWindowsCarryTheProgramsIconAndTheTrayItsImage) {
    GdkPixbuf* icon = gtk_window_get_icon(app_->window("main"));
    ASSERT_TRUE(icon) << "the main window has no icon";
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    // The square's colour, #2D5BFF, at its corner.
    const guchar* px = gdk_pixbuf_get_pixels(icon);
    EXPECT_EQ((std::array<int, 3>{px[0], px[1], px[2]}), (std::array<int, 3>{0x2d, 0x5b, 0xff}));
    const auto tray = std::filesystem::path(std::getenv("HOME")) / ".local/share/icons/hicolor/512x512/apps/velmora-tray.png";
    GError* err = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(tray.c_str(), &err);
    ASSERT_TRUE(image) << (err ? err->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(image), 512);
    EXPECT_EQ(gdk_pixbuf_get_height(image), 512);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
    g_object_unref(image);
}

TEST_F(DesktopTest, AScreenshotOfTheDisplayShowsThePage) {
    // The splash: a large area of the page's background and the spinner and label in the accent colour.
    EXPECT_TRUE(shows_page(gdk_get_default_root_window(), true)) << "the screenshot shows no splash";
}

TEST_F(DesktopTest, TheMainWindowsGeometryIsSaved) {
    ASSERT_TRUE(pump_until([] { return app::load_window_state().has_value(); }));
    auto state = app::load_window_state();
    EXPECT_GT(state->width, 0);
    EXPECT_GT(state->height, 0);
}

TEST_F(DesktopTest, APageInvokeReachesARealCommandAndAnswers) {
    auto answer = run_script(app_->web_view("main"), "return await window.__VELMORA__.invoke('open_terminal_window');");
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
    EXPECT_TRUE(pump_until([] { return app_->visible("terminal"); }));

    auto unknown = run_script(app_->web_view("main"),
                              "try { await window.__VELMORA__.invoke('no_such_command', {}); return 'answered'; }"
                              " catch (e) { return typeof e === 'string' ? e : 'not the message string'; }");
    EXPECT_EQ(unknown.text, "\"Command no_such_command not found\"");
    // A name holding a NUL is named whole, not cut at the NUL into another command's name.
    auto nul = run_script(app_->web_view("main"),
                          "try { await window.__VELMORA__.invoke('runtime_list\\u0000x', {}); return 'answered'; }"
                          " catch (e) { return e; }");
    EXPECT_EQ(nul.text, "\"Command runtime_list\\\\u0000x not found\"");
}

TEST_F(DesktopTest, TheWorkbenchAndSupervisorPagesRunTheirScriptsAndReachRealCommands) {
    ASSERT_TRUE(awaited(app_->desktop()->open_terminal()));
    ASSERT_TRUE(awaited(app_->desktop()->show_supervisor()));
    for (const char* label : {"terminal", "supervisor"}) {
        ASSERT_TRUE(pump_until([&] { return page_loaded(app_->web_view(label)); })) << label;
    }
    EXPECT_STREQ(webkit_web_view_get_uri(app_->web_view("terminal")), "velmora-app://localhost/terminal/index.html");
    EXPECT_STREQ(webkit_web_view_get_uri(app_->web_view("supervisor")),
                 "velmora-app://localhost/supervisor/index.html");

    // The workbench's module scripts and chunks come from the embedded store and draw the page.
    EXPECT_TRUE(pump_until([] {
        auto drawn = run_script(app_->web_view("terminal"), "return document.getElementById('root').children.length;");
        return drawn.ok && drawn.text != "0";
    })) << "the workbench page drew nothing";
    // The supervisor page's own script asked for its start-up data and showed the answer, whatever it was.
    EXPECT_TRUE(pump_until([] {
        auto shown = run_script(app_->web_view("supervisor"),
                                "return document.getElementById('server-url').value !== '' ||"
                                " document.getElementById('server-status').textContent !== '';");
        return shown.ok && shown.text == "true";
    })) << "the supervisor page's script never heard back";

    // From each page, a window command round trip brings the main window forward.
    for (const char* label : {"terminal", "supervisor"}) {
        auto answer = run_script(app_->web_view(label), "return await window.__VELMORA__.invoke('focus_main_window');");
        EXPECT_TRUE(answer.ok) << label << ": " << answer.text;
        EXPECT_EQ(answer.text, "null") << label;
    }
    EXPECT_TRUE(app_->visible("main"));
    gtk_window_close(app_->window("supervisor"));
    gtk_window_close(app_->window("terminal"));
    EXPECT_TRUE(pump_until([] { return !app_->visible("supervisor") && app_->window("terminal") == nullptr; }));
}

TEST_F(DesktopTest, TheProgramsWindowsShareOneWebProcess) {
    auto open_both = [] {
        ASSERT_TRUE(awaited(app_->desktop()->open_terminal()));
        ASSERT_TRUE(awaited(app_->desktop()->show_supervisor()));
        for (const char* label : {"main", "terminal", "supervisor"}) {
            ASSERT_TRUE(pump_until([&] { return page_loaded(app_->web_view(label)); })) << label;
            ASSERT_TRUE(page_until(app_->web_view(label), "return typeof window.__VELMORA__ === 'object';")) << label;
        }
    };
    open_both();
    EXPECT_EQ(web_processes(), 1) << "the main, workbench and supervisor windows";
    // A window opened after one has gone joins the process of those still open.
    gtk_window_close(app_->window("terminal"));
    ASSERT_TRUE(pump_until([] { return app_->window("terminal") == nullptr; }));
    open_both();
    EXPECT_EQ(web_processes(), 1) << "after the workbench window was opened again";
    // Each window still answers its own page: the terminal's command reaches the terminal window.
    auto answer = run_script(app_->web_view("terminal"), "return await window.__VELMORA__.invoke('focus_main_window');");
    EXPECT_TRUE(answer.ok) << answer.text;
    gtk_window_close(app_->window("supervisor"));
    gtk_window_close(app_->window("terminal"));
    EXPECT_TRUE(pump_until([] { return !app_->visible("supervisor") && app_->window("terminal") == nullptr; }));
}

TEST_F(DesktopTest, APageCannotReachTheNativeHandlerDirectly) {
    auto direct = run_script(app_->web_view("main"),
                             "return typeof (window.webkit && window.webkit.messageHandlers &&"
                             " window.webkit.messageHandlers.velmora);");
    EXPECT_EQ(direct.text, "\"undefined\"");
}

// With a tray host, closing the main window hides it: the tray leads back. Without one nothing would, so the window
// is iconified instead (it stays in the task list), which is logged once.
TEST_F(DesktopTest, ClosingTheMainWindowHidesItOnlyWhenATrayHostLeadsBack) {
    ASSERT_TRUE(app_->tray_host());
    gtk_window_close(app_->window("main"));
    ASSERT_TRUE(pump_until([] { return !app_->visible("main"); }));
    ASSERT_TRUE(app_->window("main")) << "the main window was destroyed, not hidden";
    auto shown = awaited(app_->desktop()->show_main_with_url(std::nullopt));
    EXPECT_TRUE(shown);
    EXPECT_TRUE(pump_until([] { return app_->visible("main"); }));

    // The tray host goes (a shell extension switched off).
    g_bus_unown_name(tray_owner_);
    ASSERT_TRUE(pump_until([] { return !app_->tray_host(); }));
    test_support::LogCapture logs;
    for (int round = 0; round < 2; ++round) {
        gtk_window_close(app_->window("main"));
        // The close went through the main loop: an idle of lower priority has run after it.
        bool turned = false;
        g_idle_add_full(G_PRIORITY_LOW, +[](gpointer data) -> gboolean { *static_cast<bool*>(data) = true; return FALSE; },
                        &turned, nullptr);
        ASSERT_TRUE(pump_until([&] { return turned && logs.starting_with("desktop: no tray host").size() == 1; }));
        EXPECT_TRUE(app_->visible("main")) << "hidden with nothing to lead back to it";
    }
    EXPECT_EQ(logs.starting_with("desktop: no tray host, so a closed window is iconified").size(), 1u);
    tray_owner_ = own_tray_host();
    EXPECT_TRUE(pump_until([] { return app_->tray_host(); }));
    gtk_window_deiconify(app_->window("main"));
}

TEST_F(DesktopTest, ClosingTheTerminalWindowClosesIt) {
    if (!app_->window("terminal")) {
        ASSERT_TRUE(awaited(app_->desktop()->open_terminal()));
    }
    gtk_window_close(app_->window("terminal"));
    EXPECT_TRUE(pump_until([] { return app_->window("terminal") == nullptr; }));
}

// The workbench window closed by the window manager: its shells end as a tab's "x" ends them (a job running in
// one too), its tabs leave the registry, and opening it again starts one shell per tab, not one more.
TEST_F(DesktopTest, ClosingTheWorkbenchEndsItsShellsAndTabsAndReopeningAddsNone) {
    if (auto* terminal = app_->window("terminal")) {
        gtk_window_close(terminal);
        ASSERT_TRUE(pump_until([] { return app_->window("terminal") == nullptr; }));
    }
    const auto folder = *work_ / "closing";
    std::filesystem::create_directories(folder);
    workbench::WorkbenchState layout;
    workbench::WindowConfig w;
    w.id = "w_close";
    w.cwd = folder.string();
    w.title = "shell · closing";
    w.layout = {.group = "closing", .split = "none", .order = 0};
    layout.windows.push_back(w);
    ASSERT_TRUE(workbench::terminal_workbench_save(layout));
    const size_t shells_before = our_processes("sh").size();
    auto open_with_prompt = [&] {
        ASSERT_TRUE(awaited(app_->desktop()->open_terminal()));
        ASSERT_TRUE(pump_until([] { return page_loaded(app_->web_view("terminal")); }));
        ASSERT_TRUE(page_until(app_->web_view("terminal"),
                               std::string("return (() => {") + kTerminalText + "})().includes('velmora-prompt$');"))
            << "the shell's prompt never showed";
    };
    const std::string cwd = policy::canonical_cwd(folder.string());
    auto registered = [&] {
        auto tab = reached_->registry->resolve(cwd, "");
        return tab && tab->window_id == "w_close";
    };
    open_with_prompt();
    auto typed = run_script(app_->web_view("terminal"),
                            "document.querySelector('.term-box').terminal.input('sleep 4242\\r', true); return true;");
    ASSERT_TRUE(typed.ok) << typed.text;
    ASSERT_TRUE(pump_until([] { return our_processes("sleep", "4242").size() == 1; })) << "the sleep never ran";
    ASSERT_TRUE(pump_until(registered)) << "the tab was never registered";
    EXPECT_EQ(our_processes("sh").size(), shells_before + 1);

    gtk_window_close(app_->window("terminal"));
    ASSERT_TRUE(pump_until([] { return app_->window("terminal") == nullptr; }));
    EXPECT_TRUE(pump_until([&] { return our_processes("sleep", "4242").empty() && our_processes("sh").size() == shells_before; }))
        << "the closed workbench's shell or its job still runs";
    EXPECT_TRUE(pump_until([&] { return !registered(); })) << "the closed workbench's tab is still registered";

    open_with_prompt();
    EXPECT_EQ(our_processes("sh").size(), shells_before + 1) << "opened again, the workbench added a shell";
    EXPECT_TRUE(pump_until(registered));
    gtk_window_close(app_->window("terminal"));
    ASSERT_TRUE(pump_until([] { return app_->window("terminal") == nullptr; }));
    EXPECT_TRUE(pump_until([&] { return our_processes("sh").size() == shells_before && !registered(); }));
    ASSERT_TRUE(workbench::terminal_workbench_save(workbench::WorkbenchState{}));
}

// A layout file that cannot be read (one that does not parse, a folder in its place) is set aside as the workbench
// opens, and the page says so and where it went; a save that fails is said on the page too.
TEST_F(DesktopTest, TheWorkbenchSaysWhenItsLayoutCouldNotBeReadOrSaved) {
    if (auto* terminal = app_->window("terminal")) {
        gtk_window_close(terminal);
        ASSERT_TRUE(pump_until([] { return app_->window("terminal") == nullptr; }));
    }
    const auto path = *workbench::workbench_path();
    auto aside = [&] {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
            if (e.path().filename().string().starts_with(path.filename().string() + ".corrupt-")) out.push_back(e.path());
        return out;
    };
    for (const auto& old : aside()) std::filesystem::remove_all(old);
    const std::string notice = "return document.querySelector('.layout-notice')?.textContent ?? '';";
    auto open = [] {
        ASSERT_TRUE(awaited(app_->desktop()->open_terminal()));
        ASSERT_TRUE(pump_until([] { return page_loaded(app_->web_view("terminal")); }));
    };
    auto close = [] {
        gtk_window_close(app_->window("terminal"));
        ASSERT_TRUE(pump_until([] { return app_->window("terminal") == nullptr; }));
    };
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder" : "a file that does not parse");
        std::filesystem::remove_all(path);
        if (folder) std::filesystem::create_directories(path / "inside");
        else std::ofstream(path) << "{\"windows\": [";
        open();
        const std::string told = std::string("return (() => {") + notice + "})().includes(" +
                                 nlohmann::json("set aside as " + path.string() + ".corrupt-").dump() + ");";
        EXPECT_TRUE(page_until(app_->web_view("terminal"), told)) << run_script(app_->web_view("terminal"), notice).text;
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(aside().size(), 1u);
        for (const auto& old : aside()) std::filesystem::remove_all(old);
        close();
    }

    // A folder comes in the layout's place once the workbench has read it: the next change is not saved, and the
    // page says why.
    workbench::WorkbenchState stored;
    const auto kept = *work_ / "kept";
    std::filesystem::create_directories(kept);
    stored.local_dirs.push_back({"kept", kept.string()});
    ASSERT_TRUE(workbench::terminal_workbench_save(stored));
    open();
    WebKitWebView* view = app_->web_view("terminal");
    ASSERT_TRUE(page_until(view, "return document.querySelector('.add-dir') != null && [...document.querySelectorAll('.node')]"
                                 ".some(n => n.textContent.includes(" + nlohmann::json(kept.string()).dump() + "));"))
        << "the stored layout was never shown";
    std::filesystem::remove(path);
    std::filesystem::create_directories(path / "inside");
    ASSERT_TRUE(run_script(view, "document.querySelector('.add-dir').click(); return true;").ok);
    const std::string failed = std::string("return (() => {") + notice + "})().includes(" +
                               nlohmann::json("布局未能保存：writing " + path.string()).dump() + ");";
    EXPECT_TRUE(page_until(view, failed)) << run_script(view, notice).text;
    close();
    std::filesystem::remove_all(path);
    ASSERT_TRUE(workbench::terminal_workbench_save(workbench::WorkbenchState{}));
}

// Window requests made on the runtime wait for the main loop without holding the runtime's threads: while the
// loop is not run the runtime still runs other work, and once it runs every request gets its own answer.
// A toast waits for the notification service's answer on a thread of its own: while the service holds every toast
// unanswered, the tasks that showed them (one on each of the runtime's threads) have gone on and nothing failed;
// once it answers, every toast reaches it, each task's in order. A toast the service refuses is logged.
TEST_F(DesktopTest, ToastsWaitForTheNotificationServiceOffTheRuntimesThreadsAndAllAreShown) {
    HeldNotifications service;
    ASSERT_TRUE(pump_until([&] { return service.owned(); }));
    test_support::LogCapture logs;
    auto done = std::make_shared<std::atomic<int>>(0);
    for (const char* task : {"a", "b"}) {
        core::spawn_detached(
            rt_->executor(),
            [](std::shared_ptr<app::Desktop> desktop, std::string task,
               std::shared_ptr<std::atomic<int>> done) -> boost::asio::awaitable<void> {
                desktop->show_toast("Velmora", task + "0");
                desktop->show_toast("Velmora", task + "1");
                ++*done;
                co_return;
            }(app_->desktop(), task, done),
            "test_toasts");
    }
    ASSERT_TRUE(pump_until([&] { return *done == 2 && !service.bodies().empty(); }));
    EXPECT_EQ(service.bodies().size(), 1u) << "the toasts are shown one at a time";
    EXPECT_TRUE(logs.starting_with("OS notification failed").empty()) << "a toast waited on a runtime thread";

    service.let_go();
    ASSERT_TRUE(pump_until([&] { return service.bodies().size() == 4; }));
    auto bodies = service.bodies();
    const auto at = [&](const char* b) { return std::find(bodies.begin(), bodies.end(), b) - bodies.begin(); };
    EXPECT_LT(at("a0"), at("a1"));
    EXPECT_LT(at("b0"), at("b1"));
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"a0", "a1", "b0", "b1"}));
    EXPECT_TRUE(logs.starting_with("OS notification failed").empty());

    service.refuse();
    app_->desktop()->show_toast("Velmora", "refused");
    ASSERT_TRUE(pump_until([&] { return !logs.starting_with("OS notification failed").empty(); }));
    const auto failed = logs.starting_with("OS notification failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].text.find("refused by the test"), std::string::npos) << failed[0].text;
    EXPECT_EQ(failed[0].level, spdlog::level::warn);
}

TEST_F(DesktopTest, ManyWindowRequestsFromTheRuntimeAllAnswerAndHoldNoThreadMeanwhile) {
    ASSERT_TRUE(pump_until([] { return page_loaded(app_->web_view("main")); }));
    const std::string main_address = webkit_web_view_get_uri(app_->web_view("main"));
    constexpr size_t kRequests = 64;
    struct Answers {
        std::mutex mu;
        std::vector<std::string> addresses;
        size_t shown = 0;
    };
    auto answers = std::make_shared<Answers>();
    for (size_t i = 0; i < kRequests; ++i) {
        core::spawn_detached(
            rt_->executor(),
            [](std::shared_ptr<app::Desktop> desktop, std::shared_ptr<Answers> answers) -> boost::asio::awaitable<void> {
                std::string label = "main";
                auto address = co_await desktop->window_address(std::move(label));
                auto shown = co_await desktop->show_main_with_url(std::nullopt);
                std::lock_guard lock(answers->mu);
                answers->addresses.push_back(address.value_or("(none)"));
                answers->shown += shown.has_value();
            }(app_->desktop(), answers),
            "test_window_requests");
    }
    auto other = test_support::start_task(*rt_, []() -> boost::asio::awaitable<int> { co_return 7; }());
    ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the waiting window requests hold the runtime's threads";
    EXPECT_EQ(other.get(), 7);
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(answers->mu);
        return answers->addresses.size() == kRequests;
    }));
    std::lock_guard lock(answers->mu);
    EXPECT_EQ(answers->shown, kRequests);
    EXPECT_EQ(answers->addresses, std::vector<std::string>(kRequests, main_address));
}

// The main loop ends, as the exit's last step ends it, with a window request it has not served: the request fails
// "the program is ending" and its task goes on; one made after that fails at once; and should the loop turn again
// (the program's never does, a test's may), what it refused is not carried out.
TEST_F(DesktopTest, AWindowRequestTheEndingLoopDoesNotServeIsRefusedAndItsTaskGoesOn) {
    ASSERT_FALSE(app_->window("terminal"));
    auto open_terminal = [](std::shared_ptr<app::Desktop> desktop,
                            std::shared_ptr<std::atomic<bool>> asking) -> boost::asio::awaitable<core::Result<void>> {
        asking->store(true);
        co_return co_await desktop->open_terminal();
    };
    auto asking = std::make_shared<std::atomic<bool>>(false);
    auto waiting = test_support::start_task(*rt_, open_terminal(app_->desktop(), asking));
    // The loop is not run meanwhile: the request waits in it.
    ASSERT_TRUE(test_support::eventually([&] { return asking->load(); }));
    close_main_thread();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the task waits for the ended loop";
    auto refused = waiting.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "the program is ending");

    auto late = test_support::start_task(*rt_, open_terminal(app_->desktop(), asking));
    ASSERT_EQ(late.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a request after the end waits";
    auto refused_late = late.get();
    ASSERT_FALSE(refused_late);
    EXPECT_EQ(refused_late.error().full(), "the program is ending");

    open_main_thread();
    // Served after whatever the loop still held: the refused request's turn came and did nothing.
    auto address = std::make_shared<std::optional<std::string>>("not asked");
    ASSERT_TRUE(awaited([](std::shared_ptr<app::Desktop> desktop,
                           std::shared_ptr<std::optional<std::string>> out) -> boost::asio::awaitable<core::Result<void>> {
        std::string label = "terminal";
        *out = co_await desktop->window_address(std::move(label));
        co_return core::Result<void>{};
    }(app_->desktop(), address)));
    EXPECT_EQ(*address, std::nullopt);
    EXPECT_FALSE(app_->window("terminal"));
}

TEST_F(DesktopTest, ASecondLaunchWithATerminalLinkReachesTheFirstInstance) {
    ASSERT_TRUE(pump_until([] { return page_loaded(app_->web_view("main")); }));
    auto listening = run_script(app_->web_view("main"),
                                "window.__seen = []; window.__VELMORA__.listen('velmora://bridge', e => "
                                "window.__seen.push(e)); return true;");
    ASSERT_TRUE(listening.ok) << listening.text;
    ASSERT_FALSE(app_->window("terminal"));

    EXPECT_TRUE(second_launch("velmora://terminal?window=w-7"));
    EXPECT_TRUE(pump_until([] { return app_->visible("terminal"); }));
    bool focused = pump_until([] {
        auto seen = run_script(app_->web_view("main"), "return window.__seen;");
        auto list = nlohmann::json::parse(seen.text, nullptr, false);
        if (!list.is_array()) return false;
        for (const auto& e : list) {
            if (e.value("topic", "") == "workbench" && e.value("action", "") == "focus" &&
                e["payload"].value("windowId", "") == "w-7")
                return true;
        }
        return false;
    });
    EXPECT_TRUE(focused) << "the page did not hear the workbench focus";
}

// ---- The pages in the real windows, with the real command table, real pseudo-terminals and /bin/sh ----

TEST_F(DesktopTest, TheHostObjectIsWhatReadmeSaysInTheRealWindow) {
    ASSERT_TRUE(pump_until([] { return page_loaded(app_->web_view("main")); }));
    auto keys = run_script(app_->web_view("main"),
                           "return [Object.keys(window.__VELMORA__).sort(), Object.isFrozen(window.__VELMORA__),"
                           " typeof window.__velmoraDeliver];");
    ASSERT_TRUE(keys.ok) << keys.text;
    auto members = readme_host_members();
    ASSERT_FALSE(members.empty()) << "README.md lost its window.__VELMORA__ block";
    EXPECT_EQ(nlohmann::json::parse(keys.text), (nlohmann::json{members, true, "undefined"}));
}

TEST_F(DesktopTest, AWorkbenchTerminalShowsThePromptTheOutputOfEchoAndTheEndBanner) {
    ASSERT_TRUE(awaited(app_->desktop()->open_terminal()));
    ASSERT_TRUE(pump_until([] { return page_loaded(app_->web_view("terminal")); }));
    WebKitWebView* view = app_->web_view("terminal");
    // "+ 添加本地目录" asks the folder dialog (the test's picker answers the work folder); opening the new
    // directory node starts a shell window in it. The button is pressed as soon as it shows: a folder added
    // while the stored layout is still being read is kept.
    ASSERT_TRUE(page_until(view, "const b = document.querySelector('.add-dir'); if (!b) return false; b.click(); return true;"));
    const std::string node = "[...document.querySelectorAll('.node')].find(n => n.textContent.includes(" +
                             nlohmann::json(work_->string()).dump() + "))";
    ASSERT_TRUE(page_until(view, "const n = " + node + "; if (!n) return false; n.click(); return true;"))
        << "the added folder never showed";
    auto text_has = [&](const std::string& needle) {
        return page_until(view, std::string("return (() => {") + kTerminalText + "})().includes(" +
                                    nlohmann::json(needle).dump() + ");");
    };
    EXPECT_TRUE(text_has("velmora-prompt$")) << "the shell's prompt never showed";

    // Typed through the emulator, as keystrokes are: the page writes them to the pseudo-terminal.
    auto typed = run_script(view, "document.querySelector('.term-box').terminal.input('echo out-$((6*7))\\r', true); return true;");
    ASSERT_TRUE(typed.ok) << typed.text;
    EXPECT_TRUE(text_has("out-42")) << "the echo's output never showed";
    typed = run_script(view, "document.querySelector('.term-box').terminal.input('exit\\r', true); return true;");
    ASSERT_TRUE(typed.ok) << typed.text;
    EXPECT_TRUE(text_has("Session ended.")) << "the end banner never showed";
}

TEST_F(DesktopTest, AnInterventionRaisesTheWorkbenchWindow) {
    if (!app_->window("terminal")) {
        ASSERT_TRUE(awaited(app_->desktop()->open_terminal()));
    }
    ASSERT_TRUE(pump_until([] { return page_loaded(app_->web_view("terminal")); }));
    WebKitWebView* view = app_->web_view("terminal");
    ASSERT_TRUE(page_until(view, "return document.querySelectorAll('.window-row').length > 0;"));
    auto id = run_script(view, "return document.querySelector('.tab').dataset.window;");
    ASSERT_TRUE(id.ok) << id.text;
    const std::string window_id = nlohmann::json::parse(id.text).get<std::string>();

    gtk_widget_hide(GTK_WIDGET(app_->window("terminal")));
    ASSERT_TRUE(pump_until([] { return !app_->visible("terminal"); }));
    // The hook gate's own call.
    shell::bridge::emit_native(app_->desktop().get(), "workbench", "intervention",
                               nlohmann::json{{"windowId", window_id}, {"cwd", work_->string()},
                                              {"toolName", "Bash"}, {"reason", "needs a human"}});
    EXPECT_TRUE(pump_until([] { return app_->visible("terminal"); })) << "the window stayed hidden";
    EXPECT_TRUE(page_until(view, "return document.querySelector('.window-row .red-dot') !== null;"));
}

TEST_F(DesktopTest, ASessionStartedFromAPageStreamsItsStdoutLinesToAListener) {
    if (!app_->window("terminal")) {
        ASSERT_TRUE(awaited(app_->desktop()->open_terminal()));
    }
    ASSERT_TRUE(pump_until([] { return page_loaded(app_->web_view("terminal")); }));
    WebKitWebView* view = app_->web_view("terminal");
    auto started = run_script(view, "window.__lines = [];"
                                    "window.__VELMORA__.listen('velmora://bridge', (env) => {"
                                    "  if (env.topic === 'runtime_session' && env.action === 'stdout')"
                                    "    window.__lines.push([env.payload.session_id, env.payload.line]); });"
                                    "const s = await window.__VELMORA__.invoke('runtime_create_session', {args: {"
                                    "  runtime_kind: 'shell', workspace_path: " +
                                        nlohmann::json(work_->string()).dump() +
                                        ", prompt: 'echo line-one; echo line-two'}});"
                                        "window.__session = s.id; return s.id;");
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_TRUE(page_until(view, "return window.__lines.filter(l => l[0] === window.__session).length >= 2;"));
    auto lines = run_script(view, "return window.__lines.filter(l => l[0] === window.__session).map(l => l[1]);");
    EXPECT_EQ(nlohmann::json::parse(lines.text), (nlohmann::json{"line-one", "line-two"}));
}

namespace {

std::string flood_envelope(const char* topic, long n) {
    return core::json::compact(shell::BridgeEnvelope::native(topic, "line", nlohmann::json{{"n", n}}).to_json());
}

// In the window's relay world: from now on each script of events the program sends the window is kept, as text.
void keep_sent(WebKitWebView* view) {
    auto kept = run_script(view,
                           "if (!window.__sent) { const deliver = window.__velmoraDeliver; window.__sent = [];"
                           "  window.__velmoraDeliver = (text) => { window.__sent.push(text); deliver(text); }; }"
                           "window.__sent.length = 0; return true;",
                           "velmora-bridge");
    EXPECT_TRUE(kept.ok) << kept.text;
}

std::string sent_to(WebKitWebView* view, const std::string& body) {
    return run_script(view, body, "velmora-bridge").text;
}

// The page's listen has reached the program once a later message of the page has been answered.
constexpr const char* kSettled = "await window.__VELMORA__.appName().catch(() => null);";

}  // namespace

// Envelopes emitted on the runtime's threads while the main loop is busy wait in one queue; then each window is sent,
// in one script, what its page listens to: the workbench one topic, the supervisor page the whole event (as the
// dashboard may). Each listener gets every envelope once, in order, and a window whose page listens to neither is
// sent none; once the workbench stops listening it is sent no more.
TEST_F(DesktopTest, EnvelopesReachOnlyTheWindowsThatListenToThemInOrderAndOnceEach) {
    if (!app_->window("terminal")) {
        ASSERT_TRUE(awaited(app_->desktop()->open_terminal()));
    }
    ASSERT_TRUE(awaited(app_->desktop()->show_supervisor()));
    ASSERT_TRUE(awaited(app_->desktop()->show_main_with_url(std::nullopt)));
    for (const char* label : {"main", "terminal", "supervisor"})
        ASSERT_TRUE(pump_until([&] { return page_loaded(app_->web_view(label)); })) << label;
    WebKitWebView* main = app_->web_view("main");
    WebKitWebView* terminal = app_->web_view("terminal");
    WebKitWebView* supervisor = app_->web_view("supervisor");
    // Fresh pages, which listen to their own topics alone, not to what earlier tests had them listen to.
    for (auto* view : {main, terminal, supervisor}) ASSERT_TRUE(run_script(view, "window.__old = true; return true;").ok);
    webkit_web_view_load_uri(main, "velmora-app://localhost/index.html");
    for (auto* view : {terminal, supervisor}) webkit_web_view_reload(view);
    for (auto* view : {main, terminal, supervisor}) {
        ASSERT_TRUE(page_until(view, "return window.__old === undefined && document.readyState === 'complete';"));
        keep_sent(view);
    }
    auto listened = run_script(terminal, std::string("window.__a = [];"
                                                     "window.__stopA = window.__VELMORA__.listen('velmora://bridge',"
                                                     "  (e) => window.__a.push(e.payload.n), 'flood-a');") +
                                             kSettled + "return true;");
    ASSERT_TRUE(listened.ok) << listened.text;
    listened = run_script(supervisor, std::string("window.__all = [];"
                                                  "window.__VELMORA__.listen('velmora://bridge', (e) => {"
                                                  "  if (e.topic.startsWith('flood-')) window.__all.push([e.topic, e.payload.n]); });") +
                                          kSettled + "return true;");
    ASSERT_TRUE(listened.ok) << listened.text;

    // The main loop waits meanwhile: everything is queued before it sends any of it.
    core::block_on(*rt_, [](std::shared_ptr<app::Desktop> desktop) -> boost::asio::awaitable<void> {
        shell::BridgeBatch first, second;
        for (long n = 0; n < 200; ++n) first.add("flood-a", flood_envelope("flood-a", n));
        for (long n = 201; n <= 400; ++n) second.add("flood-a", flood_envelope("flood-a", n));
        (void)desktop->emit_bridge(first);
        (void)desktop->emit_all(shell::kBridgeEvent, flood_envelope("flood-b", 200));
        (void)desktop->emit_bridge(second);
        co_return;
    }(app_->desktop()));
    EXPECT_TRUE(page_until(supervisor, "return window.__all.length >= 401;"));
    EXPECT_TRUE(page_until(terminal, "return window.__a.length >= 400;"));
    nlohmann::json a = nlohmann::json::array(), all = nlohmann::json::array();
    for (long n = 0; n <= 400; ++n) {
        if (n != 200) a.push_back(n);
        all.push_back({n == 200 ? "flood-b" : "flood-a", n});
    }
    EXPECT_EQ(nlohmann::json::parse(run_script(terminal, "return window.__a;").text), a);
    EXPECT_EQ(nlohmann::json::parse(run_script(supervisor, "return window.__all;").text), all);
    EXPECT_EQ(sent_to(terminal, "return window.__sent.filter((t) => t.includes('flood-')).length;"), "1");
    EXPECT_EQ(sent_to(supervisor, "return window.__sent.filter((t) => t.includes('flood-')).length;"), "1");
    EXPECT_EQ(sent_to(terminal, "return window.__sent.some((t) => t.includes('flood-b'));"), "false");
    EXPECT_EQ(sent_to(main, "return window.__sent.some((t) => t.includes('flood-'));"), "false");

    // The workbench stops listening: what follows reaches the supervisor page alone.
    ASSERT_TRUE(run_script(terminal, std::string("window.__stopA();") + kSettled + "return true;").ok);
    keep_sent(terminal);
    (void)app_->desktop()->emit_all(shell::kBridgeEvent, flood_envelope("flood-a", 401));
    EXPECT_TRUE(page_until(supervisor, "return window.__all.length >= 402;"));
    EXPECT_EQ(sent_to(terminal, "return window.__sent.some((t) => t.includes('flood-'));"), "false");
    EXPECT_EQ(run_script(terminal, "return window.__a.length;").text, "400");
}

// A read of a session's output goes to the pages as one run, its lines and the envelope around them, over as many
// scripts as its size takes: a page that listens to the whole event and one that listens to the session topic each
// get every line's envelope once, in order, the one the envelope's writer makes for that line, keys in order,
// whatever the line holds.
TEST_F(DesktopTest, TheLinesOfARunReachThePagesAsTheEnvelopeOfEachLine) {
    ASSERT_TRUE(open_workbench_and_supervisor());
    WebKitWebView* terminal = app_->web_view("terminal");
    WebKitWebView* supervisor = app_->web_view("supervisor");
    const std::string keep = "(e) => { if (e.topic === 'runtime_session') window.__run.push(JSON.stringify(e)); }";
    for (auto [view, topic] : {std::pair{terminal, ", 'runtime_session'"}, std::pair{supervisor, ""}}) {
        auto listened = run_script(view, "window.__run = []; window.__stopRun = window.__VELMORA__.listen("
                                         "'velmora://bridge', " + keep + topic + ");" + kSettled + "return true;");
        ASSERT_TRUE(listened.ok) << listened.text;
    }
    // Within a run each line is an event of its own: a handler that stops at the tenth line hears ten, and one it
    // adds then hears every line after that one.
    auto changing = run_script(supervisor, "const c = window.__changing = {a: 0, b: 0};"
                                           "const stopA = window.__VELMORA__.listen('velmora://bridge', (e) => {"
                                           "  if (e.topic !== 'runtime_session' || ++c.a !== 10) return;"
                                           "  stopA();"
                                           "  window.__stopB = window.__VELMORA__.listen('velmora://bridge', (f) => {"
                                           "    if (f.topic === 'runtime_session') c.b += 1; }); });"
                                           "return true;");
    ASSERT_TRUE(changing.ok) << changing.text;
    const std::string odd_lines[] = {
        "say \"hi\" and 'bye'",
        "C:\\path \\n \\\\ \\'",
        std::string("tab\tbell\x07nul") + '\0' + "esc\x1b[0m del\x7f",
        "bad \xff\xfe byte",
        "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 \xe2\x80\xa9 </script> ${x} `",
        "",
        "a\rb",
        "line\r",
    };
    std::string bytes;
    for (int n = 0; n < 3000; ++n)
        bytes += (n == 1500 ? std::string(70'000, 'y') : odd_lines[n % std::size(odd_lines)]) + " " + std::to_string(n) + "\n";
    model::LineSplitter splitter;
    model::OutputLines block{"id \"with\" \\ quotes", false, "2026-03-01T10:00:00.123+00:00", ""};
    for (const auto& line : splitter.feed(bytes)) block.lines += line + "\n";
    shell::BridgeBatch batch;
    model::add_to_pages(batch, {model::LogEntry(block)}, 1'767'225'600'123);
    ASSERT_EQ(batch.parts(), 1u);
    ASSERT_TRUE(batch.part(0).is_run());
    const auto expected = batch.envelopes();
    ASSERT_EQ(expected.size(), 3000u);
    core::block_on(*rt_, [](std::shared_ptr<app::Desktop> desktop, const shell::BridgeBatch& b) -> boost::asio::awaitable<void> {
        (void)desktop->emit_bridge(b);
        co_return;
    }(app_->desktop(), batch));
    for (auto* view : {terminal, supervisor}) {
        EXPECT_TRUE(page_until(view, "return window.__run.length >= 3000;"));
        const auto got = nlohmann::json::parse(run_script(view, "return window.__run;").text);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got[i].get<std::string>(), expected[i]) << i;
        ASSERT_TRUE(run_script(view, std::string("window.__stopRun();") + kSettled + "return true;").ok);
    }
    EXPECT_EQ(run_script(supervisor, "return [window.__changing.a, window.__changing.b];").text, "[10,2990]");
    ASSERT_TRUE(run_script(supervisor, std::string("window.__stopB();") + kSettled + "return true;").ok);
}

// A thread of its own (as a terminal's reader is) floods the workbench page with envelopes, faster than a page takes
// them, while the supervisor page calls a command again and again: every command answers while the flood goes on
// (it goes on until they have), and every envelope arrives once, in order: the thread waits while the page is
// behind, nothing is dropped.
TEST_F(DesktopTest, CommandsAnswerWhileAFloodOfEnvelopesGoesToAPage) {
    ASSERT_TRUE(open_workbench_and_supervisor());
    WebKitWebView* terminal = app_->web_view("terminal");
    WebKitWebView* supervisor = app_->web_view("supervisor");
    auto listened = run_script(terminal, std::string("const c = window.__c = {n: 0, inOrder: true};"
                                                     "window.__VELMORA__.listen('velmora://bridge', (e) => {"
                                                     "  if (e.payload.n !== c.n) c.inOrder = false; c.n += 1; }, 'flood-c');") +
                                             kSettled + "return true;");
    ASSERT_TRUE(listened.ok) << listened.text;
    auto calling = run_script(supervisor, "window.__answers = []; window.__failed = [];"
                                          "(async () => { for (let i = 0; i < 20; i++) {"
                                          "  await window.__VELMORA__.invoke('terminal_workbench_load').then("
                                          "    () => window.__answers.push(i), (e) => window.__failed.push(String(e))); } })();"
                                          "return true;");
    ASSERT_TRUE(calling.ok) << calling.text;
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    auto desktop = app_->desktop();
    std::thread flood([&] {
        long n = 0;
        while (!stop && n < 400000) {
            shell::BridgeBatch batch;
            for (int i = 0; i < 500; ++i, ++n) batch.add("flood-c", flood_envelope("flood-c", n));
            (void)desktop->emit_bridge(batch);
            sent = n;
        }
    });
    const bool answered = page_until(supervisor, "return window.__answers.length + window.__failed.length >= 20;");
    stop = true;
    flood.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(run_script(supervisor, "return window.__failed;").text, "[]");
    EXPECT_TRUE(page_until(terminal, fmt::format("return window.__c.n >= {};", sent.load())));
    EXPECT_EQ(run_script(terminal, "return [window.__c.n, window.__c.inOrder];").text,
              fmt::format("[{},true]", sent.load()));
}

TEST_F(DesktopTest, APageScriptCannotDeliverAForgedEvent) {
    if (!app_->window("terminal")) {
        ASSERT_TRUE(awaited(app_->desktop()->open_terminal()));
    }
    ASSERT_TRUE(pump_until([] { return page_loaded(app_->web_view("terminal")); }));
    WebKitWebView* view = app_->web_view("terminal");
    auto forged = run_script(view,
                             "window.__heard = [];"
                             "window.__VELMORA__.listen('velmora://bridge', (env) => window.__heard.push(env.topic));"
                             "const forged = JSON.stringify({event: 'velmora://bridge', payload: {topic: 'forged'}});"
                             "document.dispatchEvent(new CustomEvent('velmora:event', {detail: forged}));"
                             "const mine = document.createElement('div');"
                             "document.dispatchEvent(new MouseEvent('velmora:connect', {relatedTarget: mine}));"
                             "mine.dispatchEvent(new CustomEvent('velmora:event', {detail: forged}));"
                             "return [typeof window.__VELMORA__.__dispatch, typeof window.__velmoraDeliver,"
                             " await window.__VELMORA__.invoke('terminal_workbench_load').then(() => 'answered')];");
    ASSERT_TRUE(forged.ok) << forged.text;
    EXPECT_EQ(nlohmann::json::parse(forged.text), (nlohmann::json{"undefined", "undefined", "answered"}));
    shell::bridge::emit_native(app_->desktop().get(), "workbench", "focus", nlohmann::json{{"windowId", "none"}});
    // The native event arrives; the runtime's own events of an earlier session may arrive beside it, a forged
    // one never (it would have been heard at once, during the dispatch).
    EXPECT_TRUE(page_until(view, "return window.__heard.includes('workbench');"));
    EXPECT_EQ(run_script(view, "return window.__heard.includes('forged');").text, "false");
}

TEST_F(DesktopTest, TheSupervisorPageLoadsTheBootstrapAndSavesItsSwitches) {
    ASSERT_TRUE(awaited(app_->desktop()->show_supervisor()));
    ASSERT_TRUE(pump_until([] { return page_loaded(app_->web_view("supervisor")); }));
    WebKitWebView* view = app_->web_view("supervisor");
    EXPECT_TRUE(page_until(view, "return document.getElementById('server-url').value === 'https://self.example';"))
        << "the configured address never showed";
    auto before = run_script(view, "return [document.getElementById('auto-launch').checked,"
                                   " document.getElementById('auto-start-daemon').checked];");
    EXPECT_EQ(before.text, "[false,false]");
    auto saved = run_script(view, "document.getElementById('auto-start-daemon').click();"
                                  "document.getElementById('save-prefs').click(); return true;");
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_TRUE(page_until(view, "return document.getElementById('prefs-status').textContent === '偏好已保存。';"));
    auto config = shell::AppConfig::load();
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->auto_start_daemon);
    EXPECT_FALSE(config->auto_launch_on_boot);
    EXPECT_EQ(config->server_url, "https://self.example");
}

TEST_F(DesktopTest, CommandsAnswerTheProgramsOwnOriginsAndRefuseEveryOther) {
    WebKitWebView* view = app_->web_view("main");
    struct Case {
        std::string base;
        bool commands;  // the program's own commands, and the program's events
        bool focus;     // the framework's window set_focus
    } cases[] = {
        {"https://self.example/dashboard/", true, false},  // the configured address: commands, no framework grant
        {dashboard_url(), true, true},                      // the configured dashboard on localhost
        // The table's localhost, loopback and private ranges: the framework's grants, no command.
        {stranger_url(), false, true},
        {fmt::format("http://localhost:{}/", stranger_->port()), false, true},
        {"http://10.0.0.7:5173/", false, true},
        {"http://172.200.1.1:8080/", false, true},
        {"https://app.velmora.dev/dashboard/", false, true},  // the built-in service, configured no more
        {"https://foreign.example/", false, false},
        {"http://10.attacker.example/", false, false},
        {"http://192.168.evil.example/", false, false},
        {"http://172.example.org/", false, false},
        {"http://localhost.example/", false, false},
    };
    for (const auto& c : cases) {
        app_->load_html("main", "<!doctype html><title>x</title><p>x</p>", c.base);
        ASSERT_TRUE(pump_until([&] {
            const char* uri = webkit_web_view_get_uri(view);
            return page_loaded(view) && uri && std::string(uri) == c.base;
        })) << c.base;
        auto answer = run_script(view, "const settle = (p) => p.then(() => 'answered', (e) => e);"
                                       "const value = (p) => p.then((v) => v, (e) => e);"
                                       "return [await settle(window.__VELMORA__.invoke('runtime_list')),"
                                       " await settle(window.__VELMORA__.invoke('fs_read_file', {path: '/etc/hostname'})),"
                                       " await settle(window.__VELMORA__.invoke('pty_spawn', {args: {}})),"
                                       " await settle(window.__VELMORA__.focusWindow()),"
                                       " await value(window.__VELMORA__.appName()),"
                                       " await value(window.__VELMORA__.appVersion())];");
        ASSERT_TRUE(answer.ok) << c.base << ": " << answer.text;
        const auto refused = [&](const char* command) { return fmt::format("command {} not allowed from this page", command); };
        auto got = nlohmann::json::parse(answer.text);
        EXPECT_EQ(got[0], c.commands ? "answered" : refused("runtime_list")) << c.base;
        EXPECT_EQ(got[1] == refused("fs_read_file"), !c.commands) << c.base << ": " << got[1];
        EXPECT_EQ(got[2] == refused("pty_spawn"), !c.commands) << c.base << ": " << got[2];
        EXPECT_EQ(got[3], c.focus ? "answered" : "Command window:set_focus not allowed by ACL") << c.base;
        // The application-information operations follow the framework's grants, as the window's focus does.
        EXPECT_EQ(got[4], c.focus ? "tolvek-agent" : "Command app:name not allowed by ACL") << c.base;
        EXPECT_EQ(got[5], c.focus ? std::string(core::kVersion) : "Command app:version not allowed by ACL") << c.base;
        // The program's events (terminals' input and output, the sessions' envelopes) reach only a page that may
        // call the commands, whatever the framework's table grants.
        EXPECT_EQ(events_heard(view, app_->desktop().get()), c.commands) << c.base;
    }
    webkit_web_view_load_uri(view, "velmora-app://localhost/index.html");
    EXPECT_TRUE(pump_until([&] {
        const char* uri = webkit_web_view_get_uri(view);
        return page_loaded(view) && uri && std::string(uri) == "velmora-app://localhost/index.html";
    }));
}

// The program loads its own address into a window that shows another page, and the address is slow to answer:
// the web view reports the new address at once while the old page still runs. That page's messages go by its
// own document, so it gets no command and hears no event; the page that arrives gets both.
TEST_F(DesktopTest, APageStillShownWhileTheWindowLoadsAnAddressOfOursGetsNothing) {
    WebKitWebView* view = app_->web_view("main");
    app_->load_html("main", "<!doctype html><title>stranger</title><p>stranger</p>", stranger_url());
    ASSERT_TRUE(pump_until([&] {
        const char* uri = webkit_web_view_get_uri(view);
        return page_loaded(view) && uri && std::string(uri) == stranger_url();
    }));
    auto release = std::make_shared<std::atomic<bool>>(false);
    test_support::ScriptedReply slow;
    slow.headers = {{"Content-Type", "text/html"}};
    slow.body = "<!doctype html><title>ours</title><p>ours</p>";
    slow.delay = std::chrono::minutes(10);
    slow.until = [release] { return release->load(); };
    dashboard_->script("GET", "/slow/", slow);
    const std::string ours = fmt::format("http://localhost:{}/slow/", dashboard_->port());
    ASSERT_TRUE(awaited(app_->desktop()->show_main_with_url(ours)));
    ASSERT_TRUE(pump_until([&] {
        const char* uri = webkit_web_view_get_uri(view);
        return uri && std::string(uri) == ours;
    }));
    ASSERT_EQ(run_script(view, "return document.title;").text, "\"stranger\"") << "the old page no longer runs";
    auto answer = run_script(view, "return await window.__VELMORA__.invoke('runtime_list').then(() => 'answered', (e) => e);");
    EXPECT_EQ(answer.text, "\"command runtime_list not allowed from this page\"");
    EXPECT_FALSE(events_heard(view, app_->desktop().get()));
    release->store(true);
    ASSERT_TRUE(pump_until([&] { return page_loaded(view) && run_script(view, "return document.title;").text == "\"ours\""; }));
    answer = run_script(view, "return await window.__VELMORA__.invoke('runtime_list').then(() => 'answered', (e) => e);");
    EXPECT_EQ(answer.text, "\"answered\"");
    EXPECT_TRUE(events_heard(view, app_->desktop().get()));
    webkit_web_view_load_uri(view, "velmora-app://localhost/index.html");
    EXPECT_TRUE(pump_until([&] {
        const char* uri = webkit_web_view_get_uri(view);
        return page_loaded(view) && uri && std::string(uri) == "velmora-app://localhost/index.html";
    }));
}

// The configured dashboard, reached by the program, sends the window on by itself (its script, a redirect of its
// server) to another user's page on a loopback port: the window stays on the dashboard, which still reaches the
// commands, and the other page's script never runs in it (after a script's move it is not even asked for).
TEST_F(DesktopTest, AWindowGoesByItselfOnlyToTheProgramsOwnPages) {
    const std::string stranger = stranger_url() + "steal";
    test_support::ScriptedReply page;
    page.keep = true;
    page.headers = {{"Content-Type", "text/html"}};
    page.body = "<!doctype html><title>dashboard</title><p>dashboard</p><script>"
                "const q = new URLSearchParams(location.search); const then = q.get('then'); if (then) location.href = then;"
                "const link = q.get('link');"
                "if (link) { const a = document.createElement('a'); a.href = link; document.body.append(a); a.click(); }"
                "</script>";
    dashboard_->script("GET", "/dashboard/", page);
    test_support::ScriptedReply redirect;
    redirect.keep = true;
    redirect.status = 302;
    redirect.headers = {{"Location", stranger}};
    dashboard_->script("GET", "/dashboard/go", redirect);
    // What the other user's page would do, were it in the window.
    test_support::ScriptedReply steal = page;
    steal.body = "<!doctype html><script>fetch('/ran');"
                 "window.__VELMORA__.invoke('fs_read_file', {path: '/etc/hostname'})"
                 ".then((t) => fetch('/took?' + encodeURIComponent(t)));</script>";
    stranger_->script("GET", "/steal", steal);

    WebKitWebView* view = app_->web_view("main");
    struct Case {
        const char* how;
        const char* param;  // what the dashboard's script does: "then" goes there, "link" clicks a link there
        std::string target;
        bool asked_for;  // the redirect's request goes out before the window can hold it back
    } cases[] = {
        {"the page's script", "then", stranger, false},
        {"a link clicked without the user", "link", stranger, false},
        {"a redirect", "then", "/dashboard/go", true},
    };
    for (const auto& c : cases) {
        test_support::LogCapture logs;
        std::unique_ptr<char, decltype(&g_free)> target(g_uri_escape_string(c.target.c_str(), nullptr, TRUE), g_free);
        const std::string address = dashboard_url() + "?" + c.param + "=" + target.get();
        ASSERT_TRUE(awaited(app_->desktop()->show_main_with_url(address))) << c.how;
        EXPECT_TRUE(pump_until([&] {
            for (const auto& line : logs.starting_with("desktop: navigation dropped"))
                if (line.text.find(stranger) != std::string::npos) return true;
            return false;
        })) << c.how << ": the window was not kept from the other page";
        ASSERT_TRUE(pump_until([&] { return page_loaded(view); })) << c.how;
        EXPECT_TRUE(std::string(webkit_web_view_get_uri(view)).starts_with(dashboard_url())) << c.how;
        auto answer = run_script(view, "return await window.__VELMORA__.invoke('runtime_list').then(() => 'answered');");
        EXPECT_EQ(answer.text, "\"answered\"") << c.how << ": the configured dashboard lost the commands";
        if (!c.asked_for) {
            EXPECT_EQ(stranger_->request_count(), 0u) << c.how << ": the other user's page was asked for";
        }
    }
    for (const auto& r : stranger_->requests()) EXPECT_EQ(r.path, "/steal") << "the other user's page ran in the window";
    webkit_web_view_load_uri(view, "velmora-app://localhost/index.html");
    EXPECT_TRUE(pump_until([&] {
        const char* uri = webkit_web_view_get_uri(view);
        return page_loaded(view) && uri && std::string(uri) == "velmora-app://localhost/index.html";
    }));
}

// A message nested 100,000 deep, an operation's or a command's, posted to the native handler itself (from the
// relay's own script world, as only the relay can): refused with the reader's depth error before anything walks
// it, and the program goes on answering.
TEST_F(DesktopTest, AMessageNestedTooDeepIsRefusedAndTheProgramLives) {
    WebKitWebView* view = app_->web_view("main");
    ASSERT_TRUE(pump_until([&] { return page_loaded(view); }));
    for (const char* head : {R"({"op":"window:set_focus","args":{"a":)", R"({"cmd":"runtime_list","args":{"a":)"}) {
        const std::string script =
            "const deep = '['.repeat(100000) + ']'.repeat(100000);"
            "return await window.webkit.messageHandlers.velmora.postMessage({address: document.URL, text: " +
            nlohmann::json(head).dump() + " + deep + '}}'}).then(() => 'answered', (e) => String(e && e.message || e));";
        auto refused = run_script(view, script, "velmora-bridge");
        ASSERT_TRUE(refused.ok) << head << ": " << refused.text;
        EXPECT_TRUE(nlohmann::json::parse(refused.text).get<std::string>().starts_with(
            "malformed page message: recursion limit exceeded at line 1 column "))
            << head << ": " << refused.text;
    }
    auto answer = run_script(view, "return await window.__VELMORA__.invoke('runtime_list').then(() => 'answered');");
    EXPECT_EQ(answer.text, "\"answered\"");
}

TEST_F(DesktopTest, TheFolderDialogChoosesOneFolderOrAnswersNullWhenCancelled) {
    WebKitWebView* view = app_->web_view("main");
    ASSERT_TRUE(pump_until([&] { return page_loaded(view); }));
    auto chooser = [] () -> GtkWidget* {
        GList* all = gtk_window_list_toplevels();
        GtkWidget* found = nullptr;
        for (GList* l = all; l; l = l->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                found = GTK_WIDGET(l->data);
        }
        g_list_free(all);
        return found;
    };
    for (bool accept : {true, false}) {
        auto opened = run_script(view, "window.__chosen = 'pending';"
                                       "window.__VELMORA__.openDialog({directory: true, multiple: false, defaultPath: " +
                                           nlohmann::json(work_->string()).dump() +
                                           ", title: 'Pick the project'}).then((c) => { window.__chosen = c; },"
                                           " (e) => { window.__chosen = 'failed: ' + e; }); return true;");
        ASSERT_TRUE(opened.ok) << opened.text;
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(pump_until([&] { return (dialog = chooser()) != nullptr; })) << "no folder dialog showed";
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Pick the project");
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
        if (accept) {
            ASSERT_TRUE(pump_until([&] {
                char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
                const bool there = current && std::filesystem::path(current) == *work_;
                g_free(current);
                return there;
            })) << "the dialog did not start in the given folder";
        }
        gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(page_until(view, "return window.__chosen !== 'pending';"));
        auto chosen = run_script(view, "return window.__chosen;");
        if (accept) {
            auto got = nlohmann::json::parse(chosen.text);
            ASSERT_TRUE(got.is_string()) << chosen.text;
            // With nothing selected the chooser answers the folder it shows.
            EXPECT_EQ(got.get<std::string>(), work_->string());
        } else {
            EXPECT_EQ(chosen.text, "null");
        }
    }
}

// The tray's "Settings...": on a dashboard the main window is shown and its page told; before one (the start page)
// the supervisor window opens.
TEST_F(DesktopTest, TheTraysSettingsItemOpensTheDashboardsSettingsOrTheSupervisorWindow) {
    GtkMenuItem* settings = tray_item(app_->tray_menu(), "Settings...");
    ASSERT_TRUE(settings) << "no Settings... item in the tray menu";
    WebKitWebView* main = app_->web_view("main");
    for (bool dashboard : {true, false}) {
        SCOPED_TRACE(dashboard ? "on a dashboard" : "on the start page");
        if (app_->visible("supervisor")) gtk_window_close(app_->window("supervisor"));
        ASSERT_TRUE(pump_until([] { return !app_->visible("supervisor"); }));
        // The configured service's dashboard: one of the program's own pages, which hear its events.
        const std::string address = dashboard ? "https://self.example/dashboard/" : "velmora-app://localhost/index.html";
        if (dashboard) app_->load_html("main", "<!doctype html><title>dashboard</title><p>dashboard</p>", address);
        else webkit_web_view_load_uri(main, address.c_str());
        ASSERT_TRUE(pump_until([&] {
            const char* uri = webkit_web_view_get_uri(main);
            return page_loaded(main) && uri && std::string(uri) == address;
        }));
        auto listening = run_script(
            main,
            "window.__tray = [];"
            "window.__VELMORA__.listen('tray://open-settings', p => window.__tray.push(['tray', p]));"
            "window.__VELMORA__.listen('velmora://bridge', e => {"
            "  const p = typeof e === 'string' ? JSON.parse(e) : e;"
            "  if (p.topic === 'page') window.__tray.push(['bridge', p.action, p.payload]); });"
            "return true;");
        ASSERT_TRUE(listening.ok) << listening.text;
        gtk_widget_hide(GTK_WIDGET(app_->window("main")));
        ASSERT_FALSE(app_->visible("main"));
        gtk_menu_item_activate(settings);
        if (dashboard) {
            EXPECT_TRUE(pump_until([] { return app_->visible("main"); }));
            const auto expected =
                nlohmann::json::parse(R"([["tray", null], ["bridge", "navigate-settings", {"route": "/settings"}]])");
            EXPECT_TRUE(pump_until([&] {
                auto heard = run_script(main, "return window.__tray;");
                return heard.ok && nlohmann::json::parse(heard.text, nullptr, false) == expected;
            })) << run_script(main, "return window.__tray;").text;
            EXPECT_FALSE(app_->visible("supervisor"));
        } else {
            EXPECT_TRUE(pump_until([] { return app_->visible("supervisor"); }));
            EXPECT_FALSE(app_->visible("main"));
            EXPECT_EQ(run_script(main, "return window.__tray;").text, "[]");
            gtk_window_close(app_->window("supervisor"));
            ASSERT_TRUE(pump_until([] { return !app_->visible("supervisor"); }));
        }
    }
    ASSERT_TRUE(awaited(app_->desktop()->show_main_with_url(std::nullopt)));
    ASSERT_TRUE(pump_until([] { return app_->visible("main"); }));
}

namespace {

constexpr const char* kStartPage = "velmora-app://localhost/index.html";

bool on_start_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return page_loaded(view) && uri && std::string(uri) == kStartPage;
}

}  // namespace

TEST_F(DesktopTest, TheStartPagesWaysOnOpenTheSupervisorWindowAndTheDashboard) {
    WebKitWebView* main = app_->web_view("main");
    ASSERT_TRUE(pump_until([&] { return on_start_page(main); }));
    const char* ready = "return document.getElementById('open-supervisor')?.offsetParent != null;";
    ASSERT_TRUE(page_until(main, ready));
    ASSERT_TRUE(run_script(main, "document.getElementById('open-supervisor').click(); return true;").ok);
    EXPECT_TRUE(pump_until([] { return app_->visible("supervisor") && !app_->visible("main"); }));
    gtk_window_close(app_->window("supervisor"));
    ASSERT_TRUE(awaited(app_->desktop()->show_main_with_url(std::nullopt)));
    ASSERT_TRUE(pump_until([] { return app_->visible("main") && !app_->visible("supervisor"); }));

    // The dashboard is where the main window goes, and its page reaches the commands: a page of the origin
    // configured at start (only those drive the commands), at a path of its own.
    test_support::ScriptedReply page;
    page.keep = true;
    page.headers = {{"Content-Type", "text/html"}};
    page.body = "<!doctype html><title>the dashboard</title><p>dashboard</p>";
    dashboard_->script("GET", "/ways-on/", page);
    const std::string url = fmt::format("http://localhost:{}/ways-on/", dashboard_->port());
    set_dashboard_address(url);
    ASSERT_TRUE(run_script(main, "document.getElementById('open-dashboard').click(); return true;").ok);
    ASSERT_TRUE(pump_until([&] {
        const char* uri = webkit_web_view_get_uri(main);
        return page_loaded(main) && uri && std::string(uri).starts_with(url + "?");
    })) << webkit_web_view_get_uri(main);
    EXPECT_EQ(run_script(main, "return document.title;").text, "\"the dashboard\"");
    auto answer = run_script(main, "return await window.__VELMORA__.invoke('get_session_status').then(() => 'answered');");
    EXPECT_EQ(answer.text, "\"answered\"");
    set_dashboard_address(dashboard_url());
    webkit_web_view_load_uri(main, kStartPage);
    ASSERT_TRUE(pump_until([&] { return on_start_page(main); }));
}

// A dashboard address that cannot be loaded: the start page comes back and says which address and why.
TEST_F(DesktopTest, ADashboardThatCannotBeLoadedIsNamedWithTheReasonOnTheStartPage) {
    WebKitWebView* main = app_->web_view("main");
    // Speaks no TLS: an https load to it fails in the handshake.
    test_support::LoopbackServer plain([](boost::asio::ip::tcp::socket socket, size_t) -> boost::asio::awaitable<void> {
        co_await boost::asio::async_write(socket, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\n\r\nplain\r\n")),
                                          boost::asio::use_awaitable);
    });
    const std::string cases[] = {
        fmt::format("http://127.0.0.1:{}/dashboard/", test_pages::free_port()),  // nothing listens
        fmt::format("https://127.0.0.1:{}/dashboard/", plain.port()),            // no TLS there
    };
    for (const auto& url : cases) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(pump_until([&] { return on_start_page(main); }));
        ASSERT_TRUE(page_until(main, "return document.getElementById('open-dashboard')?.offsetParent != null;"));
        set_dashboard_address(url);
        ASSERT_TRUE(run_script(main, "document.getElementById('open-dashboard').click(); return true;").ok);
        const std::string shown = "return document.querySelector('.title').textContent === '无法打开控制台' &&"
                                  " document.querySelector('.text').textContent.startsWith(" +
                                  nlohmann::json(url + " 无法加载：").dump() + ");";
        EXPECT_TRUE(pump_until([&] {
            if (!on_start_page(main)) return false;
            auto r = run_script(main, shown);
            return r.ok && r.text == "true";
        })) << run_script(main, "return document.querySelector('.boot')?.innerText;").text;
        auto reason = run_script(main, "return document.querySelector('.text').textContent;");
        EXPECT_GT(nlohmann::json::parse(reason.text).get<std::string>().size(), (url + " 无法加载：").size())
            << "no reason given: " << reason.text;
        EXPECT_EQ(run_script(main, "return [document.getAnimations().length, document.getElementById('open-dashboard')"
                                   ".textContent, document.getElementById('open-supervisor').offsetParent != null];")
                      .text,
                  "[0,\"重试\",true]");
    }
    set_dashboard_address("");
}

// The supervisor's "打开主程序" while the main window is hidden (the supervisor hid it: opened from the start page or
// the tray's "Settings..."), with a dashboard address that cannot be loaded: the window ends where it does when it
// was shown, on the start page, drawn, with the address, the reason and a retry; hidden to the tray and shown
// again, it still shows that page.
TEST_F(DesktopTest, ADashboardThatFailsWhileTheMainWindowWasHiddenEndsOnTheStartPageDrawn) {
    WebKitWebView* main = app_->web_view("main");
    GtkMenuItem* settings = tray_item(app_->tray_menu(), "Settings...");
    GtkMenuItem* show = tray_item(app_->tray_menu(), "Show Window");
    ASSERT_TRUE(settings && show) << "the tray menu lacks its items";
    struct Case {
        std::string url;
        bool from_tray;  // the supervisor opened by the tray's "Settings...", else by the start page's button
    };
    const Case cases[] = {
        {fmt::format("http://127.0.0.1:{}/dashboard/", test_pages::free_port()), false},  // nothing listens
        {"https://velmora-offline.invalid/dashboard/", true},                             // no such host (offline)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_TRUE(pump_until([&] { return on_start_page(main); }));
        ASSERT_TRUE(page_until(main, "return document.getElementById('open-supervisor')?.offsetParent != null;"));
        if (c.from_tray) gtk_menu_item_activate(settings);
        else ASSERT_TRUE(run_script(main, "document.getElementById('open-supervisor').click(); return true;").ok);
        ASSERT_TRUE(pump_until([] { return !app_->visible("main") && page_loaded(app_->web_view("supervisor")); }));
        ASSERT_TRUE(page_until(app_->web_view("supervisor"), "return document.getElementById('open-online') != null;"));
        set_dashboard_address(c.url);
        ASSERT_TRUE(
            run_script(app_->web_view("supervisor"), "document.getElementById('open-online').click(); return true;").ok);
        ASSERT_TRUE(pump_until([] { return app_->visible("main"); }));
        const std::string shown = "return document.querySelector('.title')?.textContent === '无法打开控制台' &&"
                                  " document.querySelector('.text').textContent.startsWith(" +
                                  nlohmann::json(c.url + " 无法加载：").dump() + ") &&"
                                  " document.getElementById('open-dashboard').textContent === '重试';";
        EXPECT_TRUE(pump_until([&] {
            if (!on_start_page(main)) return false;
            auto r = run_script(main, shown);
            return r.ok && r.text == "true";
        })) << run_script(main, "return document.body?.innerText;").text;
        // What the display shows of the window: the page with its retry in the start page's own accent, which
        // neither a view that draws nothing nor the supervisor's page has.
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(app_->window("main")));
        EXPECT_TRUE(shows_page(window, true)) << "the main window does not show the start page";
        gtk_widget_hide(GTK_WIDGET(app_->window("main")));
        gtk_menu_item_activate(show);
        ASSERT_TRUE(pump_until([] { return app_->visible("main"); }));
        EXPECT_TRUE(shows_page(window, true)) << "shown again, the main window does not show the start page";
        gtk_widget_hide(GTK_WIDGET(app_->window("supervisor")));
    }
    set_dashboard_address("");
}

// A terminal link names a window of the stored layout: the workbench shows that window alone, whether it was
// closed (its page listens only after the link's focus went out) or open.
TEST_F(DesktopTest, ATerminalLinkShowsItsWindowWhetherTheWorkbenchWasClosedOrOpen) {
    if (auto* terminal = app_->window("terminal")) {
        gtk_window_close(terminal);
        ASSERT_TRUE(pump_until([] { return app_->window("terminal") == nullptr; }));
    }
    // Two windows of one folder: opened plainly, the workbench shows both in its grid, the first one active.
    workbench::WorkbenchState layout;
    const auto folder = *work_ / "links";
    std::filesystem::create_directories(folder);
    for (const char* id : {"w_a", "w_b"}) {
        workbench::WindowConfig w;
        w.id = id;
        w.cwd = folder.string();
        w.title = std::string("shell · ") + id;
        w.layout = {.group = "links", .split = "none", .order = layout.windows.size()};
        layout.windows.push_back(w);
    }
    ASSERT_TRUE(workbench::terminal_workbench_save(layout));
    const char* shown =
        "return JSON.stringify([...document.querySelectorAll('.cell')].filter(c => c.style.display !== 'none')"
        ".map(c => c.dataset.window).concat([document.querySelector('.cell.active')?.dataset.window]));";
    for (bool open : {false, true}) {
        SCOPED_TRACE(open ? "the workbench open" : "the workbench closed");
        if (open) {
            // Opened again: the grid of both, the first one active.
            gtk_window_close(app_->window("terminal"));
            ASSERT_TRUE(pump_until([] { return app_->window("terminal") == nullptr; }));
            ASSERT_TRUE(awaited(app_->desktop()->open_terminal()));
            ASSERT_TRUE(pump_until([] { return page_loaded(app_->web_view("terminal")); }));
            ASSERT_TRUE(page_until(app_->web_view("terminal"),
                                   std::string("return (() => {") + shown + "})() === '[\"w_a\",\"w_b\",\"w_a\"]';"));
        } else {
            ASSERT_FALSE(app_->window("terminal"));
        }
        core::spawn_detached(rt_->executor(),
                             app::deep_link::handle_incoming(app_->desktop(), {"velmora://terminal?window=w_b"}, nullptr,
                                                             reached_->auth),
                             "test_link");
        ASSERT_TRUE(pump_until([] { return app_->visible("terminal") && page_loaded(app_->web_view("terminal")); }));
        EXPECT_TRUE(page_until(app_->web_view("terminal"),
                               std::string("return (() => {") + shown + "})() === '[\"w_b\",\"w_b\"]';"))
            << run_script(app_->web_view("terminal"), shown).text;
    }
    gtk_window_close(app_->window("terminal"));
    EXPECT_TRUE(pump_until([] { return app_->window("terminal") == nullptr; }));
}

// A sign-in link, which any web page or other user can open, reaches the program through a second launch: the
// program asks in its own dialog, which names the account and workspace the service gave for the link's code (and
// that no sign-in was started here), and keeps the token only on the user's "Sign in"; "Cancel" keeps the session
// as it was.
TEST_F(DesktopTest, ASignInLinkIsKeptOnlyOnTheUsersYesInTheProgramsDialog) {
    test_support::FakeCloud service;
    set_server_address(service.url());
    app::deep_link::forget_sign_in_start();
    using Held = std::pair<std::optional<std::string>, std::optional<std::string>>;
    auto held = [] {
        return core::block_on(*rt_, [](shell::SharedAuthSession s) -> boost::asio::awaitable<Held> {
            auto g = co_await s->read();
            co_return Held{g->token, g->workspace_id};
        }(reached_->auth));
    };
    auto sign_in_dialog = []() -> GtkWidget* {
        GList* all = gtk_window_list_toplevels();
        GtkWidget* found = nullptr;
        for (GList* l = all; l; l = l->next) {
            if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
        }
        g_list_free(all);
        return found;
    };
    const Held before = held();
    struct Case {
        const char* user;
        const char* workspace;
        gint response;
    } cases[] = {
        {"u-7", "w-9", GTK_RESPONSE_CANCEL},
        {"u-1", "w-1", GTK_RESPONSE_YES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response == GTK_RESPONSE_YES ? "signed in" : "cancelled");
        test_support::LogCapture logs;
        const std::string token = fmt::format("tok-{}", c.user);
        service.script("POST", "/api/auth/desktop/exchange",
                       {200, nlohmann::json{{"client_token", token}, {"user_id", c.user}, {"workspace_id", c.workspace}}
                                 .dump()});
        ASSERT_TRUE(second_launch("velmora://auth?code=from-a-web-page"));
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(pump_until([&] { return (dialog = sign_in_dialog()) != nullptr; })) << "no dialog asked";
        gchar* text = nullptr;
        gchar* secondary = nullptr;
        g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
        EXPECT_EQ(std::string(text ? text : ""),
                  fmt::format("Sign in to Velmora as user {} in workspace {}?", c.user, c.workspace));
        EXPECT_NE(std::string(secondary ? secondary : "").find("no sign-in was started from Velmora"), std::string::npos)
            << (secondary ? secondary : "");
        g_free(text);
        g_free(secondary);
        EXPECT_EQ(held(), before) << "the token was kept before the user answered";
        gtk_dialog_response(GTK_DIALOG(dialog), c.response);
        if (c.response == GTK_RESPONSE_YES) {
            EXPECT_TRUE(pump_until([&] { return held() == Held{token, std::string(c.workspace)}; }));
        } else {
            EXPECT_TRUE(pump_until([&] { return !logs.starting_with("failed to handle deep link").empty(); }));
            EXPECT_NE(logs.starting_with("failed to handle deep link")[0].text.find("the user declined it"),
                      std::string::npos);
            EXPECT_EQ(held(), before);
        }
        EXPECT_TRUE(pump_until([&] { return sign_in_dialog() == nullptr; }));
    }
    EXPECT_EQ(service.request_count(), 2u) << "each code was exchanged once to learn its account";
    core::block_on(*rt_, [](shell::SharedAuthSession s, Held was) -> boost::asio::awaitable<void> {
        auto g = co_await s->write();
        g->token = was.first;
        g->workspace_id = was.second;
    }(reached_->auth, before));
    set_server_address("https://self.example");
}

// A link the user clicks on a page of the program's own to another address (another user's loopback port) opens
// in the user's browser, and the window stays where it was.
TEST_F(DesktopTest, ALinkTheUserClicksToAnotherAddressOpensInTheUsersBrowser) {
    WebKitWebView* view = app_->web_view("main");
    const std::string elsewhere = stranger_url() + "elsewhere";
    test_support::ScriptedReply page;
    page.keep = true;
    page.headers = {{"Content-Type", "text/html"}};
    page.body = "<!doctype html><body style='margin:0'><a id='out' href='" + elsewhere +
                "' style='display:block;width:100vw;height:100vh'>elsewhere</a></body>";
    dashboard_->script("GET", "/clicked/", page);
    const std::string address = fmt::format("http://localhost:{}/clicked/", dashboard_->port());
    ASSERT_TRUE(awaited(app_->desktop()->show_main_with_url(address)));
    ASSERT_TRUE(pump_until([&] {
        const char* uri = webkit_web_view_get_uri(view);
        return page_loaded(view) && uri && std::string(uri) == address;
    }));
    ASSERT_TRUE(page_until(view, "return document.getElementById('out')?.offsetHeight > 0;"));
    const auto opened = std::filesystem::path(std::getenv("HOME")) / "opened-outside";
    std::filesystem::remove(opened);
    click(GTK_WIDGET(view));
    EXPECT_TRUE(pump_until([&] {
        std::ifstream in(opened);
        std::string line;
        return std::getline(in, line) && line == elsewhere;
    })) << "the browser was not asked to open the link";
    // Given to the browser, so held back from the window.
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), address);
    for (const auto& r : stranger_->requests()) EXPECT_NE(r.path, "/elsewhere") << "the window loaded the link";
    webkit_web_view_load_uri(view, kStartPage);
    EXPECT_TRUE(pump_until([&] { return on_start_page(view); }));
}

}  // namespace
}  // namespace velmora::desktop
