/*
 * Turns typed calls into JSON requests to the configured server, and the answers into typed values
 * or errors. Most methods build a path and a body, hand them to exchange, and then judge the
 * status themselves or through one of the accept and parse helpers, since exchange returns an
 * answer whatever its status. 401 and 403 become the one "not authenticated" error. The server
 * address and token are read afresh for each exchange, but the proxy settings are fixed when the
 * HTTP client is built, so a change to them takes effect only after rebuild_http_client.
 */
#include "cloud/api_client.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <re2/re2.h>

#include "core/text.hpp"

namespace asio = boost::asio;
using nlohmann::json;

namespace velmora::cloud {

// ---- ApiError ----

std::string ApiError::display() const {
    // The short form for messages: the body goes through body_excerpt, while debug prints it
    // whole. An unauthenticated error shows neither status nor body.
    if (kind == Kind::Unauthenticated) return "not authenticated";
    return fmt::format("{}: {}", status, body_excerpt(body));
}

std::string ApiError::debug() const {
    if (kind == Kind::Unauthenticated) return "Unauthenticated";
    // Doubled braces print as single ones, and dumping the body as a JSON string escapes quotes
    // and line breaks, so the result stays on one line, as in Http { status: 500, body: "a\nb" }.
    return fmt::format("Http {{ status: {}, body: {} }}", status, json(body).dump());
}

// Works on text rather than on parsed JSON, so it also masks bodies that are malformed or cut off,
// which are the ones that end up in error messages.
std::string mask_json_fields(std::string_view text, std::initializer_list<std::string_view> keys) {
    std::string out(text);
    for (std::string_view key : keys) {
        // The key, then a string (closed or cut short) or any other bare value.
        const RE2 re(fmt::format(R"re(("{}"\s*:\s*)("(?:[^"\\]|\\.)*"?|[^,}}\]\s]+))re", RE2::QuoteMeta(key)));
        // Group 1 keeps the key and colon, and only the value is replaced. With the key "ticket",
        // {"ticket":"abc","n":1} becomes {"ticket":"***","n":1}; an unclosed "ticket":"ab and a
        // bare "ticket":12 both end as "ticket":"***".
        RE2::GlobalReplace(&out, re, R"(\1"***")");
    }
    return out;
}

namespace {

std::string reason_phrase(uint16_t status) {
    // Beast answers a code it doesn't know with the text "<unknown-status>", which status_line has
    // to filter out.
    const auto r = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return std::string(r.data(), r.size());
}

// 404 gives "404 Not Found"; a code without a known phrase, such as 555, gives just "555".
std::string status_line(uint16_t status) {
    const std::string reason = reason_phrase(status);
    return reason.empty() || reason == "<unknown-status>" ? fmt::format("{}", status)
                                                          : fmt::format("{} {}", status, reason);
}

bool is_success(uint16_t s) { return s >= 200 && s <= 299; }
// Both codes are folded into one error, so callers can't tell a missing or expired login from a
// forbidden action.
bool is_refusal(uint16_t s) { return s == 401 || s == 403; }

// For calls whose answer body doesn't matter: any 2xx succeeds, even with an empty or non-JSON
// body. 404 is an error here, unlike in accept_200_204_404.
core::Result<void> accept_any_success(ApiClient::Answer a) {
    const uint16_t s = a.response.status;
    if (is_refusal(s)) return core::fail(ApiError::unauthenticated().to_error());
    if (!is_success(s)) return core::fail(ApiError::http(s, std::move(a.response.body)).to_error());
    return {};
}

// Heartbeat, session binding: 200, 204 and 404 succeed; every other status is refused.
core::Result<void> accept_200_204_404(ApiClient::Answer a) {
    const uint16_t s = a.response.status;
    // 404 counts as success, so a caller isn't told when the server no longer knows the task.
    // Other 2xx codes, such as 201, are errors.
    if (s == 200 || s == 204 || s == 404) return {};
    if (is_refusal(s)) return core::fail(ApiError::unauthenticated().to_error());
    return core::fail(ApiError::http(s, std::move(a.response.body)).to_error());
}

// A success whose answer must be JSON but is not used.
core::Result<void> accept_json(ApiClient::Answer a) {
    // Copied first because the next line moves the whole answer away, and the url is still needed
    // for the parse error.
    const std::string url = a.url;
    VTRY(std::string body, api_detail::body_of_success(std::move(a)));
    auto parsed = core::json::parse(body);
    if (!parsed) return core::fail(api_detail::parse_context(std::move(parsed).error(), url, body));
    return {};
}

// The path for answers that are used: the status is checked before the body is decoded, so an
// error page is reported by its HTTP status and not as a decoding failure. T needs a reader that
// core::json::read_text can find.
template <class T>
core::Result<T> parse_answer(ApiClient::Answer a) {
    const std::string url = a.url;
    VTRY(std::string body, api_detail::body_of_success(std::move(a)));
    auto parsed = core::json::read_text<T>(body);
    if (!parsed) return core::fail(api_detail::parse_context(std::move(parsed).error(), url, body));
    return std::move(*parsed);
}

std::string compact(const json& j) { return core::json::compact(j); }
std::string compact(const nlohmann::ordered_json& j) { return core::json::compact(j); }

}  // namespace

