#pragma once
// The desktop application on GTK 3 and WebKitGTK: one instance per user session (GtkApplication over D-Bus,
// a second launch hands its arguments over), labelled windows with web views on the embedded pages, the page
// bridge, events evaluated into pages, the tray, toasts, the folder dialog and the exit path. Its parts live in
// the files application_impl.hpp names.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "app/startup.hpp"
#include "core/async_runtime.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velmora::desktop {

class Application {
public:
    Application(app::AppContext context, core::Runtime& rt, app::StartupHooks hooks = {});
    // Ends with the runtime shut down.
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The whole life of the process: a second launch forwards its arguments and returns at once; the first
    // runs set-up and the event loop until the exit. The exit status.
    int run(int argc, char** argv);

    // For tests that drive the main loop themselves: registers on the session bus and, when this is the first
    // instance, runs set-up. False when another instance runs or set-up failed.
    bool start();

    // Test views of the running application.
    GtkWindow* window(const std::string& label) const;
    WebKitWebView* web_view(const std::string& label) const;
    bool visible(const std::string& label) const;
    // Before start(): the folder dialog the workbench's commands use.
    void set_folder_picker(std::shared_ptr<workbench::FolderPicker> picker);
    // Shows `html` in the window as if served from `base_url` (a page of another origin, say).
    void load_html(const std::string& label, const std::string& html, const std::string& base_url);
    std::shared_ptr<app::Desktop> desktop() const;
    bool tray_built() const;
    // A tray host is on the session bus, as the program last saw.
    bool tray_host() const;
    // The tray's menu (null before set-up), whose items a test can activate as a click would.
    GtkWidget* tray_menu() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Creates the application context on its own thread, the runtime and the application, and runs it.
int run(int argc, char** argv);

}  // namespace velmora::desktop
