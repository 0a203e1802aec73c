/*
 * Runs a scripted HTTP and WebSocket server on the loopback address, plain or over TLS. Each
 * connection records its requests and answers them with the next scripted reply for the method and
 * path; an upgrade under /ws/daemons/ with no script waiting becomes a WebSocket session instead.
 * The test's calls and the connection coroutines meet in Impl, whose mutex guards the scripts,
 * records and session state, and whose condition variable wakes waiting tests. A reply must be
 * scripted before its request arrives, or the request gets a default one, whereas WebSocket pushes
 * may be queued before a client connects.
 */
#include "support/fake_cloud.hpp"

#include "support/loopback_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace velmora::test_support {

// The name must be given in lower case, because serve() lower-cases names before storing them and
// the lookup is exact.
std::optional<std::string> RecordedRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// State of one accepted WebSocket, shared by its reader, its writer loop and ws_push(). The timer
// serves as a signal: cancelling it makes the writer look at the queue and flags again.
struct WsSession {
    explicit WsSession(asio::any_io_executor ex) : ex(ex), wake(ex) {}
    asio::any_io_executor ex;
    asio::steady_timer wake;
    std::deque<WsPush> queue;  // guarded by Impl::mutex, like the flags
    // Set by the reader as it finishes. The writer may not destroy the stream before it sees this.
    bool done = false;
    bool ending = false;  // a Close or Cut was taken: later pushes are for the next connection
};

struct FakeCloud::Impl {
    std::optional<asio::ssl::context> ssl;
    std::shared_ptr<WsSession> ws_current;  // guarded by mutex
    // Pushes made while no session could take them; the next accepted connection receives them in
    // order.
    std::deque<WsPush> ws_pending;
    std::vector<std::string> ws_received;
    std::vector<uint16_t> ws_client_closes;
    size_t ws_connections = 0;

    // Lets serve() answer an upgrade with a plain HTTP reply when one is scripted, for example a
    // refusal with status 401.
    bool has_script(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = scripts.find(method + " " + path);
        return it != scripts.end() && !it->second.empty();
    }

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::map<std::string, std::deque<ScriptedReply>> scripts;
    std::vector<RecordedRequest> recorded;

    // A reply marked keep is copied and stays at the front, so replies queued behind it are not
    // reached. With a plain 503 followed by a 200 marked keep, the first request gets 503 and
    // every later one 200.
    ScriptedReply next_reply(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = scripts.find(method + " " + path);
        if (it == scripts.end() || it->second.empty()) return ScriptedReply{};
        if (it->second.front().keep) return it->second.front();
        ScriptedReply r = std::move(it->second.front());
        it->second.pop_front();
        return r;
    }

    void record(RecordedRequest r) {
        {
            std::lock_guard lock(mutex);
            recorded.push_back(std::move(r));
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        arrived.notify_all();
    }

    // Last, so that it stops before the state its connections use goes.
    std::optional<LoopbackServer> server;
};

namespace {

std::string path_of(std::string_view target) {
    std::string_view t = target;
    // An absolute address (through a proxy): drop the scheme and authority.
    if (auto sep = t.find("://"); sep != std::string_view::npos) {
        auto slash = t.find('/', sep + 3);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    return std::string(t.substr(0, t.find('?')));
}

// Reads until the connection ends. It must keep running even if the client sends no messages,
// because Beast handles incoming pong and close frames only during a read. The stream belongs to
// ws_serve(), so it may not be touched once done is set.
template <class Ws>
asio::awaitable<void> ws_read(FakeCloud::Impl* impl, Ws& ws, std::shared_ptr<WsSession> session) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            {
                std::lock_guard lock(impl->mutex);
                // Only a WebSocket close carries a code; a dropped connection ends with another
                // error and records none.
                if (ec == websocket::error::closed) impl->ws_client_closes.push_back(ws.reason().code);
                session->done = true;
            }
            impl->arrived.notify_all();
            session->wake.cancel();
            co_return;
        }
        if (ws.got_text()) {
            {
                std::lock_guard lock(impl->mutex);
                impl->ws_received.push_back(beast::buffers_to_string(buffer.data()));
            }
            impl->arrived.notify_all();
        }
        // The buffer accumulates across reads; without this the next message would be joined to
        // the previous one.
        buffer.consume(buffer.size());
    }
}

