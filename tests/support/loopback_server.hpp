#pragma once
// A TCP server on 127.0.0.1 with a free port, run on a thread of its own: the base of the tests' fake
// services. Each accepted connection gets its own coroutine.
#include <cstdint>
#include <functional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora::test_support {

class LoopbackServer {
public:
    // `connection` counts from 1 in accept order.
    using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket socket, size_t connection)>;

    explicit LoopbackServer(Serve serve);
    // Stops the thread; connections still open are dropped.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return port_; }

private:
    boost::asio::awaitable<void> accept_loop();

    Serve serve_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    uint16_t port_ = 0;
    size_t connections_ = 0;
    std::thread thread_;
};

}  // namespace velmora::test_support
