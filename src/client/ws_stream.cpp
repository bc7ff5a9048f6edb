/*
 * Implements WsStream once as a template over the layer below the WebSocket, plain TCP or TLS.
 * Opening is a chain of asynchronous steps, TCP connect, TLS handshake if secure, WebSocket
 * handshake, and the caller's done is moved along it until the last step or the first error calls
 * it. Each handler captures a shared_ptr to the stream, which keeps the socket and buffers alive
 * while an operation is pending.
 */
#include "client/ws_stream.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>

namespace tiervale::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto kCloseTimeout = std::chrono::seconds(2);

// Once open, a relay that has gone quiet is pinged, and one that stays silent is dropped
// rather than reused.
websocket::stream_base::timeout timeouts(beast::websocket::stream_base::duration handshake) {
  websocket::stream_base::timeout t =
      websocket::stream_base::timeout::suggested(beast::role_type::client);
  t.handshake_timeout = handshake;
  // With pings on, Beast sends one after half the idle time: about 15 s of silence brings a ping,
  // 30 s ends the connection.
  t.idle_timeout = std::chrono::seconds(30);
  t.keep_alive_pings = true;
  return t;
}

template <typename Next>
class BeastWsStream final : public WsStream,
                            public std::enable_shared_from_this<BeastWsStream<Next>> {
 public:
  // Tested with if constexpr in open, so handshakeTls is never instantiated for plain TCP, whose
  // layer has no native_handle.
  static constexpr bool kSecure = !std::is_same_v<Next, beast::tcp_stream>;

  template <typename... Args>
  explicit BeastWsStream(Args&&... args) : ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(kMaxRelayMessage);
  }

  void open(const std::vector<tcp::endpoint>& endpoints, const RelayAddress& address,
            Done done) override {
    // Copied because the handshakes read it after open has returned, when the caller's object may
    // be gone.
    address_ = address;
    beast::get_lowest_layer(ws_).async_connect(
        endpoints, [self = this->shared_from_this(), done = std::move(done)](
                       error_code ec, const tcp::endpoint&) mutable {
          if (ec) return done(ec);
          // Relay messages are small and answered by the other side: do not hold them back.
          error_code ignored;
          beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
          if constexpr (kSecure)
            self->handshakeTls(std::move(done));
          else
            self->handshakeWs(std::move(done));
        });
  }

  void write(std::shared_ptr<const std::string> text, Done done) override {
    ws_.text(true);
    // Taken before text is moved into the handler; moving the shared_ptr leaves the string where
    // it is, so the buffer stays valid until the write completes.
    auto buffer = asio::buffer(*text);
    ws_.async_write(buffer, [self = this->shared_from_this(), text = std::move(text),
                             done = std::move(done)](error_code ec, size_t) { done(ec); });
  }

  void read(Received done) override {
    // async_read appends to the buffer, so the previous message has to go first.
    buffer_.clear();
    ws_.async_read(buffer_, [self = this->shared_from_this(), done = std::move(done)](
                                error_code ec, size_t) {
      if (ec) return done(ec, {});
      done(ec, beast::buffers_to_string(self->buffer_.data()));
    });
  }

  void close(Done done) override {
    // A relay that never answers the closing handshake is not waited for long.
    ws_.set_option(timeouts(kCloseTimeout));
    ws_.async_close(websocket::close_code::normal,
                    [self = this->shared_from_this(), done = std::move(done)](error_code ec) {
                      // Runs whether or not the closing handshake succeeded, so the socket is
                      // closed by the time done is called.
                      self->abort();
                      done(ec);
                    });
  }

  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void handshakeTls(Done done) {
    auto& tlsStream = ws_.next_layer();
    error_code ec;
    // Parsed only to tell an address from a name; failure here is the normal case for a name and
    // must not count as an error.
    asio::ip::make_address(address_.host, ec);
    const bool isIp = !ec;
    ec = {};
    // SNI carries names only, never addresses.
    if (!isIp && !SSL_set_tlsext_host_name(tlsStream.native_handle(), address_.host.c_str()))
      return done(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    tlsStream.set_verify_mode(ssl::verify_peer, ec);
    // Chain verification alone would accept a valid certificate issued for another host; this ties
    // it to address_.host. It has to be set before the handshake, during which the certificate is
    // checked.
    if (!ec) tlsStream.set_verify_callback(ssl::host_name_verification(address_.host), ec);
    if (ec) return done(ec);
    tlsStream.async_handshake(ssl::stream_base::client,
                              [self = this->shared_from_this(), done = std::move(done)](
                                  error_code ec) mutable {
                                if (ec) return done(ec);
                                self->handshakeWs(std::move(done));
                              });
  }

  void handshakeWs(Done done) {
    // The owner bounds the whole opening with its own timer.
    ws_.set_option(timeouts(websocket::stream_base::none()));
    // Applies to the upgrade request, so it must be set before async_handshake builds it.
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "tiervale");
    }));
    ws_.async_handshake(address_.hostHeader, address_.target,
                        [self = this->shared_from_this(), done = std::move(done)](
                            error_code ec) { done(ec); });
  }

  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  RelayAddress address_;
};

}  // namespace

// The choice of layer is made here at run time; callers see only the WsStream interface.
std::shared_ptr<WsStream> makeWsStream(asio::io_context& io, ssl::context* tls) {
  if (tls) return std::make_shared<BeastWsStream<beast::ssl_stream<beast::tcp_stream>>>(io, *tls);
  return std::make_shared<BeastWsStream<beast::tcp_stream>>(io);
}

}  // namespace tiervale::client