// Writes queued pushes from a single loop, so one write is finished before the next starts, while
// ws_read() reads the same stream alongside it.
template <class Stream>
asio::awaitable<void> ws_serve(FakeCloud::Impl* impl, Stream stream, http::request<http::string_body> req) {
    auto ex = co_await asio::this_coro::executor;
    websocket::stream<Stream> ws(std::move(stream));
    // Raised above Beast's default limit, which would fail the read of a larger message.
    ws.read_message_max(64u * 1024 * 1024);
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    auto session = std::make_shared<WsSession>(ex);
    {
        std::lock_guard lock(impl->mutex);
        // Pushes queued before the connection become its first messages. The clear() is needed
        // because a moved-from deque has no guaranteed content.
        session->queue = std::move(impl->ws_pending);
        impl->ws_pending.clear();
        impl->ws_current = session;
        ++impl->ws_connections;
    }
    impl->arrived.notify_all();
    asio::co_spawn(ex, ws_read(impl, ws, session), asio::detached);
    for (;;) {
        std::optional<WsPush> push;
        {
            std::lock_guard lock(impl->mutex);
            if (session->done) break;
            if (!session->queue.empty()) {
                push = std::move(session->queue.front());
                session->queue.pop_front();
                if (push->kind == WsPush::Kind::Close || push->kind == WsPush::Kind::Cut) {
                    session->ending = true;
                    // What was queued behind the end goes to the next connection: with Text a,
                    // Cut, Text b, this client gets a and is cut off, and b waits in ws_pending.
                    for (auto& rest : session->queue) impl->ws_pending.push_back(std::move(rest));
                    session->queue.clear();
                }
            }
        }
        if (!push) {
            // This expiry is never reached, so the wait ends only through cancel(), from ws_push()
            // or the reader. The loop then checks done and the queue afresh, so a wake-up with
            // nothing to send does no harm.
            session->wake.expires_at(asio::steady_timer::time_point::max());
            co_await session->wake.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        boost::system::error_code ec;
        switch (push->kind) {
            case WsPush::Kind::Text: {
                ws.text(true);
                auto [wec, wn] = co_await ws.async_write(asio::buffer(push->text), asio::as_tuple(asio::use_awaitable));
                ec = wec;
                break;
            }
            case WsPush::Kind::Ping: {
                const websocket::ping_data payload;
                auto [pec] = co_await ws.async_ping(payload, asio::as_tuple(asio::use_awaitable));
                ec = pec;
                break;
            }
            case WsPush::Kind::Close: {
                const websocket::close_reason reason(push->code);
                auto [cec] = co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
                // A successful close is turned into an error too, so that the loop ends either
                // way.
                ec = cec ? cec : boost::system::error_code(websocket::error::closed);
                break;
            }
            case WsPush::Kind::Cut: {
                boost::system::error_code ignored;
                // Closes the socket underneath without a close frame, so the client sees a lost
                // connection rather than a WebSocket close.
                beast::get_lowest_layer(ws).close(ignored);
                ec = asio::error::eof;
                break;
            }
        }
        if (ec) break;
    }
    // Let the reader see the end before the stream goes.
    while (true) {
        {
            std::lock_guard lock(impl->mutex);
            if (session->done) break;
        }
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
        // Closing the socket makes the pending read fail, but the reader must get a turn to notice
        // it and set done; waiting on a timer gives it one.
        asio::steady_timer t(ex, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::lock_guard lock(impl->mutex);
    // A newer connection may have taken the place already, and it must stay current.
    if (impl->ws_current == session) impl->ws_current.reset();
}

// Handles the requests of one connection in turn until the client leaves, keep-alive ends or a
// script breaks it off. Each request is recorded before it is answered, so a client holding a
// reply can rely on its request being in requests().
template <class Stream>
asio::awaitable<void> serve(FakeCloud::Impl* impl, Stream stream, size_t connection) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        rec.path = path_of(rec.target);
        for (const auto& f : req) {
            std::string name(f.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // When a header is repeated, the last value wins.
            rec.headers[name] = std::string(f.value());
        }
        rec.body = req.body();
        rec.connection = connection;
        // Copied first, because the record is moved away on the next line and both are still
        // needed.
        const std::string method = rec.method, path = rec.path;
        impl->record(std::move(rec));
        if (path.starts_with("/ws/daemons/") && websocket::is_upgrade(req) && !impl->has_script(method, path)) {
            co_await ws_serve(impl, std::move(stream), std::move(req));
            co_return;
        }

        ScriptedReply reply = impl->next_reply(method, path);
        // The delay is an upper bound when until is set: the condition is polled about every 10 ms
        // and ends the wait early. With a delay of 500 ms and a condition that turns true after 42
        // ms, the reply goes out after roughly 50 ms.
        if (reply.delay.count() > 0 && !reply.stall_body) {
            const auto end = std::chrono::steady_clock::now() + reply.delay;
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (std::chrono::steady_clock::now() < end && !(reply.until && reply.until())) {
                // Capped by the time left, so that with 3 ms remaining it sleeps 3 ms and not 10.
                t.expires_after(std::min<std::chrono::steady_clock::duration>(
                    reply.until ? std::chrono::milliseconds(10) : reply.delay, end - std::chrono::steady_clock::now()));
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
        // Returning destroys the stream, so the client gets no response at all, though its request
        // is already recorded.
        if (reply.drop) co_return;
        if (reply.stall_body) {
            // Announces ten bytes more than the scripted body and then sends none of it, so even
            // an empty body leaves the client waiting until the delay has passed and the
            // connection ends.
            const std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\n"
                                                 "Content-Length: {}\r\n\r\n",
                                                 reply.status, reply.body.size() + 10);
            co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
            asio::steady_timer t(co_await asio::this_coro::executor, reply.delay);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
        res.set(http::field::content_type, "application/json");
        // Applied after the default content type, so a script can replace it.
        for (const auto& [name, value] : reply.headers) res.set(name, value);
        res.keep_alive(req.keep_alive());
        res.body() = reply.body;
        // A chunked reply carries no Content-Length; otherwise prepare_payload() works it out from
        // the body.
        if (reply.chunked) res.chunked(true);
        else res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !req.keep_alive()) co_return;
    }
}

// A failed handshake ends the connection before serve() runs, so a client that rejects the
// certificate leaves no recorded request.
asio::awaitable<void> serve_tls(FakeCloud::Impl* impl, tcp::socket socket, size_t connection) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *impl->ssl);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(impl, std::move(stream), connection);
}


}  // namespace

