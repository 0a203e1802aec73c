/*
 * Chooses the dashboard address from the settings, shows the main window on it, and offers the
 * window actions to the page commands through one port. For the online window the live settings
 * are read, one address is picked from them, and the result is resolved and handed to the desktop,
 * which shows the window. Two helpers stand beside that path: one compares addresses after
 * normalizing them, the other builds the message for a dashboard that failed to load. The port
 * keeps shared handles to the desktop and the settings, and holds no other state.
 */
#include "app/window_commands.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <spdlog/spdlog.h>

#include "app/deep_link.hpp"
#include "app/geometry.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace velmora::app {

std::optional<std::string> online_address(const std::string& frontend_url, const std::string& server_url) {
    // Blankness only decides which of the two is taken; the chosen text is returned as configured,
    // without trimming.
    const std::string& chosen = core::blank(frontend_url) ? server_url : frontend_url;
    if (core::blank(chosen)) return std::nullopt;
    return chosen;
}

boost::asio::awaitable<core::Result<void>> show_main_with_resolved_url(Desktop& desktop,
                                                                      std::optional<std::string> configured) {
    // Having no address is not an error here: the empty optional still goes to the desktop, so the
    // window is shown without being navigated.
    auto url = resolve_online_url(configured);
    if (url) {
        spdlog::info("loading online URL directly into main window{}", core::kv("target_url", *url));
    } else {
        spdlog::warn("show_main_with_resolved_url: no resolvable online URL; main window not navigated");
    }
    co_return co_await desktop.show_main_with_url(std::move(url));
}

bool same_address(std::string_view a, std::string_view b) {
    auto normal = [](std::string_view text) -> std::string {
        auto parsed = boost::urls::parse_uri(text);
        // Text that does not parse as a URI is compared byte for byte.
        if (!parsed) return std::string(text);
        boost::urls::url u(*parsed);
        u.normalize();
        // Normalizing leaves an empty path empty, so a host alone would otherwise differ from the
        // same host followed by "/".
        if (u.encoded_path().empty()) u.set_path_absolute(true);
        return std::string(u.buffer());
    };
    return normal(a) == normal(b);
}

shell::BridgeEnvelope dashboard_failed_envelope(const std::string& url, const std::string& reason) {
    // The address as the user configured it: without the markers the program adds to each load.
    std::string shown = url;
    if (auto parsed = boost::urls::parse_uri(url)) {
        boost::urls::url u(*parsed);
        // Erasing changes the URL, so the loop goes on from the iterator erase returns and asks
        // for the end again on each pass. "/a?x=1&_velmora_t=2" becomes "/a?x=1".
        for (auto it = u.params().begin(); it != u.params().end();) {
            if ((*it).key.starts_with("_velmora_")) it = u.params().erase(it);
            else ++it;
        }
        // An address whose parameters were all markers is shown without a query.
        if (u.params().empty()) u.remove_query();
        shown = std::string(u.buffer());
    }
    return shell::BridgeEnvelope::native("page", "dashboard-failed", nlohmann::json{{"url", shown}, {"reason", reason}});
}

boost::asio::awaitable<core::Result<void>> show_online_window(Desktop& desktop, cloud::SharedConfig config) {
    // The user opens the dashboard from here to sign in: a sign-in link that follows is expected.
    deep_link::note_sign_in_started();
    std::string frontend, server;
    {
        // The two strings are copied in a block of their own, so that cfg is gone before the
        // window is awaited.
        auto cfg = co_await config->read();
        frontend = cfg->frontend_url;
        server = cfg->server_url;
    }
    auto configured = online_address(frontend, server);
    co_return co_await show_main_with_resolved_url(desktop, std::move(configured));
}

namespace {

// The coroutines use the members through this, so the port must stay alive until a started call
// has finished.
class DesktopWindows final : public commands::WindowPort {
public:
    DesktopWindows(std::shared_ptr<Desktop> desktop, cloud::SharedConfig config)
        : desktop_(std::move(desktop)), config_(std::move(config)) {}

    boost::asio::awaitable<core::Result<void>> focus_main() override {
        // No address is passed: the window comes forward and is not sent to another page.
        co_return co_await desktop_->show_main_with_url(std::nullopt);
    }
    boost::asio::awaitable<core::Result<void>> show_online() override {
        co_return co_await show_online_window(*desktop_, config_);
    }
    boost::asio::awaitable<core::Result<void>> show_supervisor() override {
        co_return co_await desktop_->show_supervisor();
    }
    boost::asio::awaitable<core::Result<void>> open_terminal() override { co_return co_await desktop_->open_terminal(); }

private:
    std::shared_ptr<Desktop> desktop_;
    cloud::SharedConfig config_;
};

}  // namespace

std::shared_ptr<commands::WindowPort> window_port(std::shared_ptr<Desktop> desktop, cloud::SharedConfig config) {
    return std::make_shared<DesktopWindows>(std::move(desktop), std::move(config));
}

}  // namespace velmora::app
