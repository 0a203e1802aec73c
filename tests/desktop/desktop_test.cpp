// The desktop application on a real (virtual) display: scripts/with-display runs this program on Xvfb inside a
// private D-Bus session with a temporary HOME. One application serves every test, in order, as one process would.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/geometry.hpp"
#include "desktop/application.hpp"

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

ScriptResult run_script(WebKitWebView* view, const std::string& body) {
    struct State {
        bool done = false;
        ScriptResult result;
    } state;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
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

class DesktopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Unbuffered, so that a crash still shows which test it happened in.
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        ::setenv("VELMORA_HOOK_PORT", "0", 1);
        auto context = app::build_context();
        ASSERT_TRUE(context);
        rt_ = new core::Runtime(2);
        app_ = new Application(std::move(*context), *rt_);
        ASSERT_TRUE(app_->start()) << "the first instance did not start";
    }
    static void TearDownTestSuite() {
        delete app_;
        rt_->shutdown();
        delete rt_;
    }

    static core::Runtime* rt_;
    static Application* app_;
};

core::Runtime* DesktopTest::rt_ = nullptr;
Application* DesktopTest::app_ = nullptr;

TEST_F(DesktopTest, StartsWithTheMainWindowShownOnItsPageAndATrayWithoutAHost) {
    ASSERT_TRUE(app_->window("main"));
    EXPECT_TRUE(app_->visible("main"));
    EXPECT_TRUE(app_->tray_built()) << "set-up went on without a tray host";
    EXPECT_FALSE(app_->window("terminal"));
    EXPECT_FALSE(app_->window("supervisor"));
    ASSERT_TRUE(pump_until([] { return page_loaded(app_->web_view("main")); }));
    EXPECT_STREQ(webkit_web_view_get_uri(app_->web_view("main")), "velmora-app://localhost/index.html");
    // The start page's splash, and nothing else: its dashboard scripts resolve to the page itself and never run.
    auto splash = run_script(app_->web_view("main"),
                             "const q = s => document.querySelector(s)?.textContent;"
                             "return [document.title, q('.label'), q('.title'), q('.text'),"
                             " document.getElementById('root').children.length, typeof window.__VELMORA__.invoke];");
    ASSERT_TRUE(splash.ok) << splash.text;
    EXPECT_EQ(nlohmann::json::parse(splash.text),
              nlohmann::json::parse(R"(["tolvek", "tolvek", "正在唤醒工作台", "同步界面资源与项目上下文，请稍候片刻。", 1,
                                       "function"])"));
}

TEST_F(DesktopTest, AScreenshotOfTheDisplayShowsThePage) {
    // The splash: a large area of the page's background (light #ffffff or dark #08090a), and the spinner and
    // label in #2d5bff; an empty display is black.
    GdkWindow* root = gdk_get_default_root_window();
    const int width = gdk_window_get_width(root), height = gdk_window_get_height(root);
    auto near = [](const guchar* p, int r, int g, int b) {
        return std::abs(p[0] - r) <= 24 && std::abs(p[1] - g) <= 24 && std::abs(p[2] - b) <= 24;
    };
    bool painted = pump_until([&] {
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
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
        return accent && background > 100 * 100;
    });
    EXPECT_TRUE(painted) << "the screenshot shows no splash";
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
                              " catch (e) { return e.message; }");
    EXPECT_EQ(unknown.text, "\"Command no_such_command not found\"");
}

