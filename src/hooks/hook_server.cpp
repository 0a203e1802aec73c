#include "hooks/hook_server.hpp"

#include <charconv>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace velmora::hooks {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::optional<uint16_t> parse_port(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

uint16_t resolve_port() {
    const char* v = std::getenv(std::string(kPortVariable).c_str());
    if (!v || !core::is_valid_utf8(v)) return kDefaultPort;
    return parse_port(v).value_or(kDefaultPort);
}

bool constant_time_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char acc = 0;
    for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

namespace {

using State = std::shared_ptr<const HookServerState>;
using Response = http::response<http::string_body>;

Response answer(http::status s, unsigned version, std::string body = {}, std::string_view type = "text/plain") {
    Response r{s, version};
    if (!body.empty()) r.set(http::field::content_type, type);
    r.body() = std::move(body);
    return r;
}

bool secret_ok(const State& st, const http::fields& headers) {
    auto secret = st->secret ? st->secret->get() : std::nullopt;
    if (!secret || secret->empty()) return false;
    std::string_view given;
    if (auto it = headers.find(kSecretHeader); it != headers.end()) given = it->value();
    for (unsigned char c : given)
        if ((c < 32 || c > 126) && c != '\t') {
            given = {};
            break;
        }
    return constant_time_eq(given, *secret);
}

bool json_content_type(std::string_view v) {
    std::string t = core::ascii_lower(core::trim_ascii(v.substr(0, v.find(';'))));
    if (t == "application/json") return true;
    return t.starts_with("application/") && t.size() > 17 && t.ends_with("+json");
}

enum class Route { user_prompt, pre_tool_use, post_tool_use };

std::optional<Route> route_of(std::string_view target) {
    target = target.substr(0, target.find('?'));
    if (target == "/hook/user-prompt-submit") return Route::user_prompt;
    if (target == "/hook/pre-tool-use") return Route::pre_tool_use;
    if (target == "/hook/post-tool-use") return Route::post_tool_use;
    return std::nullopt;
}

template <class T>
std::optional<Response> read_payload(const std::string& body, unsigned version, T& out) {
    auto v = core::json::parse(body);
    if (!v) return answer(http::status::bad_request, version, "invalid JSON: " + v.error().full());
    auto p = core::json::read<T>(*v);
    if (!p) return answer(http::status::unprocessable_entity, version, "invalid payload: " + p.error().full());
    out = std::move(*p);
    return std::nullopt;
}

// One request: the answer, and whether the connection can carry another.
asio::awaitable<bool> serve_one(beast::tcp_stream& stream, beast::flat_buffer& buf, const State& st) {
    http::request_parser<http::empty_body> head;
    head.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(stream, buf, head, use_tuple);
    if (ec) co_return false;
    const auto& req = head.get();
    const unsigned version = req.version();
    std::optional<Response> early;
    const auto route = route_of(req.target());
    // The secret before anything else, the body unread.
    if (!secret_ok(st, req)) early = answer(http::status::unauthorized, version);
    else if (!route) early = answer(http::status::not_found, version, "not found");
    else if (req.method() != http::verb::post) early = answer(http::status::method_not_allowed, version, "method not allowed");
    else if (*route != Route::pre_tool_use && !json_content_type(req[http::field::content_type]))
        early = answer(http::status::unsupported_media_type, version, "expected a JSON content type");
    else if (auto len = head.content_length(); len && *len > kBodyLimit)
        early = answer(http::status::payload_too_large, version, "body too large");
    if (early) {
        // The body stays unread: the connection cannot carry another request.
        early->keep_alive(false);
        early->prepare_payload();
        co_await http::async_write(stream, *early, use_tuple);
        co_return false;
    }
    if (beast::iequals(req[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go{http::status::continue_, version};
        auto [wec, wn] = co_await http::async_write(stream, go, use_tuple);
        if (wec) co_return false;
    }
    http::request_parser<http::string_body> full(std::move(head));
    full.body_limit(kBodyLimit);
    auto [bec, bn] = co_await http::async_read(stream, buf, full, use_tuple);
    Response res;
    bool keep = false;
    if (bec == http::error::body_limit || bec == http::error::buffer_overflow) {
        res = answer(http::status::payload_too_large, version, "body too large");
    } else if (bec) {
        if (bec == http::error::end_of_stream || bec == asio::error::eof || bec == asio::error::connection_reset)
            co_return false;
        res = answer(http::status::bad_request, version, "unreadable body");
    } else {
        auto& msg = full.get();
        keep = msg.keep_alive();
        switch (*route) {
            case Route::pre_tool_use: {
                std::string body = std::move(msg.body());
                auto decision = co_await handle_pre_tool_use(st, std::move(body));
                res = answer(http::status::ok, version);
                append_json(res.body(), decision);
                res.set(http::field::content_type, "application/json");
                break;
            }
            case Route::user_prompt: {
                UserPromptSubmitPayload p;
                if (auto bad = read_payload(msg.body(), version, p)) res = std::move(*bad);
                else {
                    handle_user_prompt_submit(st, std::move(p));
                    res = answer(http::status::ok, version);
                }
                break;
            }
            case Route::post_tool_use: {
                PostToolUsePayload p;
                if (auto bad = read_payload(msg.body(), version, p)) res = std::move(*bad);
                else {
                    handle_post_tool_use(st, std::move(p));
                    res = answer(http::status::ok, version);
                }
                break;
            }
        }
    }
    res.keep_alive(keep);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    co_return keep && !wec;
}

asio::awaitable<void> serve_connection(tcp::socket socket, State st) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    try {
        while (co_await serve_one(stream, buf, st)) {
        }
    } catch (const std::exception& e) {
        spdlog::debug("hook_server: connection ended{}", core::kv("error", e.what()));
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

struct HookServer::Impl {
    asio::any_io_executor ex;
    tcp::acceptor acceptor;
    State state;
};

HookServer::HookServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HookServer::~HookServer() = default;

core::Result<std::shared_ptr<HookServer>> HookServer::bind(asio::any_io_executor ex, HookServerState state,
                                                           uint16_t port) {
    if (!state.ex) state.ex = ex;
    tcp::acceptor acc(ex);
    beast::error_code ec;
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::fail(ec.message());
    auto impl = std::make_unique<Impl>(Impl{ex, std::move(acc), std::make_shared<const HookServerState>(std::move(state))});
    return std::shared_ptr<HookServer>(new HookServer(std::move(impl)));
}

uint16_t HookServer::port() const {
    beast::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

asio::awaitable<core::Result<void>> HookServer::serve() {
    for (;;) {
        auto [ec, socket] = co_await impl_->acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted || !impl_->acceptor.is_open()) co_return core::Result<void>{};
        if (ec) {
            // Out of descriptors and the like: the listener stays, the next accept may work.
            if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) continue;
            co_return core::fail(ec.message());
        }
        socket.set_option(tcp::no_delay(true), ec);
        core::spawn_detached(impl_->ex, serve_connection(std::move(socket), impl_->state), "hook connection");
    }
}

void HookServer::stop() {
    beast::error_code ec;
    impl_->acceptor.close(ec);
}

asio::awaitable<void> run(HookServerState state) {
    const uint16_t port = resolve_port();
    const bool no_secret = !state.secret || !state.secret->get();
    auto ex = co_await asio::this_coro::executor;
    auto server = HookServer::bind(ex, std::move(state), port);
    if (!server) {
        spdlog::warn(
            "hook_server: failed to bind local hook-decision endpoint (port may be in use by another instance) — "
            "Claude Code hook callbacks will fail closed until this is resolved{}{}",
            core::kv("error", server.error().full()), core::kv("port", port));
        co_return;
    }
    if (no_secret)
        spdlog::warn(
            "hook_server: no shared secret available — all hook callbacks will be rejected (401) and thus fail "
            "closed (deny) until the secret is created");
    spdlog::info("hook_server: listening for Claude Code hook callbacks{}", core::kv("port", port));
    auto served = co_await (*server)->serve();
    if (!served) spdlog::error("hook_server: serve loop exited unexpectedly{}", core::kv("error", served.error().full()));
}

}  // namespace velmora::hooks
