/*
 * Keeps one WebSocket to the service open for the daemon and feeds the commands that arrive on it
 * to the dispatch. The run loop gets a ticket, builds the address and awaits a connection; the
 * close code or error that comes back decides how long it waits before the next attempt. Within a
 * connection a reader and a writer run side by side, joined by a queue: acknowledgements, pongs,
 * keep-alive ticks and the request to close go through that queue, so a single coroutine writes to
 * the socket. Command ids are looked up in the Daemon's de-duplication table, which outlives a
 * connection, so a command repeated after a reconnect can be answered without running twice.
 */
#include "daemon/control_channel.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <spdlog/spdlog.h>

#include "cloud/records.hpp"
#include "core/log.hpp"
#include "model/events.hpp"

namespace velmora::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using core::kv;

namespace daemon_ws {

// The ticket alone is encoded; the daemon id goes into the path as it is. A base with neither http
// prefix passes through unchanged, and parse_target later refuses it unless its scheme is ws or
// wss.
std::string build_ws_url(std::string_view base, std::string_view daemon_id, std::string_view ticket) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string b;
    // The prefixes are matched in lower case, and 8 and 7 are their lengths, so the host and
    // whatever follows it are kept.
    if (base.starts_with("https://")) b = "wss://" + std::string(base.substr(8));
    else if (base.starts_with("http://")) b = "ws://" + std::string(base.substr(7));
    else b = std::string(base);
    return fmt::format("{}/ws/daemons/{}?ticket={}", b, daemon_id, cloud::form_urlencode(ticket));
}

// The result of the sleep is dropped, so a caller cannot tell a full wait from a cancelled one and
// has to look at the token itself, as run does at the top of its loop.
asio::awaitable<void> sleep_with_cancel(uint64_t ms, core::CancellationToken token) {
    const core::Duration d = std::chrono::milliseconds(ms);
    (void)co_await core::sleep_for(d, token);
}

// Code 4403 raises the wait to at least 5000 ms but keeps a longer one; another code, or none,
// resets it to 500. As run doubles the value after sleeping, repeated 4403 closes starting from
// 500 wait 5000, 10000, 20000 and then 30000 ms.
uint64_t backoff_after_close(uint64_t backoff_ms, std::optional<uint16_t> code) {
    if (code && *code == 4403) return std::max<uint64_t>(backoff_ms, 5000);
    return 500;
}

// The size is tested before doubling, so a huge value cannot overflow: 8000 gives 16000, while
// 16000 goes straight to 30000.
uint64_t next_backoff(uint64_t backoff_ms) {
    const uint64_t doubled = backoff_ms > 15000 ? 30000 : backoff_ms * 2;
    return std::min<uint64_t>(doubled, 30000);
}

}  // namespace daemon_ws

// The action gets its own copy of the context, whose shared pointers keep the manager, client and
// daemon alive while it runs.
asio::awaitable<core::Result<nlohmann::json>> ContextRunner::run(SessionAction action) {
    co_return co_await daemon_ws::run_session_action(std::move(action), ctx_);
}

DaemonControlChannel::DaemonControlChannel(model::AppHandlePtr app, std::string daemon_id,
                                           std::shared_ptr<cloud::ApiClient> api,
                                           std::shared_ptr<runtime::RuntimeManager> manager,
                                           std::shared_ptr<Daemon> daemon, core::CancellationToken token,
                                           ChannelOptions options)
    : app_(std::move(app)),
      daemon_id_(std::move(daemon_id)),
      api_(std::move(api)),
      manager_(std::move(manager)),
      daemon_(std::move(daemon)),
      token_(std::move(token)),
      options_(std::move(options)) {}