// The TLS context is completed before the server starts, since connections use it as soon as they
// are accepted. The handler keeps the address of Impl, which stays put on the heap.
FakeCloud::FakeCloud(std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>()), tls_(tls.has_value()) {
    if (tls) {
        impl_->ssl.emplace(asio::ssl::context::tls_server);
        impl_->ssl->use_certificate_chain_file(tls->cert_chain.string());
        impl_->ssl->use_private_key_file(tls->private_key.string(), asio::ssl::context::pem);
    }
    Impl* raw = impl_.get();
    impl_->server.emplace([raw](tcp::socket socket, size_t connection) {
        return raw->ssl ? serve_tls(raw, std::move(socket), connection) : serve(raw, std::move(socket), connection);
    });
    port_ = impl_->server->port();
}

FakeCloud::~FakeCloud() {
    // The session's timer must go while its io_context is still there.
    std::shared_ptr<WsSession> session;
    {
        std::lock_guard lock(impl_->mutex);
        // Taken under the mutex, because a connection may be replacing or clearing it at the same
        // moment.
        session = std::move(impl_->ws_current);
    }
    session.reset();
    impl_->server.reset();
}

std::string FakeCloud::url() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_); }

// Replies for the same method and path queue up and are used in the order they were added.
void FakeCloud::script(const std::string& method, const std::string& path, ScriptedReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[method + " " + path].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeCloud::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

size_t FakeCloud::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded.size();
}

// Hands the push to the current session only while that can still send it. After a Close or Cut
// was taken, or once the reader has finished, it is kept for the next connection.
void FakeCloud::ws_push(WsPush push) {
    std::shared_ptr<WsSession> session;
    {
        std::lock_guard lock(impl_->mutex);
        session = impl_->ws_current;
        if (session && !session->done && !session->ending) session->queue.push_back(std::move(push));
        else impl_->ws_pending.push_back(std::move(push));
    }
    // Asio timers are not thread-safe, so the cancel runs on the session's executor instead of the
    // calling thread. The lambda holds the session so that it lives until then.
    if (session) asio::post(session->ex, [session] { session->wake.cancel(); });
}

std::vector<std::string> FakeCloud::ws_received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ws_received;
}

size_t FakeCloud::ws_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ws_connections;
}

// Turns false as soon as a Close or Cut is taken, even if the socket is still shutting down,
// matching where ws_push() would send a push.
bool FakeCloud::ws_open() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ws_current && !impl_->ws_current->done && !impl_->ws_current->ending;
}

std::vector<uint16_t> FakeCloud::ws_client_closes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ws_client_closes;
}

// Counts all requests since the server started, so to wait for one more, pass request_count() + 1
// as read beforehand. WebSocket events notify the same condition variable, and the predicate
// filters them out. False when the limit passes first.
bool FakeCloud::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, limit, [&] { return impl_->recorded.size() >= n; });
}

}  // namespace velmora::test_support
