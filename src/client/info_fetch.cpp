/*
 * Runs one HTTP GET to its end on the calling thread. After the name lookup, the connect, the TLS
 * handshake for a wss URL and the exchange are asynchronous steps, each started from the previous
 * one's handler, so that a timer or the caller's context can cut them short. The first error or
 * the finished response goes to done, which cancels the timer; the I/O context then runs out of
 * work and the loop ends.
 */
#include "client/info_fetch.h"

#include <openssl/ssl.h>
#include <simdjson.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>

#include "client/relay_url.h"
#include "util/hex.h"

namespace tiervale::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr size_t kMaxDocumentBytes = 1 << 20;

// One GET over a connected stream; done is called once, with the outcome.
template <typename Stream, typename Done>
void exchange(Stream& stream, const RelayAddress& address, http::response<http::string_body>& response,
              Done done) {
  // Request, parser and buffer are held by the handlers, since the asynchronous calls use them by
  // reference after this function has returned. 11 stands for HTTP/1.1.
  auto request = std::make_shared<http::request<http::empty_body>>(http::verb::get, address.target, 11);
  request->set(http::field::host, address.hostHeader);
  request->set(http::field::accept, "application/nostr+json");
  request->set(http::field::user_agent, "tiervale");
  http::async_write(stream, *request, [&stream, &response, request, done](error_code e, size_t) {
    if (e) return done(e);
    auto parser = std::make_shared<http::response_parser<http::string_body>>();
    parser->body_limit(kMaxDocumentBytes);
    auto buffer = std::make_shared<beast::flat_buffer>();
    http::async_read(stream, *buffer, *parser, [&response, parser, buffer, done](error_code e, size_t) {
      if (!e) response = parser->release();
      done(e);
    });
  });
}

}  // namespace

util::Result<std::string> fetchInfoDocument(const util::Context& ctx, const std::string& url,
                                            asio::ssl::context* tls, std::chrono::seconds timeout) {
  std::optional<RelayAddress> address = relayAddress(url);
  if (!address) return util::Status::error("not a ws or wss URL: " + url);
  if (address->secure && !tls) return util::Status::error("no TLS settings for " + url);
  asio::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  auto endpoints = resolver.resolve(address->host, address->port, ec);
  if (ec) return util::Status::error("resolve " + address->host + ": " + ec.message());
  http::response<http::string_body> response;
  bool timedOut = false, stopped = false;
  asio::steady_timer timer(io, timeout);
  auto done = [&](error_code e) {
    ec = e;
    timer.cancel();
  };
  auto run = [&](auto& stream, auto afterConnect) {
    timer.async_wait([&](error_code e) {
      // A cancelled wait arrives with an error and changes nothing. On a real expiry, closing the
      // socket makes the pending operation fail, and its handler calls done.
      if (!e) timedOut = true, beast::get_lowest_layer(stream).close();
    });
    beast::get_lowest_layer(stream).async_connect(
        endpoints, [&, afterConnect](error_code e, const tcp::endpoint&) {
          if (e) return done(e);
          afterConnect();
        });
    // Looks at ctx between slices, so that a stop need not wait for the timeout.
    while (!io.stopped()) {
      io.run_for(std::chrono::milliseconds(100));
      // Closed once; the loop then runs on until the aborted handlers have finished, because they
      // refer to stream and to locals of this call.
      if (ctx.done() && !stopped) stopped = true, beast::get_lowest_layer(stream).close();
    }
  };
  if (address->secure) {
    beast::ssl_stream<beast::tcp_stream> stream(io, *tls);
    error_code ipCheck;
    // Parsed just to learn whether the host is a literal address; an error means it is a name.
    asio::ip::make_address(address->host, ipCheck);
    // SNI carries names only, never addresses.
    if (ipCheck && !SSL_set_tlsext_host_name(stream.native_handle(), address->host.c_str()))
      return util::Status::error("TLS: cannot set the server name");
    stream.set_verify_mode(asio::ssl::verify_peer);
    // verify_peer checks the certificate chain; this also demands that the certificate is issued
    // for this host.
    stream.set_verify_callback(asio::ssl::host_name_verification(address->host));
    run(stream, [&] {
      stream.async_handshake(asio::ssl::stream_base::client, [&](error_code e) {
        if (e) return done(e);
        exchange(stream, *address, response, done);
      });
    });
  } else {
    beast::tcp_stream stream(io);
    run(stream, [&] { exchange(stream, *address, response, done); });
  }
  // Asked before ec, as closing the socket leaves a mere abort error there. A stop seen after the
  // last slice wins even over a complete response.
  if (stopped) return util::Status::error("stopped");
  if (timedOut) return util::Status::error("timed out");
  if (ec) return util::Status::error(ec.message());
  if (response.result() != http::status::ok)
    return util::Status::error("the relay answered HTTP " + std::to_string(response.result_int()));
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(response.body()).get(object))
    return util::Status::error("the information document is not a JSON object");
  return std::move(response.body());
}

std::string infoSelf(const std::string& document) {
  simdjson::dom::parser parser;
  std::string_view self;
  // A parse failure, a missing field and a value that is not a string all arrive as the one error
  // tested here. self points into the parser's memory, so a copy is returned.
  if (parser.parse(document)["self"].get(self) || !util::isHex(self, 64)) return "";
  return util::lowerHex(self);
}

}  // namespace tiervale::client