// A frame with an id is claimed in the de-duplication table first, and from then on each way out
// must either complete or abort that id, or later repeats would be taken for a command still in
// flight. A frame without an id skips the table and is dispatched each time it comes.
asio::awaitable<void> handle_text_frame(std::string text, Daemon& daemon, ActionRunner& runner,
                                        core::Sender<Outbound> out) {
    auto frame = read_frame(text);
    if (!frame) {
        spdlog::warn("daemon_ws: parse frame failed{}", kv("error", frame.error().outermost()));
        co_return;
    }
    // Copied out because the frame is moved into the dispatch, while the id is needed afterwards
    // to settle the entry.
    const std::optional<std::string> id = frame->id;
    if (id) {
        auto begun = daemon.dedup().begin(*id);
        if (std::holds_alternative<dedup::InFlight>(begun)) {
            spdlog::debug("daemon_ws: duplicate command in flight, skipping{}", kv("command_id", *id));
            co_return;
        }
        // The command has finished before: its recorded acknowledgement is sent again and the
        // action is not repeated.
        if (auto* replay = std::get_if<dedup::Replay>(&begun)) {
            Outbound item = std::move(replay->ack);
            (void)out.try_send(std::move(item));
            co_return;
        }
    }
    std::optional<AckFrame> ack;
    bool failed = false;
    try {
        ack = co_await dispatch_command(std::move(*frame), runner, out);
    } catch (const std::exception& e) {
        spdlog::error("daemon_ws: command dispatch failed{}", kv("error", e.what()));
        failed = true;
    }
    if (failed) {
        // Forgotten, so that a repeat of the command is carried out instead of skipped for ever.
        if (id) daemon.dedup().abort(*id);
        co_return;
    }
    if (id) {
        // Without an acknowledgement there is nothing to replay, so the id is forgotten and a
        // repeat is dispatched anew.
        if (!ack) {
            daemon.dedup().abort(*id);
            co_return;
        }
        // Recorded before it is queued. The result of the send is ignored, so if the connection
        // has ended meanwhile, a repeat on the next one can still be answered from the record.
        daemon.dedup().complete(*id, *ack);
    }
    if (ack) {
        Outbound item = std::move(*ack);
        (void)out.try_send(std::move(item));
    }
}

namespace {

using namespace asio::experimental::awaitable_operators;

// What connecting needs from the URL. The host has no IPv6 brackets, the port falls back to the
// scheme's usual one, and the target is path plus query, still percent-encoded, ready for the HTTP
// request line.
struct Target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;
};

// The URL's parts; the error never repeats the URL, whose query holds the ticket.
core::Result<Target> parse_target(const std::string& url) {
    // A full URI is required, so an address without a scheme fails here. The result is a view into
    // the url string, which is why the parts are copied into strings below.
    auto u = boost::urls::parse_uri(url);
    if (!u) return core::failf("invalid control channel address");
    Target t;
    const std::string scheme(u->scheme());
    if (scheme == "wss") t.tls = true;
    else if (scheme != "ws") return core::failf("unsupported scheme {}", scheme);
    t.host = std::string(u->encoded_host_address());
    // The resolver takes an IPv6 address without brackets: "[::1]" becomes "::1". The size test
    // keeps front and back valid and the substr length from going below zero.
    if (t.host.size() > 1 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
    t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
    // An HTTP request target cannot be empty, so a URL without a path asks for "/".
    t.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
    return t;
}

// Builds the message from the step and the system's error text alone, so the address and its
// ticket stay out of the log.
core::Error net_error(std::string_view step, const boost::system::error_code& ec) {
    return core::Error(fmt::format("{}: {}", step, ec.message()));
}

// Returns false once the write has failed, which tells the writer to end. The buffer refers to the
// caller's string, so that string must live until this is awaited to the end; the failure argument
// is the complete log message.
template <class Ws>
asio::awaitable<bool> send_text(Ws& ws, const std::string& text, std::string_view failure) {
    ws.text(true);
    // as_tuple delivers the error as a value, here and in the other network calls, so a lost
    // connection is handled by ordinary branches and not by exceptions.
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) {
        spdlog::warn("{}{}", failure, kv("error", ec.message()));
        co_return false;
    }
    co_return true;
}

// Feeds the keep-alive ticks into the queue until the connection is over.
asio::awaitable<void> ticker(core::Sender<Outbound> tx, core::Duration period, core::CancellationToken connection) {
    // The sleep yields false once the connection's token is cancelled. It comes before the send,
    // so the first tick is due one full period after the connection opened.
    while (co_await core::sleep_for(period, connection)) {
        Outbound tick = KeepAliveTick{};
        if (tx.try_send(std::move(tick)) != core::TrySend::ok) co_return;
    }
}

// Turns the run's cancellation into a queue item; ends with the connection either way.
asio::awaitable<void> close_on_cancel(core::Sender<Outbound> tx, core::CancellationToken run,
                                      core::CancellationToken connection) {
    // The connection token is a child of the run's, so this wakes both on a stop and when
    // process_stream has finished. In the second case the run is not cancelled and no Close is
    // asked for.
    co_await connection.cancelled();
    if (!run.is_cancelled()) co_return;
    Outbound close = CloseRequested{};
    (void)tx.try_send(std::move(close));
}

