// Page events: a page's own event re-broadcast to every page, a page's envelope turned into a toast, and the
// probe of the browser-extension companion.
#include <cctype>

#include <spdlog/spdlog.h>

#include "cloud/http_client.hpp"
#include "commands/session_commands.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace velmora::commands {

namespace asio = boost::asio;

namespace {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

}  // namespace

core::Result<void> notify_frontend(shell::AppHandle* app, const std::string& event, const nlohmann::json& payload) {
    if (!valid_event_name(event))
        return core::fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    if (app) {
        if (auto r = app->emit_all(event, core::json::compact(payload)); !r) return r;
    }
    nlohmann::json forwarded = {{"event", event}, {"payload", payload}};
    shell::bridge::emit_native(app, "notification", "legacy-forwarded", std::move(forwarded));
    return {};
}

void report_bridge_event(const ToastFn& toast, const shell::BridgeEnvelope& envelope) {
    // The payload is the page's own and may hold anything: only the routing fields are logged.
    spdlog::info("received frontend bridge event{}{}{}", core::kv("topic", envelope.topic),
                 core::kv("action", envelope.action), core::kv("source", envelope.source));
    if (envelope.topic != "notification" || !toast || !envelope.payload.is_object()) return;
    const auto& p = envelope.payload;
    auto body = p.find("body");
    if (body == p.end() || !body->is_string() || body->get_ref<const std::string&>().empty()) return;
    auto title = p.find("title");
    const std::string t = (title != p.end() && title->is_string()) ? title->get<std::string>() : "Velmora";
    toast(t, body->get_ref<const std::string&>());
}

asio::awaitable<core::Result<ExtBridgeStatus>> ext_bridge_status(std::string url) {
    // A fresh client without the user's proxy: the companion is on this machine. A companion that accepts the
    // connection and never answers counts as not connected once the bound passes.
    cloud::HttpClientOptions opts;
    opts.total_timeout = std::chrono::seconds(3);
    auto client = cloud::HttpClient::create(std::move(opts));
    if (!client) co_return ExtBridgeStatus{};
    cloud::HttpRequest req;
    req.url = std::move(url);
    auto answer = co_await (*client)->send(std::move(req));
    if (!answer) co_return ExtBridgeStatus{};
    if (!answer->body_complete) co_return core::fail("error decoding response body");
    auto status = core::json::read_text<ExtBridgeStatus>(answer->body);
    if (!status)
        co_return std::unexpected(std::move(status).error().context("error decoding response body"));
    co_return *status;
}

}  // namespace velmora::commands