namespace api_detail {

// Consumes the answer and yields its body only for a 2xx. Any other status, 401 and 403 aside,
// keeps the body inside the error so that the server's explanation isn't lost.
core::Result<std::string> body_of_success(ApiClient::Answer a) {
    const uint16_t s = a.response.status;
    if (is_refusal(s)) return core::fail(ApiError::unauthenticated().to_error());
    if (!is_success(s)) return core::fail(ApiError::http(s, std::move(a.response.body)).to_error());
    return std::move(a.response.body);
}

// The body excerpt becomes part of the error text. A caller whose answer holds a credential must
// therefore pass a masked copy, as desktop_auth_exchange does.
core::Error parse_context(core::Error e, const std::string& url, std::string_view body) {
    return std::move(e).context(fmt::format("parsing response from {}: {}", url, body_excerpt(body)));
}

}  // namespace api_detail

// ---- The client ----

ApiClient::ApiClient(std::shared_ptr<HttpClient> http, SharedConfig config, shell::SharedAuthSession session)
    : http_(std::make_shared<core::AsyncRwLock<std::shared_ptr<HttpClient>>>(std::move(http))),
      config_(std::move(config)),
      session_(std::move(session)) {}

core::Result<std::shared_ptr<HttpClient>> ApiClient::build_http_client(shell::ProxyMode mode,
                                                                       const std::optional<std::string>& proxy_url) {
    // Only the proxy is set here; the other options keep their defaults. Custom mode without a URL
    // leaves the proxy option at its default as well.
    HttpClientOptions opts;
    switch (mode) {
        case shell::ProxyMode::None: opts.proxy.kind = ProxyChoice::Kind::Direct; break;
        case shell::ProxyMode::System: opts.proxy.kind = ProxyChoice::Kind::FromEnvironment; break;
        case shell::ProxyMode::Custom:
            if (proxy_url) {
                opts.proxy.kind = ProxyChoice::Kind::Fixed;
                opts.proxy.url = *proxy_url;
            }
            break;
    }
    return HttpClient::create(std::move(opts));
}

// Needs no running coroutine, because the caller supplies the proxy settings instead of having
// them read from the locked config. A failure to build the HTTP client comes back as the error,
// and no ApiClient is made.
core::Result<std::shared_ptr<ApiClient>> ApiClient::create_with(SharedConfig config, shell::SharedAuthSession session,
                                                                shell::ProxyMode mode,
                                                                const std::optional<std::string>& proxy_url) {
    VTRY(auto http, build_http_client(mode, proxy_url));
    return std::shared_ptr<ApiClient>(new ApiClient(std::move(http), std::move(config), std::move(session)));
}

asio::awaitable<core::Result<std::shared_ptr<ApiClient>>> ApiClient::create(SharedConfig config,
                                                                            shell::SharedAuthSession session) {
    shell::ProxyMode mode;
    std::optional<std::string> proxy_url;
    {
        // The settings are copied so that the read guard ends with this block; the client is then
        // built without holding the config lock.
        auto cfg = co_await config->read();
        mode = cfg->proxy_mode;
        proxy_url = cfg->proxy_url;
    }
    co_return create_with(std::move(config), std::move(session), mode, proxy_url);
}

// Call this after the proxy settings change. The new client is built completely before the old one
// is replaced, so a failed build returns its error and leaves the current client in use.
asio::awaitable<core::Result<void>> ApiClient::rebuild_http_client() {
    core::Result<std::shared_ptr<HttpClient>> built;
    {
        auto cfg = co_await config_->read();
        built = build_http_client(cfg->proxy_mode, cfg->proxy_url);
    }
    if (!built) co_return std::unexpected(std::move(built).error());
    // The config guard is already released here, so the two locks are never held together. The
    // write lock covers only the pointer swap and waits only for readers copying the pointer, not
    // for requests in flight.
    auto guard = co_await http_->write();
    // The old client lives on in the requests that still hold it.
    *guard = std::move(*built);
    co_return core::Result<void>{};
}

