#pragma once
// Links of the "velmora" scheme: the desktop sign-in callback, which exchanges its one-time code for the API
// token, and the terminal link, which brings the terminal window forward; anything else is logged and ignored.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/desktop.hpp"
#include "core/error.hpp"
#include "shell/session.hpp"

namespace velmora::cloud {
class ApiClient;
}

namespace velmora::app::deep_link {

enum class RouteKind { SignIn, Terminal, Ignored };

struct Route {
    RouteKind kind = RouteKind::Ignored;
    std::string route;  // host then path
    // Sign-in: the setup code ("setup_code" or "code", the first in the query); terminal: the window to focus.
    std::optional<std::string> value;
};

// Fails with "unexpected scheme: {}" for another scheme, or when the text is no URL.
core::Result<Route> route_of(std::string_view link);

// The link with every query value replaced by "***", for logs: a setup code never reaches them.
std::string mask_query(std::string_view link);
// A list of texts with each element masked the same way (a second launch's argv).
std::string mask_args(const std::vector<std::string>& args);

// The links of the scheme among a second launch's arguments, in order.
std::vector<std::string> links_in(const std::vector<std::string>& args);

// The desktop's question before a sign-in link's token is kept: any web page, and any other user of this
// machine, can open a link, and the account it signs into can start sessions on this device. Nothing the
// service answers ties a link to a sign-in this program started, so every link is asked about.
class SignInConfirmer {
public:
    virtual ~SignInConfirmer() = default;
    // Asks whether to sign in as `account` (the user and the workspace the service named) and calls `done`
    // once: true only on the user's explicit yes. `started_here`: the user opened the dashboard from this
    // program a short while ago, which the question may mention; it proves nothing about the link.
    virtual void confirm_sign_in(std::string account, bool started_here, std::function<void(bool)> done) = 0;
};

// How long after the user started a sign-in from this program (opened the dashboard from it) the question says
// so; one link uses up one start.
inline constexpr std::chrono::minutes kSignInWindow{10};
void note_sign_in_started(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
// Forgets a start that was noted (sign-out, tests).
void forget_sign_in_start();

// A sign-in link's code is exchanged with the service to learn the account it names; the token is stored only
// after `confirmer` said yes for that account ("sign-in link refused: ..." otherwise, the token dropped and the
// session left as it was).
boost::asio::awaitable<core::Result<void>> handle_one(std::shared_ptr<Desktop> app, std::string link,
                                                      std::shared_ptr<cloud::ApiClient> api,
                                                      shell::SharedAuthSession session,
                                                      std::shared_ptr<SignInConfirmer> confirmer = nullptr);
// Each link in order; a failed one is logged, sent to the pages ("deep-link://error" and "auth"/"error") and
// the next one handled regardless.
boost::asio::awaitable<void> handle_incoming(std::shared_ptr<Desktop> app, std::vector<std::string> links,
                                             std::shared_ptr<cloud::ApiClient> api, shell::SharedAuthSession session,
                                             std::shared_ptr<SignInConfirmer> confirmer = nullptr);

// The payload of "deep-link://new-url": a JSON array of link texts; anything else gives none.
std::optional<std::vector<std::string>> parse_notification(std::string_view payload_json);

}  // namespace velmora::app::deep_link
