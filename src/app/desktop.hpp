#pragma once
// What the program asks of the desktop: the application handle's events plus the windows and the toast.
// The desktop layer implements it on GTK; tests use a recording fake. A window request that answers is awaited:
// the windows live on the main loop, and the coroutine resumes once the loop has served it (or refused it, "the
// program is ending", once the loop has ended).
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace velmora::app {

class Desktop : public shell::AppHandle {
public:
    // The main window, sized and placed by the preferred bounds, shown, restored and focused. With an
    // address it is created there when missing and navigated there when its address differs; without one
    // a missing main window is left missing.
    virtual boost::asio::awaitable<core::Result<void>> show_main_with_url(std::optional<std::string> url) = 0;
    // The same without an address, for a caller that does not wait for the answer (a notice that needs the user).
    virtual void bring_main_forward() = 0;
    // Shown, restored and focused when open; else created (the only failure).
    virtual boost::asio::awaitable<core::Result<void>> open_terminal() = 0;
    // Created when missing; the main window hidden; the supervisor window brought forward.
    virtual boost::asio::awaitable<core::Result<void>> show_supervisor() = 0;
    // An operating-system toast, shown off the caller's thread (the notification service's answer can take D-Bus's
    // 25 s); a failure is logged, "OS notification failed".
    virtual void show_toast(std::string_view title, std::string_view body) = 0;
    // Ends the event loop after the exit path (the live sessions' shutdown) has run.
    virtual void request_exit(int code) = 0;
    // As emit_all, except for the page of `window`: while it does not listen to `event` yet (the window was just
    // opened, its page just loaded), it gets the event once it does.
    virtual core::Result<void> emit_all_held_for(std::string_view window, std::string_view event,
                                                 std::string_view payload_json) {
        (void)window;
        return emit_all(event, payload_json);
    }
    // The address of the window's page; nothing when the window is not open.
    virtual boost::asio::awaitable<std::optional<std::string>> window_address(std::string window) {
        (void)window;
        co_return std::nullopt;
    }
};

}  // namespace velmora::app