// Drops every trailing slash, because the paths added to it start with one: a server_url ending in
// "//" would otherwise give "///api". An empty setting stays empty.
asio::awaitable<std::string> ApiClient::base_url() const {
    std::string url;
    {
        auto cfg = co_await config_->read();
        url = cfg->server_url;
    }
    while (!url.empty() && url.back() == '/') url.pop_back();
    co_return url;
}

// Returns a copy, so the session lock is free again before the request is sent. A sign-in or
// sign-out after this point affects the next request, not the current one.
asio::awaitable<std::optional<std::string>> ApiClient::token() const {
    auto s = co_await session_->read();
    co_return s->token;
}

void ApiClient::auth(HttpRequest& req, const std::optional<std::string>& token) {
    // Without a token no header is added, and the request goes out anonymously. exchange has
    // already turned that case away for calls that require a token.
    if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
}

asio::awaitable<core::Result<ApiClient::Answer>> ApiClient::exchange(Method method, std::string path,
                                                                     std::optional<std::string> body,
                                                                     bool require_token,
                                                                     std::optional<std::string> transport_context) {
    // A null pointer stands for "no body". Passing the shared pointer selects the other overload,
    // which does the actual work; an empty string is still a body and gets a Content-Type.
    std::shared_ptr<const std::string> shared;
    if (body) shared = std::make_shared<const std::string>(std::move(*body));
    co_return co_await exchange(method, std::move(path), std::move(shared), require_token,
                                std::move(transport_context));
}

asio::awaitable<core::Result<ApiClient::Answer>> ApiClient::exchange(Method method, std::string path,
                                                                     std::shared_ptr<const std::string> body,
                                                                     bool require_token,
                                                                     std::optional<std::string> transport_context) {
    // The address, the token and the client are each taken under their own lock and copied, so no
    // lock is held while the request is on the network.
    std::string url = co_await base_url();
    url += path;
    std::optional<std::string> tok = co_await token();
    // Fails before any network traffic. With require_token false, a token that exists is still
    // attached; the flag only decides whether its absence is an error.
    if (require_token && !tok) co_return std::unexpected(ApiError::unauthenticated().to_error());
    std::shared_ptr<HttpClient> http;
    {
        auto guard = co_await http_->read();
        // Copying the pointer keeps this client alive until the send finishes, even if
        // rebuild_http_client swaps in another one meanwhile.
        http = *guard;
    }
    // Prefixes the errors raised here before an answer exists, by default as the method name and
    // full URL. A caller can supply its own text, as fetch_daemon_ws_ticket does to leave out the
    // server address.
    const std::string context = transport_context.value_or(fmt::format("{} {}", method_name(method), url));

    // The token never travels in the clear to another machine: plain http only to loopback.
    if (auto ok = shell::config::validate_server_url_tls(url); !ok)
        co_return std::unexpected(core::Error(ok.error()).context(context));

    HttpRequest req;
    req.method = method;
    req.url = url;
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.shared_body = std::move(body);
    }
    auth(req, tok);
    auto resp = co_await http->send(std::move(req));
    if (!resp) co_return std::unexpected(std::move(resp).error().context(context));
    // Any response that arrives is a success at this level, a 500 included. Each caller has to
    // check the status before it uses the body.
    co_return Answer{url, std::move(*resp)};
}

// ---- Device, tasks, mirror ----

asio::awaitable<core::Result<RegisterResponse>> ApiClient::register_device(RegisterRequest req) {
    std::string path_ = "/api/daemon/register";
    std::optional<std::string> body_ = compact(to_json(req));
    auto a = co_await exchange(Method::Post, std::move(path_), std::move(body_), true);
    if (!a) co_return std::unexpected(std::move(a).error());
    co_return parse_answer<RegisterResponse>(std::move(*a));
}

