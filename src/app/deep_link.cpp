/*
 * Takes link texts to a finished sign-in or a focused terminal window. links_in and
 * parse_notification each yield a list of links, and handle_incoming passes its list one by one to
 * handle_one, which lets route_of classify each. A sign-in then runs in a fixed order: exchange
 * the code, name the account, ask the user, store the token, tell the pages. The state shared
 * between calls is the time of the last started sign-in, kept under a mutex and consumed by the
 * first exchange that succeeds.
 */
#include "app/deep_link.hpp"

#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cloud/api_client.hpp"
#include "core/async_channel.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "shell/bridge.hpp"

namespace velmora::app::deep_link {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 become where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

core::Result<Route> route_of(std::string_view link) {
    auto parsed = boost::urls::parse_uri(link);
    if (!parsed) return core::fail(fmt::format("unexpected scheme: {}", link));
    if (lower(parsed->scheme()) != "velmora") return core::fail(fmt::format("unexpected scheme: {}", parsed->scheme()));
    Route r;
    // Scheme and host are case-insensitive, as URL rules have them; the path is not.
    const std::string host = lower(parsed->host());
    r.route = host + std::string(parsed->path());
    auto params = parsed->params();
    // The query is the outer loop, so the link's order decides and not the order of `keys`:
    // "?code=1&setup_code=2" gives "1". A key without "=" counts as present with an empty value.
    auto first = [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
        for (auto p : params) {
            for (auto k : keys) {
                if (p.key == k) return std::string(p.has_value ? p.value : "");
            }
        }
        return std::nullopt;
    };
    // Tested before the host, so a route ending in "auth/callback" is a sign-in under any host,
    // even "terminal".
    if (ends_with(r.route, "auth/callback")) {
        r.kind = RouteKind::SignIn;
    } else if (host == "terminal") {
        r.kind = RouteKind::Terminal;
    } else if (host == "auth") {
        r.kind = RouteKind::SignIn;
    }
    // A missing code stays nullopt here; handle_one turns that into its own error.
    if (r.kind == RouteKind::SignIn) r.value = first({"setup_code", "code"});
    // Set for every terminal route, if only to an empty text, because handle_one dereferences it
    // without a check.
    if (r.kind == RouteKind::Terminal) r.value = first({"window"}).value_or("");
    return r;
}

std::string mask_query(std::string_view link) {
    auto parsed = boost::urls::parse_uri_reference(link);
    if (!parsed) {
        auto q = link.find('?');
        return q == std::string_view::npos ? std::string(link) : std::string(link.substr(0, q)) + "?***";
    }
    if (!parsed->has_query() && !parsed->has_fragment()) return std::string(link);
    boost::urls::url u(*parsed);
    if (u.has_query()) {
        // The query is rebuilt in a copy while the original is being read, and emptied first so
        // that the masked pairs replace the real ones. Keys and their order survive: "?code=7&x=1"
        // becomes "?code=***&x=***".
        boost::urls::url masked = u;
        masked.remove_query();
        for (auto p : u.params()) masked.params().append({p.key, "***"});
        u = masked;
    }
    if (u.has_fragment()) u.set_fragment("***");
    return std::string(u.buffer());
}

std::string mask_args(const std::vector<std::string>& args) {
    std::string out = "[";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        // The "?" format quotes and escapes each element, so commas or line breaks inside an
        // argument cannot be confused with the list's own separators.
        out += fmt::format("{:?}", mask_query(args[i]));
    }
    return out + "]";
}

// Arguments of other kinds are skipped without a log line, since a command line normally holds
// more than links. Accepted links are returned as received, with their case unchanged.
std::vector<std::string> links_in(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& a : args) {
        auto parsed = boost::urls::parse_uri(a);
        if (parsed && lower(parsed->scheme()) == "velmora") {
            // Nothing can be read from a failed parse, so the scheme is taken as the text before
            // the first colon.
            out.push_back(a);
        } else if (!parsed && a.find(':') != std::string::npos && lower(a.substr(0, a.find(':'))) == "velmora") {
            // A link of ours that is no well-formed address (a query value with a bad escape, say): dropped, and
            // the log says so, without the values.
            spdlog::warn("deep link dropped: not a well-formed link{}{}", core::kv("url", mask_query(a)),
                         core::kv("error", parsed.error().message()));
        }
    }
    return out;
}