TEST_F(DesktopTest, TheWorkbenchAndSupervisorPagesRunTheirScriptsAndReachRealCommands) {
    ASSERT_TRUE(app_->desktop()->open_terminal());
    ASSERT_TRUE(app_->desktop()->show_supervisor());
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

TEST_F(DesktopTest, APageCannotReachTheNativeHandlerDirectly) {
    auto direct = run_script(app_->web_view("main"),
                             "return typeof (window.webkit && window.webkit.messageHandlers &&"
                             " window.webkit.messageHandlers.velmora);");
    EXPECT_EQ(direct.text, "\"undefined\"");
}

TEST_F(DesktopTest, ClosingTheMainWindowHidesIt) {
    gtk_window_close(app_->window("main"));
    ASSERT_TRUE(pump_until([] { return !app_->visible("main"); }));
    ASSERT_TRUE(app_->window("main")) << "the main window was destroyed, not hidden";
    auto shown = app_->desktop()->show_main_with_url(std::nullopt);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(pump_until([] { return app_->visible("main"); }));
}

TEST_F(DesktopTest, ClosingTheTerminalWindowClosesIt) {
    if (!app_->window("terminal")) {
        ASSERT_TRUE(app_->desktop()->open_terminal());
    }
    gtk_window_close(app_->window("terminal"));
    EXPECT_TRUE(pump_until([] { return app_->window("terminal") == nullptr; }));
}

TEST_F(DesktopTest, ASecondLaunchWithATerminalLinkReachesTheFirstInstance) {
    ASSERT_TRUE(pump_until([] { return page_loaded(app_->web_view("main")); }));
    auto listening = run_script(app_->web_view("main"),
                                "window.__seen = []; window.__VELMORA__.listen('velmora://bridge', e => "
                                "window.__seen.push(e.payload)); return true;");
    ASSERT_TRUE(listening.ok) << listening.text;
    ASSERT_FALSE(app_->window("terminal"));

    const char* argv[] = {VELMORA_EXE, "velmora://terminal?window=w-7", nullptr};
    GError* err = nullptr;
    GPid pid = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                              &pid, &err))
        << (err ? err->message : "");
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
    bool& ended = exit.ended;
    int& status = exit.status;

    EXPECT_TRUE(pump_until([&] { return ended; })) << "the second launch did not end";
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << "the second launch failed";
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

TEST_F(DesktopTest, TheTraysSettingsItemShowsTheHiddenMainWindowAndTellsItsPage) {
    ASSERT_TRUE(pump_until([] { return page_loaded(app_->web_view("main")); }));
    auto listening = run_script(
        app_->web_view("main"),
        "window.__tray = [];"
        "window.__VELMORA__.listen('tray://open-settings', e => window.__tray.push(['tray', e.payload]));"
        "window.__VELMORA__.listen('velmora://bridge', e => {"
        "  const p = typeof e.payload === 'string' ? JSON.parse(e.payload) : e.payload;"
        "  if (p.topic === 'page') window.__tray.push(['bridge', p.action, p.payload]); });"
        "return true;");
    ASSERT_TRUE(listening.ok) << listening.text;
    gtk_widget_hide(GTK_WIDGET(app_->window("main")));
    ASSERT_FALSE(app_->visible("main"));

    GtkMenuItem* settings = nullptr;
    ASSERT_TRUE(app_->tray_menu());
    GList* items = gtk_container_get_children(GTK_CONTAINER(app_->tray_menu()));
    for (GList* i = items; i; i = i->next) {
        const char* label = GTK_IS_MENU_ITEM(i->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) : nullptr;
        if (label && std::string_view(label) == "Settings...") settings = GTK_MENU_ITEM(i->data);
    }
    g_list_free(items);
    ASSERT_TRUE(settings) << "no Settings... item in the tray menu";
    gtk_menu_item_activate(settings);

    EXPECT_TRUE(pump_until([] { return app_->visible("main"); }));
    const auto expected = nlohmann::json::parse(R"([["tray", null], ["bridge", "navigate-settings", {"route": "/settings"}]])");
    EXPECT_TRUE(pump_until([&] {
        auto heard = run_script(app_->web_view("main"), "return window.__tray;");
        return heard.ok && nlohmann::json::parse(heard.text, nullptr, false) == expected;
    })) << run_script(app_->web_view("main"), "return window.__tray;").text;
}

}  // namespace
}  // namespace velmora::desktop