asio::awaitable<core::Result<std::vector<ClaimedTask>>> ApiClient::claim_device_tasks(std::string device_key) {
    // path_segment encodes the key, so a slash or question mark inside it can't change the route.
    std::string path_ = fmt::format("/api/daemon/devices/{}/tasks/claim", path_segment(device_key));
    std::optional<std::string> body_ = "{}";
    auto a = co_await exchange(Method::Post, std::move(path_), std::move(body_), true);
    if (!a) co_return std::unexpected(std::move(a).error());
    const uint16_t s = a->response.status;
    // Having no work is not an error: 204, 404 and a 200 with a blank body all give an empty list.
    // Every other status but 200 fails, even another 2xx.
    if (s == 204 || s == 404) co_return std::vector<ClaimedTask>{};
    if (is_refusal(s)) co_return std::unexpected(ApiError::unauthenticated().to_error());
    if (s != 200) co_return std::unexpected(ApiError::http(s, std::move(a->response.body)).to_error());
    const std::string& body = a->response.body;
    // Must come before the decoding below, which would otherwise be given an empty text and have
    // to find a JSON object in it.
    if (core::trim_unicode(body).empty()) co_return std::vector<ClaimedTask>{};
    auto parsed = core::json::read_text<DeviceClaimResponse>(body);
    if (!parsed)
        co_return std::unexpected(
            std::move(parsed).error().context(fmt::format("parsing device-claim response: {}", body_excerpt(body))));
    co_return std::move(parsed->tasks);
}

asio::awaitable<core::Result<std::vector<RunningTaskRef>>> ApiClient::get_running_tasks(std::string device_key) {
    std::string path_ = fmt::format("/api/daemon/devices/{}/running-tasks", path_segment(device_key));
    std::optional<std::string> body_ = std::nullopt;
    auto a = co_await exchange(Method::Get, std::move(path_), std::move(body_), true);
    if (!a) co_return std::unexpected(std::move(a).error());
    co_return parse_answer<std::vector<RunningTaskRef>>(std::move(*a));
}

asio::awaitable<core::Result<void>> ApiClient::forget_runtime(std::string runtime_id) {
    std::string path_ = fmt::format("/api/daemon/runtimes/mine/{}", path_segment(runtime_id));
    // No body, so exchange sends no Content-Type either.
    std::optional<std::string> body_ = std::nullopt;
    auto a = co_await exchange(Method::Delete, std::move(path_), std::move(body_), true);
    if (!a) co_return std::unexpected(std::move(a).error());
    co_return accept_any_success(std::move(*a));
}

// Judges the status by hand instead of using parse_answer, because that would put the raw body,
// ticket included, into its error text.
asio::awaitable<core::Result<WsTicket>> ApiClient::fetch_daemon_ws_ticket(std::string device_id) {
    json body = json::object();
    body["daemon_id"] = device_id;
    std::string path_ = "/api/daemons/ws-ticket";
    std::optional<std::string> body_ = compact(body);
    std::optional<std::string> context_ = "POST /api/daemons/ws-ticket";
    auto a = co_await exchange(Method::Post, std::move(path_), std::move(body_), true, std::move(context_));
    if (!a) co_return std::unexpected(std::move(a).error());
    const uint16_t s = a->response.status;
    if (is_refusal(s)) co_return std::unexpected(ApiError::unauthenticated().to_error());
    // The ticket is a credential: it never reaches a message in the clear.
    const std::string shown = mask_json_fields(a->response.body, {"ticket"});
    if (!is_success(s)) co_return std::unexpected(ApiError::http(s, shown).to_error());
    // Decodes the original body, since the masked copy holds "***" in place of the ticket. Only
    // the error messages use the masked one.
    auto parsed = core::json::read_text<WsTicket>(a->response.body);
    if (!parsed)
        co_return std::unexpected(
            std::move(parsed).error().context(
                fmt::format("parsing daemon ws-ticket response: {}", body_excerpt(shown))));
    co_return std::move(*parsed);
}

asio::awaitable<core::Result<void>> ApiClient::report_task(std::string task_id, TaskReport report) {
    std::string path_ = fmt::format("/api/tasks/{}/report", path_segment(task_id));
    std::optional<std::string> body_ = compact(to_json(report));
    auto a = co_await exchange(Method::Post, std::move(path_), std::move(body_), true);
    if (!a) co_return std::unexpected(std::move(a).error());
    // A 2xx alone isn't enough: a body that doesn't parse as JSON, such as an HTML page from a
    // proxy, makes the report fail.
    co_return accept_json(std::move(*a));
}

