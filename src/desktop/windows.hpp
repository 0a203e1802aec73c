#pragma once
// The windows and their views: the labelled windows on the embedded pages, their creation, placement and saved
// geometry, and where a window may go.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/context.hpp"
#include "app/geometry.hpp"
#include "app/permissions.hpp"
#include "core/error.hpp"
#include "desktop/owned.hpp"

namespace velmora::desktop {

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

// What a window's view tells the side of its pages: their messages, their new documents, the window's end.
class PageSide {
public:
    virtual void on_page_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) = 0;
    // The table the page bridge goes by; null before the bridge exists.
    virtual const app::PermissionTable* page_permissions() const = 0;
    // A new document in the window: it listens to nothing yet.
    virtual void page_changed(const std::string& label) = 0;
    // For the window's page once it listens to `event`.
    virtual void hold(const std::string& label, const std::string& event, std::string payload_json) = 0;
    // The window has gone: a closed workbench or terminal window.
    virtual void window_closed(const std::string& label) = 0;

protected:
    ~PageSide() = default;
};

class Windows : public Owned<Windows> {
public:
    // What closing the main or the supervisor window needs of the tray and the exit.
    struct Closing {
        std::function<bool()> tray_host;
        std::function<void()> quit;
    };

    Windows(Owner owner, PageSide& pages, std::string start_page, Closing closing)
        : Owned(std::move(owner)), pages_(pages), start_page_(std::move(start_page)), closing_(std::move(closing)) {}

    // The application the windows belong to, and the web context of the first view; before the first window.
    void attach(GtkApplication* gtk, WebKitWebContext* web_context);
    // The geometry of the main and the supervisor window is saved from now on, by a saver on `ex`.
    void save_geometry_on(boost::asio::any_io_executor ex);
    // A geometry that waits is saved now.
    void flush_geometry();

    Window* find(const std::string& label);
    auto begin() { return windows_.begin(); }
    auto end() { return windows_.end(); }
    // Destroys every window (at the end of the program).
    void destroy_all();

    static std::string page_address(const std::string& page);

    core::Result<Window*> create_window(const app::WindowSpec& spec, const std::string& url, int width, int height,
                                        int min_width, int min_height);

    // The window requests, on the main thread.
    core::Result<void> show_main(const std::optional<std::string>& url);
    core::Result<void> open_terminal();
    core::Result<void> show_supervisor();

private:
    std::optional<app::WorkArea> work_area_of(GtkWidget* widget);
    // The monitor of the first window, else the second's, else the one under the pointer, else the primary.
    std::optional<app::WorkArea> monitor_for(const std::string& first, const std::string& second);
    app::Bounds preferred(const std::string& first, const std::string& second);
    void activate(Window& w, const app::Bounds& b);
    void navigate(Window& w, const std::string& url);

    void snapshot(Window& w);
    // The window manager closes the main or the supervisor window. With a tray host it is hidden (the tray leads
    // back); without one it is iconified, and closed again while iconified the program quits.
    void on_close_request(Window& w);
    // A new document in the view: it listens to nothing yet, and hears events only if it may call commands.
    void committed(Window& w);
    gboolean on_decide_policy(Window& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    gboolean on_load_failed(Window& w, const std::string& uri, GError* error);

    PageSide& pages_;
    // The main window's start page, which a failed dashboard load returns to.
    std::string start_page_;
    Closing closing_;
    GtkApplication* gtk_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, Window> windows_;
    std::shared_ptr<app::GeometrySaver> saver_;
    bool told_no_tray_ = false;
};

}  // namespace velmora::desktop