// The one writer of the socket. It waits on its queue alone: racing a receive against a timer could lose
// the item taken.
template <class Ws>
asio::awaitable<void> writer(Ws& ws, core::Receiver<Outbound>& rx) {
    // Items go out in queue order, and each write is awaited before the next begins, because Beast
    // allows one write at a time on a stream. The loop ends on a closed queue, the reader's end, a
    // close request or a failed send.
    for (;;) {
        auto item = co_await rx.recv();
        // The ReaderEnded item is needed because ticker and close_on_cancel hold senders as well:
        // the queue stays open when the reader drops its own, and the writer would go on waiting.
        if (!item || std::holds_alternative<ReaderEnded>(*item)) co_return;
        if (std::holds_alternative<CloseRequested>(*item)) {
            // The writer is finished whether or not the close handshake succeeds, so its error is
            // dropped.
            auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            (void)ec;
            co_return;
        }
        if (std::holds_alternative<KeepAliveTick>(*item)) {
            // The time is taken at the moment of sending, whereas a Pong carries the time at which
            // the service's ping was read.
            const std::string text = ping_text(model::now_rfc3339());
            if (!co_await send_text(ws, text, "daemon_ws: idle-ping send failed; closing")) co_return;
            continue;
        }
        std::string text;
        if (auto* pong = std::get_if<Pong>(&*item)) {
            text = pong_text(pong->at);
        } else {
            // What is left is an acknowledgement. If it cannot be turned into text, that one item
            // is dropped and the connection goes on.
            try {
                text = std::get<AckFrame>(*item).to_text();
            } catch (const std::exception& e) {
                spdlog::warn("daemon_ws: ack serialize failed{}", kv("error", e.what()));
                continue;
            }
        }
        if (!co_await send_text(ws, text, "daemon_ws: send failed; closing")) co_return;
    }
}

template <class Ws>
asio::awaitable<std::optional<uint16_t>> reader(Ws& ws, core::Sender<Outbound> tx, ConnectionContext ctx,
                                                core::CancellationToken token) {
    // The runner takes a copy, since ctx.daemon is still needed below for the de-duplication
    // table.
    ContextRunner runner(ctx);
    // A Ping gets a JSON pong besides the protocol's own Pong.
    ws.control_callback([&tx](websocket::frame_type kind, beast::string_view) {
        // Beast calls this for pong and close frames too. It runs inside the read, so it merely
        // queues the answer and leaves the writing to the writer.
        if (kind != websocket::frame_type::ping) return;
        Outbound pong = Pong{model::now_rfc3339()};
        (void)tx.try_send(std::move(pong));
    });
    std::optional<uint16_t> code;
    beast::flat_buffer buffer;
    // The writer answers a cancellation with a Close frame; the read then ends with the service's answer.
    while (!token.is_cancelled() || ws.is_open()) {
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        // The service closed the connection properly. A Close frame without a code leaves the
        // result empty, and after a cancellation the code is not kept, since run ends then without
        // looking at it.
        if (ec == websocket::error::closed) {
            if (!token.is_cancelled() && ws.reason().code != websocket::close_code::none)
                code = static_cast<uint16_t>(ws.reason().code);
            break;
        }
        // A connection dropped without a Close frame ends quietly with no code, and run then
        // starts again from the 500 ms back-off.
        if (ec == asio::error::eof) break;
        if (ec) {
            if (!token.is_cancelled()) spdlog::warn("daemon_ws: read error{}", kv("error", ec.message()));
            break;
        }
        // The message is copied out and the buffer emptied before the next read, because
        // async_read appends to what the buffer still holds. Binary messages are discarded.
        if (ws.got_text()) {
            std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            // Awaited, so frames are handled in the order they arrive and the next one is not read
            // until this one is done.
            co_await handle_text_frame(std::move(text), *ctx.daemon, runner, tx);
        } else {
            buffer.consume(buffer.size());
        }
    }
    // The callback refers to tx, which lives in this coroutine, so it must be gone before the
    // coroutine ends.
    ws.control_callback();
    Outbound end = ReaderEnded{};
    (void)tx.try_send(std::move(end));
    co_return code;
}