asio::awaitable<core::Result<void>> ApiClient::send_task_message(std::string task_id, TaskMessage message) {
    std::string path_ = fmt::format("/api/tasks/{}/messages", path_segment(task_id));
    std::optional<std::string> body_ = compact(to_json(message));
    auto a = co_await exchange(Method::Post, std::move(path_), std::move(body_), true);
    if (!a) co_return std::unexpected(std::move(a).error());
    co_return accept_json(std::move(*a));
}

// Sends an empty JSON object. Success means 200, 204 or 404, so it is no proof that the task still
// exists on the server.
asio::awaitable<core::Result<void>> ApiClient::heartbeat_task(std::string task_id) {
    std::string path_ = fmt::format("/api/tasks/{}/heartbeat", path_segment(task_id));
    std::optional<std::string> body_ = "{}";
    auto a = co_await exchange(Method::Post, std::move(path_), std::move(body_), true);
    if (!a) co_return std::unexpected(std::move(a).error());
    co_return accept_200_204_404(std::move(*a));
}

asio::awaitable<core::Result<void>> ApiClient::bind_task_session(std::string task_id, std::string cli_session_id) {
    json body = json::object();
    body["cli_session_id"] = cli_session_id;
    std::string path_ = fmt::format("/api/tasks/{}/session", path_segment(task_id));
    std::optional<std::string> body_ = compact(body);
    auto a = co_await exchange(Method::Post, std::move(path_), std::move(body_), true);
    if (!a) co_return std::unexpected(std::move(a).error());
    co_return accept_200_204_404(std::move(*a));
}

asio::awaitable<core::Result<void>> ApiClient::post_events(MirrorBatch batch) {
    std::string path_ = "/api/runtime-sessions/mirror/events";
    // The batch arrives already serialized, so its body is moved on as it is, with no conversion
    // to JSON here.
    auto a = co_await exchange(Method::Post, std::move(path_), std::move(batch.body), true);
    if (!a) co_return std::unexpected(std::move(a).error());
    co_return accept_json(std::move(*a));
}

// Asks the session for its own verdict and makes no request, so a token the server has since
// revoked isn't noticed here.
asio::awaitable<bool> ApiClient::signed_in() {
    auto s = co_await session_->read();
    co_return s->is_authenticated();
}

asio::awaitable<core::Result<void>> ApiClient::log_project_memory_entry(std::string project_id, std::string kind,
                                                                        std::string title, std::string content) {
    json body = json::object();
    body["content"] = content;
    body["kind"] = kind;
    body["project_id"] = project_id;
    body["title"] = title;
    std::string path_ = "/api/project-memory";
    std::optional<std::string> body_ = compact(body);
    // A token isn't demanded up front: when signed out, the entry is sent without one, and a 401
    // or 403 from the server becomes the unauthenticated error.
    auto a = co_await exchange(Method::Post, std::move(path_), std::move(body_), false);
    if (!a) co_return std::unexpected(std::move(a).error());
    const uint16_t s = a->response.status;
    if (is_refusal(s)) co_return std::unexpected(ApiError::unauthenticated().to_error());
    if (is_success(s)) co_return core::Result<void>{};
    // Reads like "log_project_memory note: 500 Internal Server Error" followed by a dash and an
    // excerpt of the body.
    co_return core::failf("log_project_memory {}: {} \u2014 {}", kind, status_line(s), body_excerpt(a->response.body));
}

// ---- Run modes ----

asio::awaitable<core::Result<std::optional<RunModeData>>> ApiClient::fetch_run_mode(std::string mode_id) {
    // The id comes from the cloud's task record: encoded, it cannot point the token-bearing GET elsewhere.
    std::string path_ = "/api/run-modes/" + path_segment(mode_id);
    std::optional<std::string> body_ = std::nullopt;
    auto a = co_await exchange(Method::Get, std::move(path_), std::move(body_), false);
    if (!a) co_return std::unexpected(std::move(a).error());
    const uint16_t s = a->response.status;
    if (is_refusal(s)) co_return std::unexpected(ApiError::unauthenticated().to_error());
    // A mode the server doesn't know is a successful empty result, which callers must tell apart
    // from an error. This has to precede the general status check, which would report 404 as a
    // failure.
    if (s == 404) co_return std::optional<RunModeData>();
    if (!is_success(s))
        co_return core::failf("fetch_run_mode {}: {} \u2014 {}", mode_id, status_line(s),
                              body_excerpt(a->response.body));
    // The body decoder's own error, with no line of ours over it.
    auto parsed = core::json::read_text<RunModeData>(a->response.body);
    if (!parsed) co_return std::unexpected(std::move(parsed).error());
    co_return std::optional<RunModeData>(std::move(*parsed));
}

