// The stream type of wss:// connections. Included only by this library.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/ws/detail/beast_connection.h"

namespace ws::detail {

// Asio's TLS stream itself rather than Beast's wrapper of it: the wrapper only merges buffers
// into fewer TLS records, and its operations cost more to compile than the whole dial.
using TlsStream = boost::asio::ssl::stream<beast::tcp_stream>;
extern template class BeastConnection<TlsStream>;
using TlsConnection = BeastConnection<TlsStream>;

}  // namespace ws::detail