// One connection: reader and writer on this strand, the writer ending when the reader has dropped its sender.
template <class Ws>
asio::awaitable<std::optional<uint16_t>> process_stream(Ws& ws, ConnectionContext ctx, core::CancellationToken token,
                                                        core::Duration ping_period) {
    auto [tx, rx] = core::make_unbounded_channel<Outbound>();
    auto ex = co_await asio::this_coro::executor;
    // Cancelled by a stop of the run or by the line at the end of this function; either one ends
    // both helper coroutines.
    core::CancellationToken connection = token.child();
    asio::co_spawn(ex, ticker(tx, ping_period, connection), asio::detached);
    asio::co_spawn(ex, close_on_cancel(tx, token, connection), asio::detached);
    // The lambda captures nothing. What the reader uses comes in as parameters, which are kept in
    // the coroutine's own frame.
    auto run_reader = [](Ws& w, core::Sender<Outbound> s, ConnectionContext c,
                         core::CancellationToken t) -> asio::awaitable<std::optional<uint16_t>> {
        co_return co_await reader(w, std::move(s), std::move(c), std::move(t));
    };
    // tx is moved away here, after both helpers have taken their copies. The two awaitables are
    // lazy: neither loop starts before the co_await below.
    auto reading = run_reader(ws, std::move(tx), std::move(ctx), token);
    auto writing = writer(ws, rx);
    // Waits until both loops have returned. The writer yields nothing, so the result is the
    // reader's close code.
    auto results = co_await (std::move(reading) && std::move(writing));
    // The helpers are detached and hold senders, so they have to be told that the connection is
    // over.
    connection.cancel();
    co_return results;
}

template <class Ws>
void configure(Ws& ws, size_t max_message) {
    // Beast's suggested client settings limit the opening and closing handshakes but set no idle
    // limit; regular traffic on a quiet connection comes from ticker.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // A longer incoming message makes the read fail, which ends the connection.
    ws.read_message_max(max_message);
    ws.auto_fragment(false);
}

}  // namespace

// Nested so that these static functions can reach the channel's private members without showing
// the stream types in the header.
struct DaemonControlChannel::Connection {
    // Over a connected transport, plain or TLS: the WebSocket handshake, then the stream served to its end.
    template <class Ws>
    static asio::awaitable<core::Result<std::optional<uint16_t>>> upgrade_and_serve(Ws& ws,
                                                                                    const DaemonControlChannel& ch,
                                                                                    const std::string& host_header,
                                                                                    const std::string& target,
                                                                                    ConnectionContext ctx) {
        // The 30-second deadline set for connecting would otherwise stay armed and cut a healthy
        // connection. From here on the WebSocket stream's own timeouts apply.
        beast::get_lowest_layer(ws).expires_never();
        configure(ws, ch.options_.max_message_bytes);
        auto [hec] = co_await ws.async_handshake(host_header, target, asio::as_tuple(asio::use_awaitable));
        // Still counts as not opened: run sees an error and lets its back-off grow, where a close
        // after this point sets it anew.
        if (hec) co_return std::unexpected(net_error("websocket handshake", hec));
        spdlog::info("daemon_ws: connected{}", kv("daemon_id", ch.daemon_id_));
        co_return co_await process_stream(ws, std::move(ctx), ch.token_, ch.options_.ping_period);
    }

