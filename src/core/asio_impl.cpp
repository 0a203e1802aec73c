// Boost.Asio is compiled once here instead of in every translation unit.
#include <boost/asio/impl/src.hpp>
// Its TLS part too: the WebSocket client of the daemon and the tests' TLS servers share it.
#include <boost/asio/ssl/impl/src.hpp>
