// A connection's socket and stream, typed by the executor of the I/O context that
// accepted it (the server keeps one context per I/O thread): an operation waiting on them
// carries one word of executor rather than a type-erased one, and the upgrade from HTTP
// to WebSocket hands the socket over as it is.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>

namespace tiervale::relay {

using ConnectionExecutor = boost::asio::io_context::executor_type;
using ConnectionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ConnectionExecutor>;
using ConnectionStream = boost::beast::basic_stream<boost::asio::ip::tcp, ConnectionExecutor>;

}  // namespace tiervale::relay
