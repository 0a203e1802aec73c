#pragma once
// Pages the desktop tests serve over loopback HTTP, and a port nothing listens on.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace velmora::desktop::test_pages {

// Answers one request with the page.
inline boost::asio::awaitable<void> serve_page(boost::asio::ip::tcp::socket socket, std::string page) {
    boost::asio::streambuf request;
    co_await boost::asio::async_read_until(socket, request, "\r\n\r\n", boost::asio::use_awaitable);
    std::string response = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", page.size(),
        page);
    co_await boost::asio::async_write(socket, boost::asio::buffer(response), boost::asio::use_awaitable);
}

// A port that was free a moment ago: a connection to it is refused.
inline uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

}  // namespace velmora::desktop::test_pages