// Parsing runs with exceptions off: malformed JSON gives a discarded value, which is no array. One
// bad element rejects the whole list, unlike links_in, which drops just that one. The scheme is
// not checked here but later in route_of, and an empty array gives an empty list, not nullopt.
std::optional<std::vector<std::string>> parse_notification(std::string_view payload_json) {
    nlohmann::json j = nlohmann::json::parse(payload_json, nullptr, false);
    if (!j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : j) {
        if (!e.is_string() || !boost::urls::parse_uri(e.get_ref<const std::string&>())) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

namespace {

// Guards g_started, which is set, cleared and consumed by separate functions.
std::mutex g_start_mu;
std::optional<std::chrono::steady_clock::time_point> g_started;

// Whether a sign-in was started from this program a short while ago; the start is used up.
bool take_recent_start() {
    std::lock_guard lock(g_start_mu);
    // Read and cleared under one lock, so two links handled at the same time cannot both claim the
    // same start. A start that is too old is cleared as well.
    const auto started = g_started;
    g_started.reset();
    return started && std::chrono::steady_clock::now() - *started <= kSignInWindow;
}

// The account as the dialog names it: the user, and the workspace when the service named one.
std::string account_label(const cloud::DesktopAuthExchangeResponse& answer) {
    // User "u1" with workspace "w2" gives "user u1 in workspace w2"; the workspace alone gives
    // "workspace w2". With neither the label stays empty, which handle_one treats as a refusal.
    std::string out;
    if (answer.user_id && !answer.user_id->empty()) out = "user " + *answer.user_id;
    if (answer.workspace_id && !answer.workspace_id->empty())
        out += (out.empty() ? "workspace " : " in workspace ") + *answer.workspace_id;
    return out;
}

boost::asio::awaitable<bool> ask(std::shared_ptr<SignInConfirmer> confirmer, std::string account, bool started_here) {
    // Bridges the callback to the coroutine. The single slot holds an answer given before recv is
    // awaited, as when the confirmer calls back at once.
    auto channel = core::make_channel<bool>(1);
    auto rx = std::move(channel.second);
    // The confirmer holds the only sender: a dialog dropped unanswered closes the channel, which counts as no.
    confirmer->confirm_sign_in(std::move(account), started_here,
                               [tx = std::move(channel.first)](bool yes) { (void)tx.try_send(yes); });
    auto answer = co_await rx.recv();
    co_return answer && *answer;
}

}  // namespace

void note_sign_in_started(std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(g_start_mu);
    // A newer start replaces the older one, so starts do not add up and the window counts from the
    // latest.
    g_started = at;
}

void forget_sign_in_start() {
    std::lock_guard lock(g_start_mu);
    g_started.reset();
}

boost::asio::awaitable<core::Result<void>> handle_one(std::shared_ptr<Desktop> app, std::string link,
                                                      std::shared_ptr<cloud::ApiClient> api,
                                                      shell::SharedAuthSession session,
                                                      std::shared_ptr<SignInConfirmer> confirmer) {
    VCO_TRY(auto route, route_of(link));
    if (route.kind == RouteKind::Ignored) {
        spdlog::info("ignoring unknown deep-link route{}", core::kv("route", route.route));
        co_return core::Result<void>{};
    }
    if (route.kind == RouteKind::Terminal) {
        if (app) {
            // Comes before the focus event: if the window cannot be opened, the link fails here
            // and no event is sent.
            VCO_TRY_VOID(co_await app->open_terminal());
        }
        // A workbench opened just now has no page listening yet: its page gets the focus once it listens.
        auto focus = shell::BridgeEnvelope::native("workbench", "focus", nlohmann::json{{"windowId", *route.value}});
        if (app) (void)app->emit_all_held_for("terminal", shell::kBridgeEvent, core::json::compact(focus.to_json()));
        co_return core::Result<void>{};
    }
    // Checked before the client is used, so a link without a code causes no request.
    if (!route.value) co_return core::fail("missing setup_code in auth callback");
    if (!api) co_return core::fail("no API client");
    std::string code = *route.value;
    auto answer = co_await api->desktop_auth_exchange(code);
    // Returning here leaves a noted start unused, so a link whose exchange fails does not take it
    // from the next one. Refusals further down come after it was taken.
    if (!answer) co_return std::unexpected(std::move(answer).error());
    // The exchange only named the account: its token is kept once the user has confirmed that account.
    const bool started_here = take_recent_start();
    const std::string account = account_label(*answer);
    // With no name the question would ask the user to agree to an unknown account.
    if (account.empty()) co_return core::fail("sign-in link refused: the service named no account to confirm");
    if (!confirmer) co_return core::fail("sign-in link refused: it cannot be confirmed here");
    spdlog::info("deep-link sign-in; asking the user{}{}", core::kv("account", account),
                 core::kv("started_here", started_here));
    const bool yes = co_await ask(confirmer, account, started_here);
    if (!yes) co_return core::fail("sign-in link refused: the user declined it");
    {
        // The inner scope ends the write access before the events below go out, so their receivers
        // do not meet a session still held for writing.
        auto s = co_await session->write();
        s->token = answer->client_token;
        // An answer without a workspace keeps the one the session already had.
        if (answer->workspace_id) s->workspace_id = answer->workspace_id;
    }
    // Absent ids are sent as null, so both keys are present in every event.
    nlohmann::json done{{"workspace_id", core::json::or_null<nlohmann::json>(answer->workspace_id)},
                        {"user_id", core::json::or_null<nlohmann::json>(answer->user_id)}};
    if (app) (void)app->emit_all("auth://complete", core::json::compact(done));
    shell::bridge::emit_native(app.get(), "auth", "complete", done);
    // No address is passed, so an open main window keeps its page. The result is dropped because
    // the sign-in is already stored.
    if (app) (void)co_await app->show_main_with_url(std::nullopt);
    co_return core::Result<void>{};
}

boost::asio::awaitable<void> handle_incoming(std::shared_ptr<Desktop> app, std::vector<std::string> links,
                                             std::shared_ptr<cloud::ApiClient> api, shell::SharedAuthSession session,
                                             std::shared_ptr<SignInConfirmer> confirmer) {
    // Links run strictly in turn: a second sign-in link waits until the user has answered the
    // question about the first.
    for (const auto& link : links) {
        auto done = co_await handle_one(app, link, api, session, confirmer);
        if (done) continue;
        const std::string message = done.error().outermost();
        spdlog::error("failed to handle deep link{}{}", core::kv("url", mask_query(link)), core::kv("error", message));
        if (app) (void)app->emit_all("deep-link://error", core::json::compact(nlohmann::json(message)));
        std::string normalised = link;
        if (auto parsed = boost::urls::parse_uri_reference(link)) {
            boost::urls::url u(*parsed);
            u.normalize();
            normalised = std::string(u.buffer());
        }
        shell::bridge::emit_native(app.get(), "auth", "error", nlohmann::json{{"message", message}, {"url", normalised}});
    }
}

}  // namespace velmora::app::deep_link