    // Opens the WebSocket and serves it to its end; the close code, or an error before it was open.
    static asio::awaitable<core::Result<std::optional<uint16_t>>> open_and_serve(const DaemonControlChannel& ch,
                                                                                 std::string url) {
        VCO_TRY(Target t, parse_target(url));
        auto ex = co_await asio::this_coro::executor;
        tcp::resolver resolver(ex);
        auto [rec, endpoints] =
            co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return std::unexpected(net_error("resolving host", rec));
        ConnectionContext ctx{ch.manager_, ch.api_, ch.daemon_, ch.app_};
        const std::string host_header = t.host + ":" + t.port;
        if (!t.tls) {
            websocket::stream<beast::tcp_stream> ws(ex);
            beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
            auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints,
                                                                                asio::as_tuple(asio::use_awaitable));
            if (cec) co_return std::unexpected(net_error("connecting", cec));
            co_return co_await upgrade_and_serve(ws, ch, host_header, t.target, std::move(ctx));
        }
        asio::ssl::context tls(asio::ssl::context::tls_client);
        boost::system::error_code vec;
        // A given CA file takes the place of the system's certificate store and is not added to
        // it.
        if (ch.options_.ca_file) tls.load_verify_file(*ch.options_.ca_file, vec);
        else tls.set_default_verify_paths(vec);
        if (vec) co_return std::unexpected(net_error("loading trusted certificates", vec));
        tls.set_verify_mode(asio::ssl::verify_peer);
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, tls);
        // verify_peer checks the certificate chain; this callback checks that the certificate was
        // issued for the host. Without it a valid certificate for another name would be accepted.
        ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(t.host));
        // Sends the host name in the TLS greeting, by which a server with several names picks its
        // certificate. It must be set before the handshake.
        if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t.host.c_str()))
            co_return core::failf("setting the TLS server name");
        // One deadline for both steps: the TCP connection and the TLS handshake together have 30
        // seconds.
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
        auto [cec, ep] =
            co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
        if (cec) co_return std::unexpected(net_error("connecting", cec));
        auto [tec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                              asio::as_tuple(asio::use_awaitable));
        if (tec) co_return std::unexpected(net_error("TLS handshake", tec));
        co_return co_await upgrade_and_serve(ws, ch, host_header, t.target, std::move(ctx));
    }
};

// Turns an exception into an error value, so that run can log it and try again instead of ending.
asio::awaitable<core::Result<std::optional<uint16_t>>> DaemonControlChannel::connect_and_serve(
    const DaemonControlChannel& ch, std::string url) {
    try {
        co_return co_await Connection::open_and_serve(ch, std::move(url));
    } catch (const std::exception& e) {
        co_return core::failf("{}", e.what());
    }
}

// The channel is taken by value, so the coroutine owns it and the references handed to the
// connection stay valid throughout.
asio::awaitable<void> DaemonControlChannel::run(DaemonControlChannel ch) {
    uint64_t backoff = 500;
    for (;;) {
        if (ch.token_.is_cancelled()) co_return;
        // A new ticket is fetched for every attempt, so an expired one (4401) needs nothing beyond
        // the usual retry.
        auto ticket = co_await ch.api_->fetch_daemon_ws_ticket(ch.daemon_id_);
        if (!ticket) {
            spdlog::warn("daemon_ws: ticket fetch failed{}{}", kv("daemon_id", ch.daemon_id_),
                         kv("error", ticket.error().outermost()));
        } else {
            // Read again on each pass, so a changed base address is used from the next attempt on.
            const std::string base = co_await ch.api_->base_url();
            std::string url = daemon_ws::build_ws_url(base, ch.daemon_id_, ticket->ticket);
            auto served = co_await connect_and_serve(ch, std::move(url));
            // The back-off is left as it is and doubles below, as after a failed ticket fetch:
            // 500, 1000, 2000, 4000, 8000, 16000, then 30000 ms.
            if (!served) {
                spdlog::warn("daemon_ws: connect failed{}{}", kv("daemon_id", ch.daemon_id_),
                             kv("error", served.error().outermost()));
            } else {
                if (ch.token_.is_cancelled()) co_return;
                const auto code = *served;
                if (code && *code == 4401) {
                    spdlog::info("daemon_ws: ticket expired, refetching{}{}", kv("daemon_id", ch.daemon_id_),
                                 kv("close_code", *code));
                } else if (code && *code == 4403) {
                    spdlog::warn("daemon_ws: forbidden, slow retry{}{}", kv("daemon_id", ch.daemon_id_),
                                 kv("close_code", *code));
                } else if (code) {
                    spdlog::info("daemon_ws: closed{}{}", kv("daemon_id", ch.daemon_id_), kv("close_code", *code));
                }
                // A connection that did open replaces the back-off built up by earlier failures:
                // after 8000 ms, an ordinary close brings the next wait down to 500.
                backoff = daemon_ws::backoff_after_close(backoff, code);
            }
        }
        if (ch.options_.sleep) co_await ch.options_.sleep(backoff, ch.token_);
        else co_await daemon_ws::sleep_with_cancel(backoff, ch.token_);
        // Doubled after the sleep, so the wait just made used the value chosen above.
        backoff = daemon_ws::next_backoff(backoff);
    }
}

}  // namespace velmora::daemon
