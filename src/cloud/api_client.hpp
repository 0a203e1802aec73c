#pragma once
// The one authenticated JSON client of the cloud service. It keeps no copy of the server address or
// the token: both are read at every call, so a new address or a new sign-in applies to the next call.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/http_client.hpp"
#include "cloud/records.hpp"
#include "cloud/sinks.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/config.hpp"
#include "shell/session.hpp"

namespace velmora::cloud {

using SharedConfig = std::shared_ptr<core::AsyncRwLock<shell::AppConfig>>;

// The kinds a failed cloud call's error carries: Http with the answer's status as its code, or Unauthenticated
// with a code no status has.
inline constexpr std::string_view kApiErrorDomain = "cloud_api";
inline constexpr core::ErrorKind kUnauthenticated{kApiErrorDomain, -1};
constexpr core::ErrorKind http_status_kind(uint16_t status) { return {kApiErrorDomain, status}; }

// The error of a cloud call. It travels inside core::Error as its message ("not authenticated", or
// "{status}: {body}") and its kind.
struct ApiError {
    enum class Kind { Unauthenticated, Http };
    Kind kind = Kind::Unauthenticated;
    uint16_t status = 0;
    std::string body;

    static ApiError unauthenticated() { return {}; }
    static ApiError http(uint16_t status, std::string body) { return {Kind::Http, status, std::move(body)}; }

    std::string display() const;
    // "Unauthenticated", or Http { status: 500, body: "..." }
    std::string debug() const;
    core::ErrorKind error_kind() const {
        return kind == Kind::Unauthenticated ? kUnauthenticated : http_status_kind(status);
    }
    core::Error to_error() const { return core::Error(error_kind(), display()); }

    bool operator==(const ApiError&) const = default;
};

// Masks the string value of these keys in a JSON-like text (whole or cut short), for messages.
std::string mask_json_fields(std::string_view text, std::initializer_list<std::string_view> keys);

class ApiClient final : public TaskHttpSink, public MirrorHttpSink {
public:
    // Reads the proxy settings under the settings' read lock and builds the HTTP client.
    static boost::asio::awaitable<core::Result<std::shared_ptr<ApiClient>>> create(SharedConfig config,
                                                                                    shell::SharedAuthSession session);
    // The same with the proxy settings given (start-up, before the runtime serves anything else).
    static core::Result<std::shared_ptr<ApiClient>> create_with(SharedConfig config, shell::SharedAuthSession session,
                                                                shell::ProxyMode mode,
                                                                const std::optional<std::string>& proxy_url);

    static core::Result<std::shared_ptr<HttpClient>> build_http_client(shell::ProxyMode mode,
                                                                       const std::optional<std::string>& proxy_url);
    // Builds from the current proxy settings and swaps the client in; on failure the old one stays.
    boost::asio::awaitable<core::Result<void>> rebuild_http_client();

    // server_url with every trailing "/" removed.
    boost::asio::awaitable<std::string> base_url() const;
    boost::asio::awaitable<std::optional<std::string>> token() const;
    // Adds "Authorization: Bearer <token>" when a token is given.
    static void auth(HttpRequest& req, const std::optional<std::string>& token);

    template <class T>
    boost::asio::awaitable<core::Result<T>> get_json(std::string path, bool require_token);
    template <class T>
    boost::asio::awaitable<core::Result<T>> post_json(std::string path, nlohmann::ordered_json body,
                                                      bool require_token);

    // ---- Device, tasks, mirror ----
    boost::asio::awaitable<core::Result<RegisterResponse>> register_device(RegisterRequest req);
    boost::asio::awaitable<core::Result<std::vector<ClaimedTask>>> claim_device_tasks(std::string device_key);
    boost::asio::awaitable<core::Result<std::vector<RunningTaskRef>>> get_running_tasks(std::string device_key);
    boost::asio::awaitable<core::Result<void>> forget_runtime(std::string runtime_id);
    boost::asio::awaitable<core::Result<WsTicket>> fetch_daemon_ws_ticket(std::string device_id);
    boost::asio::awaitable<core::Result<void>> report_task(std::string task_id, TaskReport report);
    boost::asio::awaitable<core::Result<void>> send_task_message(std::string task_id, TaskMessage message);
    boost::asio::awaitable<core::Result<void>> heartbeat_task(std::string task_id);
    boost::asio::awaitable<core::Result<void>> bind_task_session(std::string task_id, std::string cli_session_id);
    boost::asio::awaitable<core::Result<void>> log_project_memory_entry(std::string project_id, std::string kind,
                                                                        std::string title, std::string content);

