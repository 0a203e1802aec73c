// Asio is compiled separately (core/asio_impl.cpp); its TLS part is needed only by the fake cloud.
#include <boost/asio/ssl/impl/src.hpp>
