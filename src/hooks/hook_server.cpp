/*
 * Serves Claude Code's hook calls as HTTP over a Unix socket. `run` binds the server, hands it to
 * the GateHandle and stays in `serve`, which starts one detached task per connection within a cap
 * on their number. Each task reads a request, checks its head before its body, lets the body's
 * event choose the handler and writes the answer. Connections share one state object that is const
 * after `bind`, where its missing parts are filled in. `stop` closes the listener and the slot
 * semaphore, which ends the serve loop.
 */
#include "hooks/hook_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sodium.h>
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
// Errors come back as the first element of the result instead of being thrown, so each await that
// uses this has to check it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using namespace std::chrono_literals;

// Every call is logged, but each cause is shown to the user once in the lifetime of this object.
void Alerts::raise(const std::string& cause, const std::string& text) {
    spdlog::warn("{}{}", text, core::kv("cause", cause));
    {
        // The lock covers only the set. `show_` runs without it, so a callback that raises another
        // alert does not deadlock on this mutex.
        std::lock_guard l(mu_);
        if (!shown_.insert(cause).second) return;
    }
    if (show_) show_(text);
}

bool constant_time_eq(std::string_view a, std::string_view b) {
    // `sodium_memcmp` takes one length for both sides, so the sizes must be equal before it runs.
    // Its time does not depend on where the bytes differ, unlike a plain comparison.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<HookRoute> path_route(std::string_view target) {
    // Drops the query: "/hook/event?x=1" is matched as "/hook/event". Without a '?' the find gives
    // npos and the whole target stays. The match is exact, so a trailing slash finds no route.
    target = target.substr(0, target.find('?'));
    if (target == "/hook/user-prompt-submit") return HookRoute::user_prompt;
    if (target == "/hook/pre-tool-use") return HookRoute::pre_tool_use;
    if (target == "/hook/post-tool-use") return HookRoute::post_tool_use;
    if (target == "/hook/event") return HookRoute::by_body;
    return std::nullopt;
}

HookRoute route(HookRoute path, const core::Result<core::json::Value>& body) {
    // Value::find reads the outer object's members only, and of a repeated key the first.
    const auto* event = body ? body->find("hook_event_name") : nullptr;
    // A body that did not parse, or whose event is missing or not a string, leaves the choice to
    // the path. A body naming "PostToolUse" sent to the pre-tool-use path gets the post-tool-use
    // handler.
    if (!event || !event->is_string()) return path;
    const auto& name = event->as_string();
    if (name == "UserPromptSubmit") return HookRoute::user_prompt;
    if (name == "PreToolUse") return HookRoute::pre_tool_use;
    if (name == "PostToolUse") return HookRoute::post_tool_use;
    // An unknown event name also keeps the path's route; on "/hook/event" that is `by_body`, which
    // `handle` answers with 404.
    return path;
}

