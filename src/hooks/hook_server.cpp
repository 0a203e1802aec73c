#include "hooks/hook_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "hooks/claude_hooks.hpp"

namespace velmora::hooks {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;
using Stream = beast::basic_stream<local>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using namespace std::chrono_literals;

void Alerts::raise(const std::string& cause, const std::string& text) {
    spdlog::warn("{}{}", text, core::kv("cause", cause));
    {
        std::lock_guard l(mu_);
        if (!shown_.insert(cause).second) return;
    }
    if (show_) show_(text);
}

struct JudgeSlots::Impl {
    // Each slot taken is one value in the channel; a full channel makes the next sender wait.
    asio::experimental::concurrent_channel<void(beast::error_code)> taken;
    Impl(asio::any_io_executor ex, size_t count) : taken(std::move(ex), count) {}
};

JudgeSlots::JudgeSlots(asio::any_io_executor ex, size_t count) : impl_(std::make_unique<Impl>(std::move(ex), count)) {}
JudgeSlots::~JudgeSlots() = default;

asio::awaitable<bool> JudgeSlots::acquire(std::chrono::milliseconds limit) {
    if (impl_->taken.try_send(beast::error_code{})) co_return true;
    auto send = impl_->taken.async_send(beast::error_code{}, asio::use_awaitable);
    co_return co_await core::with_timeout(std::move(send), limit);
}

void JudgeSlots::release() { (void)impl_->taken.try_receive([](beast::error_code) {}); }

std::optional<std::string> top_level_event(std::string_view b) {
    auto skip_ws = [&](size_t i) {
        while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r')) ++i;
        return i;
    };
    // The end of the string that opens at `i` (the index of its closing quote), or npos.
    auto string_end = [&](size_t i) {
        for (size_t j = i + 1; j < b.size(); ++j) {
            if (b[j] == '\\') ++j;
            else if (b[j] == '"') return j;
        }
        return std::string_view::npos;
    };
    auto decode = [&](size_t open, size_t close) -> std::optional<std::string> {
        auto v = nlohmann::json::parse(b.substr(open, close + 1 - open), nullptr, false);
        if (!v.is_string()) return std::nullopt;
        return v.get<std::string>();
    };
    size_t i = skip_ws(0);
    if (i >= b.size() || b[i] != '{') return std::nullopt;
    size_t depth = 0;
    bool key_next = false;
    for (; i < b.size(); ++i) {
        const char c = b[i];
        if (c == '"') {
            const size_t end = string_end(i);
            if (end == std::string_view::npos) return std::nullopt;
            if (depth == 1 && key_next) {
                key_next = false;
                size_t colon = skip_ws(end + 1);
                if (colon >= b.size() || b[colon] != ':') return std::nullopt;
                if (decode(i, end) == "hook_event_name") {
                    const size_t v = skip_ws(colon + 1);
                    if (v >= b.size() || b[v] != '"') return std::nullopt;
                    const size_t vend = string_end(v);
                    if (vend == std::string_view::npos) return std::nullopt;
                    return decode(v, vend);
                }
            }
            i = end;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
            key_next = depth == 1;
        } else if (c == '}' || c == ']') {
            if (depth-- <= 1) return std::nullopt;
        } else if (c == ',' && depth == 1) {
            key_next = true;
        }
    }
    return std::nullopt;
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

// `by_body`: the script's one path; the payload's own event picks the handler.
enum class Route { user_prompt, pre_tool_use, post_tool_use, by_body };

std::optional<Route> route_of(std::string_view target) {
    target = target.substr(0, target.find('?'));
    if (target == "/hook/user-prompt-submit") return Route::user_prompt;
    if (target == "/hook/pre-tool-use") return Route::pre_tool_use;
    if (target == "/hook/post-tool-use") return Route::post_tool_use;
    if (target == "/hook/event") return Route::by_body;
    return std::nullopt;
}

std::optional<Route> route_of_event(const std::optional<std::string>& event) {
    if (!event) return std::nullopt;
    if (*event == "UserPromptSubmit") return Route::user_prompt;
    if (*event == "PreToolUse") return Route::pre_tool_use;
    if (*event == "PostToolUse") return Route::post_tool_use;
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
asio::awaitable<bool> serve_one(Stream& stream, beast::flat_buffer& buf, const State& st, const GateLimits& limits) {
    http::request_parser<http::empty_body> head;
    head.body_limit(boost::none);
    // An idle or trickling client gives up its connection at the deadline, not when it pleases.
    stream.expires_after(limits.header_time);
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
    else if ((*route == Route::user_prompt || *route == Route::post_tool_use) &&
             !json_content_type(req[http::field::content_type]))
        early = answer(http::status::unsupported_media_type, version, "expected a JSON content type");
    else if (auto len = head.content_length(); len && *len > kBodyLimit)
        early = answer(http::status::payload_too_large, version, "body too large");
    if (early) {
        // The body stays unread: the connection cannot carry another request.
        early->keep_alive(false);
        early->prepare_payload();
        stream.expires_after(limits.write_time);
        co_await http::async_write(stream, *early, use_tuple);
        co_return false;
    }
    if (beast::iequals(req[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go{http::status::continue_, version};
        stream.expires_after(limits.write_time);
        auto [wec, wn] = co_await http::async_write(stream, go, use_tuple);
        if (wec) co_return false;
    }
    http::request_parser<http::string_body> full(std::move(head));
    full.body_limit(kBodyLimit);
    stream.expires_after(limits.body_time);
    auto [bec, bn] = co_await http::async_read(stream, buf, full, use_tuple);
    stream.expires_never();
    Response res;
    bool keep = false;
    if (bec == http::error::body_limit || bec == http::error::buffer_overflow) {
        res = answer(http::status::payload_too_large, version, "body too large");
    } else if (bec) {
        if (bec == http::error::end_of_stream || bec == asio::error::eof || bec == asio::error::connection_reset ||
            bec == beast::error::timeout)
            co_return false;
        res = answer(http::status::bad_request, version, "unreadable body");
    } else {
        auto& msg = full.get();
        keep = msg.keep_alive();
        // The body's own event decides, whatever path carried it: a tool input that names another
        // event cannot steer a call past its decision. A body without one keeps its path's handler.
        const auto named = route_of_event(top_level_event(msg.body()));
        Route chosen = named ? *named : *route;
        switch (chosen) {
            case Route::by_body:
                res = answer(http::status::not_found, version, "no known hook_event_name in the payload");
                break;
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
    stream.expires_after(limits.write_time);
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    co_return keep && !wec;
}

// Counts a connection while it lives.
struct Live {
    std::shared_ptr<std::atomic<size_t>> count;
    explicit Live(std::shared_ptr<std::atomic<size_t>> c) : count(std::move(c)) { ++*count; }
    ~Live() {
        if (count) --*count;
    }
    Live(Live&& o) noexcept : count(std::move(o.count)) {}
    Live(const Live&) = delete;
};

asio::awaitable<void> serve_connection(local::socket socket, State st, GateLimits limits, Live /*counted while this runs*/) {
    Stream stream(std::move(socket));
    beast::flat_buffer buf;
    try {
        while (co_await serve_one(stream, buf, st, limits)) {
        }
    } catch (const std::exception& e) {
        spdlog::debug("hook_server: connection ended{}", core::kv("error", e.what()));
    }
    beast::error_code ignored;
    stream.socket().shutdown(local::socket::shutdown_both, ignored);
}

// Kept from the children this process starts (an editor must not hold the gate's socket).
void close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The socket's folder: ours, a folder, and closed to every other user.
core::Result<void> check_private_dir(const std::filesystem::path& dir) {
    if (auto made = core::create_dirs(dir, 0700); !made)
        return std::unexpected(std::move(made).error().context(fmt::format("creating {}", dir.string())));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return core::fail(core::Error::from_errno(errno).context(dir.string()));
    if (!S_ISDIR(st.st_mode)) return core::failf("{} is not a folder", dir.string());
    if (st.st_uid != ::geteuid()) return core::failf("{} belongs to another user", dir.string());
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return core::failf("{} is open to other users and cannot be closed", dir.string());
    return {};
}

// A socket file already at `path`: removed when no gate answers on it.
core::Result<void> clear_stale_socket(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (!S_ISSOCK(st.st_mode)) return core::failf("{} exists and is not a socket", path.string());
    asio::io_context io;
    local::socket probe(io);
    beast::error_code ec;
    probe.connect(local::endpoint(path.native()), ec);
    if (!ec) return core::failf("another gate is already listening on {}", path.string());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return core::fail(core::Error::from_errno(errno).context(fmt::format("removing {}", path.string())));
    return {};
}

}  // namespace

struct HookServer::Impl {
    asio::any_io_executor ex;
    local::acceptor acceptor;
    State state;
    GateLimits limits;
    std::filesystem::path path;
    ino_t inode = 0;
    std::shared_ptr<std::atomic<size_t>> live = std::make_shared<std::atomic<size_t>>(0);
};

HookServer::HookServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HookServer::~HookServer() = default;

core::Result<std::shared_ptr<HookServer>> HookServer::bind(asio::any_io_executor ex, HookServerState state,
                                                           const std::filesystem::path& socket, GateLimits limits) {
    if (!state.ex) state.ex = ex;
    if (!state.judge_slots) state.judge_slots = std::make_shared<JudgeSlots>(state.ex, kMaxJudgeRuns);
    if (!state.policies) state.policies = std::make_shared<PolicyCache>();
    if (socket.native().size() >= sizeof(sockaddr_un{}.sun_path))
        return core::failf("the socket path {} is too long for a Unix socket", socket.string());
    VTRY_VOID(check_private_dir(socket.parent_path()));
    VTRY_VOID(clear_stale_socket(socket));
    local::acceptor acc(ex);
    beast::error_code ec;
    const local::endpoint ep(socket.native());
    acc.open(ep.protocol(), ec);
    if (!ec) close_on_exec(acc.native_handle());
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::fail(fmt::format("{}: {}", socket.string(), ec.message()));
    ::chmod(socket.c_str(), 0600);
    struct stat st {};
    const ino_t inode = ::lstat(socket.c_str(), &st) == 0 ? st.st_ino : 0;
    auto impl = std::make_unique<Impl>(Impl{ex, std::move(acc), std::make_shared<const HookServerState>(std::move(state)),
                                            limits, socket, inode});
    return std::shared_ptr<HookServer>(new HookServer(std::move(impl)));
}

const std::filesystem::path& HookServer::socket_path() const { return impl_->path; }

asio::awaitable<core::Result<void>> HookServer::serve() {
    for (;;) {
        // At the cap the next caller waits in the listen queue until a connection ends (each ends by
        // its header deadline at the latest), rather than being refused.
        while (impl_->live->load() >= impl_->limits.max_connections && impl_->acceptor.is_open())
            co_await core::sleep_for(10ms);
        auto [ec, socket] = co_await impl_->acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted || !impl_->acceptor.is_open()) co_return core::Result<void>{};
        if (ec) {
            // Out of descriptors and the like: the listener stays; wait before the next try instead of
            // spinning on an accept that fails at once.
            if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
                ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
                ec.value() == ENFILE || ec.value() == EINTR) {
                co_await core::sleep_for(100ms);
                continue;
            }
            co_return core::fail(ec.message());
        }
        close_on_exec(socket.native_handle());
        core::spawn_detached(impl_->ex, serve_connection(std::move(socket), impl_->state, impl_->limits, Live(impl_->live)),
                             "hook connection");
    }
}

void HookServer::stop() {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    // Our own socket file only: a later gate may have replaced it.
    struct stat st {};
    if (impl_->inode && ::lstat(impl_->path.c_str(), &st) == 0 && st.st_ino == impl_->inode) ::unlink(impl_->path.c_str());
}

asio::awaitable<void> run(HookServerState state) {
    const bool no_secret = !state.secret || !state.secret->get();
    auto alerts = state.alerts;
    auto ex = co_await asio::this_coro::executor;
    auto path = managed_socket_path();
    auto server = path ? HookServer::bind(ex, std::move(state), *path)
                       : core::Result<std::shared_ptr<HookServer>>(std::unexpected(path.error()));
    if (!server) {
        const std::string text =
            "hook_server: the local hook gate could not start — Claude Code hook calls get no decision from "
            "Velmora (Claude Code falls back to its own permission rules) until it starts";
        if (alerts) alerts->raise("gate-start", text + ": " + server.error().full());
        else spdlog::warn("{}{}", text, core::kv("error", server.error().full()));
        co_return;
    }
    if (no_secret)
        spdlog::warn(
            "hook_server: no shared secret available — every hook call is refused (401) and gets no decision from "
            "Velmora (Claude Code falls back to its own permission rules) until the secret is created");
    spdlog::info("hook_server: listening for Claude Code hook callbacks{}", core::kv("socket", (*server)->socket_path().string()));
    auto served = co_await (*server)->serve();
    if (!served) spdlog::error("hook_server: serve loop exited unexpectedly{}", core::kv("error", served.error().full()));
}

}  // namespace velmora::hooks