    // ---- Run modes ----
    // None when the service does not know the mode.
    boost::asio::awaitable<core::Result<std::optional<RunModeData>>> fetch_run_mode(std::string mode_id);

    // ---- Account, workspaces, memory ----
    boost::asio::awaitable<core::Result<std::vector<LocalWorkspaceProject>>> list_local_workspaces(
        std::string device_key);
    boost::asio::awaitable<core::Result<void>> upsert_local_path(std::string project_id, std::string device_key,
                                                                 UpsertLocalPathRequest req);
    boost::asio::awaitable<core::Result<MemoryListResponse>> list_project_memory(std::string project_id);
    boost::asio::awaitable<core::Result<void>> set_notification_preferences(int64_t tier2_minutes);
    boost::asio::awaitable<core::Result<DesktopAuthExchangeResponse>> desktop_auth_exchange(std::string setup_code);

    // ---- TaskHttpSink ----
    boost::asio::awaitable<core::Result<void>> send_message(std::string task_id, TaskMessage message) override;
    boost::asio::awaitable<core::Result<void>> report(std::string task_id, TaskReport report) override;
    boost::asio::awaitable<core::Result<void>> heartbeat(std::string task_id) override;
    boost::asio::awaitable<core::Result<void>> bind_session(std::string task_id, std::string cli_session_id) override;

    // ---- MirrorHttpSink ----
    boost::asio::awaitable<core::Result<void>> post_events(MirrorBatch batch) override;
    boost::asio::awaitable<bool> signed_in() override;

    // What came back from the wire, before the route decides by the status.
    struct Answer {
        std::string url;
        HttpResponse response;
    };
    // Steps 1 to 7 of every call: address, token, refusal when signed out, the request, the send.
    // A transport failure gets `transport_context`, or "{METHOD} {address}".
    boost::asio::awaitable<core::Result<Answer>> exchange(Method method, std::string path,
                                                          std::optional<std::string> body, bool require_token,
                                                          std::optional<std::string> transport_context = {});
    // The same with a body shared with other requests (a post's other attempts), sent without a copy.
    boost::asio::awaitable<core::Result<Answer>> exchange(Method method, std::string path,
                                                          std::shared_ptr<const std::string> body, bool require_token,
                                                          std::optional<std::string> transport_context = {});

private:
    ApiClient(std::shared_ptr<HttpClient> http, SharedConfig config, shell::SharedAuthSession session);

    std::shared_ptr<core::AsyncRwLock<std::shared_ptr<HttpClient>>> http_;
    SharedConfig config_;
    shell::SharedAuthSession session_;
};

namespace api_detail {
// 401/403: Unauthenticated; other non-2xx: Http; 2xx: the body.
core::Result<std::string> body_of_success(ApiClient::Answer a);
core::Error parse_context(core::Error e, const std::string& url, std::string_view body);
}  // namespace api_detail

template <class T>
boost::asio::awaitable<core::Result<T>> ApiClient::get_json(std::string path, bool require_token) {
    std::optional<std::string> no_body;
    auto answer = co_await exchange(Method::Get, std::move(path), std::move(no_body), require_token);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    const std::string url = answer->url;
    VCO_TRY(std::string body, api_detail::body_of_success(std::move(*answer)));
    auto parsed = core::json::read_text<T>(body);
    if (!parsed) co_return std::unexpected(api_detail::parse_context(std::move(parsed).error(), url, body));
    co_return std::move(*parsed);
}

template <class T>
boost::asio::awaitable<core::Result<T>> ApiClient::post_json(std::string path, nlohmann::ordered_json body,
                                                             bool require_token) {
    std::optional<std::string> text_body = core::json::compact(body);
    auto answer = co_await exchange(Method::Post, std::move(path), std::move(text_body), require_token);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    const std::string url = answer->url;
    VCO_TRY(std::string text, api_detail::body_of_success(std::move(*answer)));
    auto parsed = core::json::read_text<T>(text);
    if (!parsed) co_return std::unexpected(api_detail::parse_context(std::move(parsed).error(), url, text));
    co_return std::move(*parsed);
}

}  // namespace velmora::cloud
