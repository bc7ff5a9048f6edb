// One client WebSocket, plain (ws) or over TLS (wss), behind one interface so that the
// relay protocol above it is written once.
//
// Thread-safety: none; a stream is used only on its pool's I/O thread. At most one read
// and one write may be in flight at a time. The owner keeps the stream alive (by a
// shared_ptr captured in its handlers) until every operation has completed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/relay_url.h"

namespace tiervale::client {

// The largest message accepted from a relay.
inline constexpr size_t kMaxRelayMessage = 4 << 20;

class WsStream {
 public:
  using Done = std::function<void(boost::system::error_code)>;
  using Received = std::function<void(boost::system::error_code, std::string text)>;

  virtual ~WsStream() = default;
  // TCP connect to the first endpoint that answers, then (wss) the TLS handshake with SNI
  // and certificate and host-name checks, then the WebSocket handshake.
  virtual void open(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                    const RelayAddress& address, Done done) = 0;
  // The stream keeps text alive until the write has completed.
  virtual void write(std::shared_ptr<const std::string> text, Done done) = 0;
  // The next whole text or binary message.
  virtual void read(Received done) = 0;
  // The closing handshake, then the socket is closed.
  virtual void close(Done done) = 0;
  // Closes the socket at once: every pending operation completes with an error.
  virtual void abort() = 0;
};

// wss with tls (which must outlive the stream), ws when tls is null.
std::shared_ptr<WsStream> makeWsStream(boost::asio::io_context& io,
                                       boost::asio::ssl::context* tls);

}  // namespace tiervale::client