namespace {

using State = std::shared_ptr<const HookServerState>;
using Response = http::response<http::string_body>;

// The content type is set only when there is a body, so the empty 200 and 401 answers carry none.
Response answer(http::status s, unsigned version, std::string body = {}, std::string_view type = "text/plain") {
    Response r{s, version};
    if (!body.empty()) r.set(http::field::content_type, type);
    r.body() = std::move(body);
    return r;
}

bool secret_ok(const State& st, const http::fields& headers) {
    // Read anew for each request, so a secret set by a later install works without a restart.
    // Until there is one, every request is refused.
    auto secret = st->secret ? st->secret->get() : std::nullopt;
    if (!secret || secret->empty()) return false;
    std::string_view given;
    if (auto it = headers.find(kSecretHeader); it != headers.end()) given = it->value();
    // A byte outside printable ASCII, other than a tab, voids the whole header value. An empty
    // value cannot match, because the stored secret is known not to be empty here.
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
    // "application/" has 12 characters and "+json" has 5, so more than 17 means that something
    // stands between them: "application/vnd.api+json" passes, "application/+json" does not.
    return t.starts_with("application/") && t.size() > 17 && t.ends_with("+json");
}

// Fills `out` and returns nothing on success; otherwise returns the answer to send. Text that is
// not JSON gives 400, while valid JSON of the wrong shape gives 422.
template <class T>
std::optional<Response> read_payload(const core::Result<core::json::Value>& body, unsigned version, T& out) {
    if (!body) return answer(http::status::bad_request, version, "invalid JSON: " + body.error().full());
    auto p = core::json::read<T>(*body);
    if (!p) return answer(http::status::unprocessable_entity, version, "invalid payload: " + p.error().full());
    out = std::move(*p);
    return std::nullopt;
}

// One request as read: its path's route and its body, parsed once.
struct Request {
    // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
    unsigned version = 11;
    bool keep_alive = false;
    HookRoute path = HookRoute::by_body;
    core::Result<core::json::Value> body = core::fail("no body");
};

// What reading a request came to: the request, or an answer that ends the connection, or neither
// (the client went away or missed a deadline).
struct ReadOutcome {
    std::optional<Request> request;
    std::optional<Response> refusal;
};

// The refusals of a head, before its body is read: the secret before anything else.
std::optional<Response> refuse_head(const State& st, const http::request_parser<http::empty_body>& head) {
    const auto& req = head.get();
    const unsigned version = req.version();
    // Worked out first but used only after the secret check, so a caller without the secret gets
    // the same 401 for known and unknown paths.
    const auto route = path_route(req.target());
    if (!secret_ok(st, req)) return answer(http::status::unauthorized, version);
    if (!route) return answer(http::status::not_found, version, "not found");
    if (req.method() != http::verb::post) return answer(http::status::method_not_allowed, version, "method not allowed");
    // The other two paths skip this check; a body on them that is not JSON is dealt with by the
    // handler.
    if ((*route == HookRoute::user_prompt || *route == HookRoute::post_tool_use) &&
        !json_content_type(req[http::field::content_type]))
        return answer(http::status::unsupported_media_type, version, "expected a JSON content type");
    // A chunked body announces no length and passes here; the parser's own limit in `read_request`
    // stops it while it is being read.
    if (auto len = head.content_length(); len && *len > kBodyLimit)
        return answer(http::status::payload_too_large, version, "body too large");
    return std::nullopt;
}

// Reads one request within the deadlines and the size cap: the head, its refusals with the body
// unread, then the body.
asio::awaitable<ReadOutcome> read_request(Stream& stream, beast::flat_buffer& buf, const State& st,
                                          const GateLimits& limits) {
    ReadOutcome out;
    http::request_parser<http::empty_body> head;
    // Beast compares Content-Length with the parser's limit while it reads the head. With its
    // default limit a large body would fail there as a read error, before `refuse_head` could
    // answer 413.
    head.body_limit(boost::none);
    // An idle or trickling client gives up its connection at the deadline, not when it pleases.
    stream.expires_after(limits.header_time);
    auto [ec, n] = co_await http::async_read_header(stream, buf, head, use_tuple);
    if (ec) co_return out;
    const unsigned version = head.get().version();
    if (auto refused = refuse_head(st, head)) {
        out.refusal = std::move(refused);
        co_return out;
    }
    // Such a client holds its body back until it is told to go on. This comes after the refusals,
    // so a refused client is never asked to send its body.
    if (beast::iequals(head.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go{http::status::continue_, version};
        stream.expires_after(limits.write_time);
        auto [wec, wn] = co_await http::async_write(stream, go, use_tuple);
        if (wec) co_return out;
    }
    // The new parser takes over the head already read. Body bytes that came along with the head
    // are still in `buf`, so the same buffer has to be used for the next read.
    http::request_parser<http::string_body> full(std::move(head));
    // Sets a cap again, as the head was read without one.
    full.body_limit(kBodyLimit);
    stream.expires_after(limits.body_time);
    auto [bec, bn] = co_await http::async_read(stream, buf, full, use_tuple);
    // Ends the body's deadline, since the handler may run far longer; `serve_one` sets a new one
    // before it writes.
    stream.expires_never();
    if (bec == http::error::body_limit || bec == http::error::buffer_overflow) {
        out.refusal = answer(http::status::payload_too_large, version, "body too large");
    } else if (bec) {
        // After one of these four errors the client has gone or has run out of time, so nothing is
        // written. Other errors are answered with 400.
        if (bec != http::error::end_of_stream && bec != asio::error::eof && bec != asio::error::connection_reset &&
            bec != beast::error::timeout)
            out.refusal = answer(http::status::bad_request, version, "unreadable body");
    } else {
        // A parse error is kept inside the request and not refused here, because the handlers
        // answer it differently: a deny for a pre-tool-use call, a 400 for the audited events.
        auto& msg = full.get();
        // A path refuse_head let through has a route.
        out.request = Request{version, msg.keep_alive(), *path_route(msg.target()), core::json::parse(msg.body())};
    }
    co_return out;
}

// An audited event: its payload read from the body, the audit started, an empty 200.
template <class P>
Response audited(const State& st, const Request& req, void (*start)(const State&, P)) {
    P p;
    if (auto bad = read_payload(req.body, req.version, p)) return std::move(*bad);
    // `start` only launches a detached task, so the 200 says that the event was taken in, not that
    // its audit reached the cloud.
    start(st, std::move(p));
    return answer(http::status::ok, req.version);
}

// The answer of the route's handler.
asio::awaitable<Response> handle(const State& st, HookRoute route, Request& req) {
    const unsigned version = req.version;
    Response res;
    switch (route) {
        // Reached when the path was "/hook/event" and the body named no known event.
        case HookRoute::by_body:
            res = answer(http::status::not_found, version, "no known hook_event_name in the payload");
            break;
        case HookRoute::pre_tool_use: {
            // A body that cannot be read is passed on as an error instead of being answered with
            // 400: the handler turns it into a deny, and the caller still gets a 200 with a
            // decision in it.
            auto payload = req.body ? core::json::read<PreToolUsePayload>(*req.body)
                                    : core::Result<PreToolUsePayload>(std::unexpected(req.body.error()));
            auto decision = co_await handle_pre_tool_use(st, std::move(payload));
            res = answer(http::status::ok, version);
            append_json(res.body(), decision);
            res.set(http::field::content_type, "application/json");
            break;
        }
        case HookRoute::user_prompt: res = audited(st, req, handle_user_prompt_submit); break;
        case HookRoute::post_tool_use: res = audited(st, req, handle_post_tool_use); break;
    }
    co_return res;
}

// One request: read, route, handle, answer; whether the connection can carry another.
asio::awaitable<bool> serve_one(Stream& stream, beast::flat_buffer& buf, const State& st, const GateLimits& limits) {
    auto read = co_await read_request(stream, buf, st, limits);
    Response res;
    bool keep = false;
    if (read.request) {
        // The body's own event decides, whatever path carried it: a tool input that names another
        // event cannot steer a call past its decision. A body without one keeps its path's handler.
        const HookRoute chosen = route(read.request->path, read.request->body);
        res = co_await handle(st, chosen, *read.request);
        keep = read.request->keep_alive;
    } else if (read.refusal) {
        // The body may stay unread: the connection cannot carry another request.
        res = std::move(*read.refusal);
    } else {
        // Nothing is written; the false ends the connection's loop.
        co_return false;
    }
    res.keep_alive(keep);
    // Sets Content-Length from the body, so it has to come after the body is final. On a kept
    // connection the client needs it to see where the answer ends.
    res.prepare_payload();
    stream.expires_after(limits.write_time);
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    co_return keep && !wec;
}

// The task is detached, so it owns its socket, state and limits. The unnamed permit gives the slot
// back when the coroutine's frame is destroyed, however the loop ended.
asio::awaitable<void> serve_connection(local::socket socket, State st, GateLimits limits,
                                       core::Semaphore::Permit /*the connection's slot, while this runs*/) {
    Stream stream(std::move(socket));
    // One buffer for the whole connection: bytes of a following request that were read early stay
    // in it for the next round.
    beast::flat_buffer buf;
    try {
        while (co_await serve_one(stream, buf, st, limits)) {
        }
    } catch (const std::exception& e) {
        spdlog::debug("hook_server: connection ended{}", core::kv("error", e.what()));
    }
    // The peer may have closed already, so a failed shutdown means nothing here.
    beast::error_code ignored;
    stream.socket().shutdown(local::socket::shutdown_both, ignored);
}

// Kept from the children this process starts (an editor must not hold the gate's socket).
void close_on_exec(int fd) {
    // The flags are read first so that setting this one keeps the others.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The socket's folder: ours, a folder, and closed to every other user.
core::Result<void> check_private_dir(const std::filesystem::path& dir) {
    if (auto made = core::create_dirs(dir, 0700); !made)
        return std::unexpected(std::move(made).error().context(fmt::format("creating {}", dir.string())));
    struct stat st {};
    // `lstat` does not follow a symbolic link, so a link in the folder's place fails the next
    // check instead of being taken for its target.
    if (::lstat(dir.c_str(), &st) != 0) return core::fail(core::Error::from_errno(errno).context(dir.string()));
    if (!S_ISDIR(st.st_mode)) return core::failf("{} is not a folder", dir.string());
    if (st.st_uid != ::geteuid()) return core::failf("{} belongs to another user", dir.string());
    // The mask 077 covers the group's and others' bits: 0755 leaves 055 and is changed to 0700,
    // while 0700 leaves 0 and is not touched. The owner is checked first because only the owner or
    // root can change the mode.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return core::failf("{} is open to other users and cannot be closed", dir.string());
    return {};
}

// A socket file already at `path`: removed when no gate answers on it.
core::Result<void> clear_stale_socket(const std::filesystem::path& path) {
    struct stat st {};
    // Normally this means that no such file exists. Any other trouble with the path shows up when
    // the socket is bound.
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (!S_ISSOCK(st.st_mode)) return core::failf("{} exists and is not a socket", path.string());
    asio::io_context io;
    local::socket probe(io);
    beast::error_code ec;
    // A Unix socket's file stays behind when its process dies, and binding over it would fail. A
    // connection that succeeds proves a live listener; one that fails marks the file as a leftover
    // to remove.
    probe.connect(local::endpoint(path.native()), ec);
    if (!ec) return core::failf("another gate is already listening on {}", path.string());
    // ENOENT is accepted, as the file being gone is what was wanted.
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
    // Identifies the socket file this server made; 0 means it could not be read, and `stop` then
    // leaves the file alone.
    ino_t inode = 0;
    std::shared_ptr<core::Semaphore> connections;
};

HookServer::HookServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HookServer::~HookServer() = default;

core::Result<std::shared_ptr<HookServer>> HookServer::bind(asio::any_io_executor ex, HookServerState state,
                                                           const std::filesystem::path& socket, GateLimits limits) {
    // Missing parts are filled in now because the state becomes const and shared below. The slots
    // and the cache must be single objects for all connections, or the judge's cap would not hold
    // across them.
    if (!state.ex) state.ex = ex;
    if (!state.judge_slots) state.judge_slots = std::make_shared<core::Semaphore>();
    if (!state.policies) state.policies = std::make_shared<PolicyCache>();
    // The path also needs its closing zero byte, hence ">=": where `sun_path` has 108 bytes, as on
    // Linux, 107 is the longest that fits.
    if (socket.native().size() >= sizeof(sockaddr_un{}.sun_path))
        return core::failf("the socket path {} is too long for a Unix socket", socket.string());
    // The folder is checked before the socket in it is probed or removed. Each step returns its
    // error at once.
    VTRY_VOID(check_private_dir(socket.parent_path()));
    VTRY_VOID(clear_stale_socket(socket));
    local::acceptor acc(ex);
    beast::error_code ec;
    const local::endpoint ep(socket.native());
    // From here each step runs only if the ones before it succeeded, and the first error is
    // reported once at the end.
    acc.open(ep.protocol(), ec);
    if (!ec) close_on_exec(acc.native_handle());
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::fail(fmt::format("{}: {}", socket.string(), ec.message()));
    ::chmod(socket.c_str(), 0600);
    struct stat st {};
    // Noted after the bind, so that it belongs to the file just created.
    const ino_t inode = ::lstat(socket.c_str(), &st) == 0 ? st.st_ino : 0;
    auto connections = std::make_shared<core::Semaphore>();
    auto impl = std::make_unique<Impl>(Impl{ex, std::move(acc), std::make_shared<const HookServerState>(std::move(state)),
                                            limits, socket, inode, std::move(connections)});
    return std::shared_ptr<HookServer>(new HookServer(std::move(impl)));
}

const std::filesystem::path& HookServer::socket_path() const { return impl_->path; }

asio::awaitable<core::Result<void>> HookServer::serve() {
    for (;;) {
        // At the cap the next caller waits in the listen queue until a connection ends (each ends by
        // its header deadline at the latest), rather than being refused.
        auto acquiring = impl_->connections->acquire(std::string(), impl_->limits.max_connections);
        auto taken = co_await std::move(acquiring);
        // No permit means that `stop` has closed the semaphore, which is a normal end.
        if (!taken) co_return core::Result<void>{};
        core::Semaphore::Permit slot = std::move(*taken);
        auto [ec, socket] = co_await impl_->acceptor.async_accept(use_tuple);
        // Checked before the general error: closing the acceptor aborts the pending accept, and
        // that also ends the loop without an error.
        if (ec == asio::error::operation_aborted || !impl_->acceptor.is_open()) co_return core::Result<void>{};
        if (ec) {
            // Out of descriptors and the like: the listener stays; wait before the next try instead of
            // spinning on an accept that fails at once.
            if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
                ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
                ec.value() == ENFILE || ec.value() == EINTR) {
                // The slot taken for this round is held during the pause and given back by
                // `continue`; the next round takes a new one.
                co_await core::sleep_for(100ms);
                continue;
            }
            co_return core::fail(ec.message());
        }
        close_on_exec(socket.native_handle());
        // The slot moves into the connection's task, so the loop can go on accepting while that
        // task holds it.
        core::spawn_detached(impl_->ex, serve_connection(std::move(socket), impl_->state, impl_->limits, std::move(slot)),
                             "hook connection");
    }
}

void HookServer::stop() {
    beast::error_code ec;
    // Ends a pending accept. Connections already running are not cut off: they own their sockets
    // and share the state.
    impl_->acceptor.close(ec);
    // A serve loop waiting for a connection's slot ends too.
    impl_->connections->close();
    // Our own socket file only: a later gate may have replaced it.
    struct stat st {};
    // The inode tells our file from one that a later gate has put at the same path.
    if (impl_->inode && ::lstat(impl_->path.c_str(), &st) == 0 && st.st_ino == impl_->inode) ::unlink(impl_->path.c_str());
}

void GateHandle::set(std::shared_ptr<HookServer> server) {
    std::lock_guard l(mu_);
    // The stop may have come while the server was still being bound. It is then stopped right away
    // and not stored, as nobody would stop it later.
    if (stopped_) server->stop();
    else server_ = std::move(server);
}

void GateHandle::stop() {
    std::shared_ptr<HookServer> server;
    {
        std::lock_guard l(mu_);
        stopped_ = true;
        // The server is taken out under the lock and stopped outside it, so a second call finds
        // nothing to do. `stopped_` stays true for a server that arrives later.
        server = std::move(server_);
    }
    if (server) server->stop();
}

asio::awaitable<void> run(HookServerState state, std::shared_ptr<GateHandle> handle) {
    // This and the alerts have to be read before `state` is moved into `bind` below.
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
    // Must come before `serve`, which does not return until the gate is stopped or fails. If the
    // handle was stopped earlier, the server is closed here and the serve loop ends at once.
    if (handle) handle->set(*server);
    // The local `server` keeps the object alive for the whole loop, even after the handle has let
    // go of it.
    auto served = co_await (*server)->serve();
    if (!served) spdlog::error("hook_server: serve loop exited unexpectedly{}", core::kv("error", served.error().full()));
}

}  // namespace velmora::hooks
