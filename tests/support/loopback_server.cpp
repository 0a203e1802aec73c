/*
 * Binds, listens and queues the accept loop in the constructor, then runs everything on one
 * thread, so connection coroutines interleave but never run in parallel.
 */
#include "support/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace velmora::test_support {

LoopbackServer::LoopbackServer(Serve serve) : serve_(std::move(serve)) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    // Binding to port 0 lets the system choose; the real number is known only now.
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, since run() returns at once when there is no work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

LoopbackServer::~LoopbackServer() {
    io_.stop();
    thread_.join();
}

asio::awaitable<void> LoopbackServer::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const size_t connection = ++connections_;
        asio::co_spawn(io_, serve_(std::move(socket), connection), asio::detached);
    }
}

}  // namespace velmora::test_support