// ---- Account, workspaces, memory ----

asio::awaitable<core::Result<std::vector<LocalWorkspaceProject>>> ApiClient::list_local_workspaces(
    std::string device_key) {
    // The key is a query value here, so it gets form encoding, where path parts get path_segment.
    // An "&" in it would otherwise start a second parameter.
    std::string path = fmt::format("/api/me/local-workspaces?device_key={}", form_urlencode(device_key));
    co_return co_await get_json<std::vector<LocalWorkspaceProject>>(std::move(path), true);
}

asio::awaitable<core::Result<void>> ApiClient::upsert_local_path(std::string project_id, std::string device_key,
                                                                 UpsertLocalPathRequest req) {
    // The project id comes from a page: encoded, it cannot point the request at another route.
    std::string path_ = fmt::format("/api/projects/{}/local-paths?device_key={}", path_segment(project_id),
                                           form_urlencode(device_key));
    // The path carries both ids, the project as a segment and the device as a query value; only
    // the request itself goes into the body.
    std::optional<std::string> body_ = compact(to_json(req));
    auto a = co_await exchange(Method::Put, std::move(path_), std::move(body_), true);
    if (!a) co_return std::unexpected(std::move(a).error());
    co_return accept_json(std::move(*a));
}

asio::awaitable<core::Result<MemoryListResponse>> ApiClient::list_project_memory(std::string project_id) {
    std::string path = fmt::format("/api/projects/{}/memory", path_segment(project_id));
    co_return co_await get_json<MemoryListResponse>(std::move(path), true);
}

asio::awaitable<core::Result<void>> ApiClient::set_notification_preferences(int64_t tier2_minutes) {
    json body = json::object();
    body["terminal_intervention_tier2_minutes"] = tier2_minutes;
    std::string path = "/api/me/notification-preferences";
    nlohmann::ordered_json ordered = body;
    // The answer is read as generic JSON, with no fixed shape expected, and then dropped; only a
    // failure is passed on.
    auto r = co_await post_json<nlohmann::json>(std::move(path), std::move(ordered), true);
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return core::Result<void>{};
}

asio::awaitable<core::Result<DesktopAuthExchangeResponse>> ApiClient::desktop_auth_exchange(std::string setup_code) {
    std::string path_ = "/api/auth/desktop/exchange";
    DesktopAuthExchange request;
    request.setup_code = std::move(setup_code);
    std::optional<std::string> body_ = compact(to_json(request));
    // No token is required because this call is what obtains one: the setup code in the body takes
    // its place.
    auto a = co_await exchange(Method::Post, std::move(path_), std::move(body_), false);
    if (!a) co_return std::unexpected(std::move(a).error());
    const std::string url = a->url;
    const uint16_t s = a->response.status;
    if (is_refusal(s)) co_return std::unexpected(ApiError::unauthenticated().to_error());
    // The answer carries the new API token: never shown in the clear.
    const std::string shown = mask_json_fields(a->response.body, {"client_token"});
    if (!is_success(s)) co_return std::unexpected(ApiError::http(s, shown).to_error());
    auto parsed = core::json::read_text<DesktopAuthExchangeResponse>(a->response.body);
    // The parse error quotes the masked text, while the decoding above needs the original body to
    // get the real token.
    if (!parsed) co_return std::unexpected(api_detail::parse_context(std::move(parsed).error(), url, shown));
    co_return std::move(*parsed);
}

// ---- Sinks ----

asio::awaitable<core::Result<void>> ApiClient::send_message(std::string task_id, TaskMessage message) {
    // The four sink methods only forward to their task counterparts and keep the same success
    // rules. Arguments are taken by value and moved on, so they live in the coroutine frames and
    // the caller's strings may go away while the request is pending.
    co_return co_await send_task_message(std::move(task_id), std::move(message));
}

asio::awaitable<core::Result<void>> ApiClient::report(std::string task_id, TaskReport report) {
    co_return co_await report_task(std::move(task_id), std::move(report));
}

asio::awaitable<core::Result<void>> ApiClient::heartbeat(std::string task_id) {
    co_return co_await heartbeat_task(std::move(task_id));
}

asio::awaitable<core::Result<void>> ApiClient::bind_session(std::string task_id, std::string cli_session_id) {
    co_return co_await bind_task_session(std::move(task_id), std::move(cli_session_id));
}

}  // namespace velmora::cloud
