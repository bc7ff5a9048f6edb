#include "relay/http/http_session.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <array>
#include <exception>
#include <functional>

#include "relay/http/info_document.h"
#include "relay/http/service_url.h"
#include "relay/limits/limits.h"
#include "relay/http/trusted_proxies.h"
#include "relay/websocket/ws_session.h"
#include "relay/diagnostics.h"

namespace tiervale::relay {
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

constexpr std::string_view kUnrouted = "unrouted";  // unreadable, or no handler

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size() &&
        std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A Sec-WebSocket-Key must be the base64 text of 16 bytes.
bool validKey(std::string_view key) {
  if (key.size() != 24) return false;
  unsigned char out[18];
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(key.data()), 24);
  return n == 18 && key.substr(22) == "==";
}

// Why a request that asks for WebSocket cannot become one, as (status, reason); status 0
// when it can.
std::pair<int, std::string> handshakeProblem(const http::request<http::string_body>& req) {
  if (req.method() != http::verb::get)
    return {405, "the client is not using the websocket protocol: request method is not GET"};
  if (req.version() < 11) return {400, "the client is not using HTTP/1.1"};
  if (!hasToken(req[http::field::connection], "upgrade"))
    return {400, "the client is not using the websocket protocol: 'upgrade' token not found in "
                 "'Connection' header"};
  if (req[http::field::sec_websocket_version] != "13")
    return {400, "unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  if (!validKey(req[http::field::sec_websocket_key]))
    return {400, "not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
                 "value of 16-byte length"};
  return {0, {}};
}

// Whether the client keeps the connection open after this request. Unlike
// message::keep_alive, every Connection header counts, not only the first.
bool keepAlive(const http::request<http::string_body>& req) {
  bool close = false, keep = false;
  for (const auto& field : req) {
    if (field.name() != http::field::connection) continue;
    close = close || hasToken(field.value(), "close");
    keep = keep || hasToken(field.value(), "keep-alive");
  }
  return !close && (req.version() >= 11 || keep);
}

net::ip::address peerOf(const ConnectionSocket& socket) {
  beast::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  return ec ? net::ip::address() : remote.address();
}

// The request's client under the trusted-proxy rule. A peer that is not a trusted proxy
// has its forwarding headers removed, so nothing after this (service URL, cross-site
// check, web handlers) can take them into account.
net::ip::address clientOf(const TrustedProxies& proxies, const net::ip::address& peer,
                          http::request<http::string_body>& req) {
  if (!isTrustedProxy(proxies, peer)) {
    for (const char* name : {"X-Forwarded-For", "X-Real-IP", "X-Forwarded-Host", "X-Forwarded-Proto"})
      req.erase(name);
    return peer;
  }
  std::string forwardedFor;
  for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
    if (!forwardedFor.empty()) forwardedFor += ',';
    forwardedFor += it->value();
  }
  return forwardedClient(proxies, peer, forwardedFor, req["X-Real-IP"]);
}

HttpRequest toHttpRequest(const http::request<http::string_body>& req, std::string clientAddress,
                          std::string_view domain) {
  HttpRequest out;
  out.clientAddress = std::move(clientAddress);
  out.serviceUrl = serviceUrlFor(domain, req["X-Forwarded-Proto"]);
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  size_t q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  for (const auto& field : req) out.headers.emplace_back(field.name_string(), field.value());
  out.body = req.body();
  return out;
}

}  // namespace

HttpSession::HttpSession(Hub& hub, ConnectionSocket&& socket, Listener listener)
    : hub_(hub),
      work_(hub.work.acquire()),
      peer_(peerOf(socket)),
      listener_(listener),
      proxied_(isTrustedProxy(hub.options.trustedProxies, peer_)),
      stream_(std::move(socket)),
      idleTimer_(stream_.get_executor()),
      route_(kUnrouted) {}

HttpSession::~HttpSession() { hub_.sessions.remove(listId_); }

void HttpSession::start() {
  listId_ = hub_.sessions.add(weak_from_this());
  headerDeadline_ = std::chrono::steady_clock::now() + hub_.options.headerTimeout;
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    // The metrics listener is the operator's: the client bounds do not apply to it.
    if (self->listener_ == Listener::Metrics) return self->doRead();
    // Behind a trusted proxy the client is known only from its request; until then only
    // the total counts.
    std::string client = self->proxied_ ? std::string() : self->peer_.to_string();
    ConnectionLimits::Refusal why;
    self->lease_ = self->hub_.connections.open(client, why);
    if (!self->lease_) return self->refuse(why, client.empty() ? self->peer_.to_string() : client);
    self->doRead();
  });
}

void HttpSession::refuse(ConnectionLimits::Refusal why, const std::string& client) {
  bool mine = why == ConnectionLimits::Refusal::TooManyFromAddress;
  hub_.metrics.limited(mine ? LimitKind::ConnectionsPerAddress : LimitKind::Connections).Increment();
  logLimit(hub_.limitLog, client, mine ? "too many connections from one address"
                                       : "too many connections in all");
  reply(mine ? errorReply(429, "Too Many Requests: too many connections from your address")
             : errorReply(503, "Service Unavailable: too many connections"),
        11, false);
}

void HttpSession::stop() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    self->ctx_.cancel();  // a handler waiting on lookups renders with what it has
    // Nothing read yet, or part of a header: there is nothing to answer, and a client
    // holding half a request must not hold up the stop.
    if (self->idle_ || self->readingHeader_) return self->close();
    // A request whose header is in is answered if that fits in the grace.
    self->idleTimer_.expires_after(kCloseGrace);
    self->idleTimer_.async_wait([self](beast::error_code ec) {
      if (!ec) self->close();
    });
  });
}

void HttpSession::doRead() {
  if (stopping_) return close();
  if (buffer_.size() > 0) return readRequest();
  // Until the first byte of the next request arrives the connection is idle, and a stop
  // closes it; from then on the request is in progress and is answered.
  idle_ = true;
  // A new connection has its header timeout to start and finish its first request; a
  // kept-alive one may wait for its next request for the idle timeout.
  if (firstRequest_)
    idleTimer_.expires_at(headerDeadline_);
  else
    idleTimer_.expires_after(hub_.options.idleTimeout);
  idleTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->close();
  });
  stream_.socket().async_wait(net::socket_base::wait_read,
                              [self = shared_from_this()](beast::error_code ec) {
                                self->idle_ = false;
                                self->idleTimer_.cancel();
                                if (ec) return self->close();
                                self->readRequest();
                              });
}

void HttpSession::readRequest() {
  parser_.emplace();
  parser_->header_limit(kMaxHttpHeaderBytes);
  parser_->body_limit(kMaxHttpBodyBytes);
  requestStart_ = std::chrono::steady_clock::now();
  if (!firstRequest_) headerDeadline_ = requestStart_ + hub_.options.headerTimeout;
  firstRequest_ = false;
  // A client that trickles its header is cut off at the header deadline; the body then
  // has what is left of the whole request's time.
  stream_.expires_at(std::min(headerDeadline_, requestStart_ + kHttpReadTimeout));
  readingHeader_ = true;
  http::async_read_header(
      stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t bytes) {
        self->readingHeader_ = false;
        if (ec || self->parser_->is_done()) return self->onRead(ec, bytes);
        self->stream_.expires_at(self->requestStart_ + kHttpReadTimeout);
        http::async_read(self->stream_, self->buffer_, *self->parser_,
                         beast::bind_front_handler(&HttpSession::onRead, self));
      });
}

void HttpSession::onRead(beast::error_code ec, size_t) {
  head_ = false;
  route_ = kUnrouted;
  if (ec == http::error::header_limit)
    return reply(errorReply(431, "Request Header Fields Too Large"), 11, false);
  if (ec == http::error::body_limit)
    return reply(errorReply(413, "Request Entity Too Large"), 11, false);
  if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
      ec == net::error::operation_aborted)
    return close();
  if (ec) {
    // A request the parser cannot read: tell the client, unless it is gone.
    if (ec == net::error::connection_reset || ec == net::error::eof) return close();
    return reply(errorReply(400, "Bad Request"), 11, false);
  }
  Request request = parser_->release();
  // HTTP/1.1 asks for exactly one Host line; without it nothing names the site asked for.
  if (request.version() >= 11 && request.count(http::field::host) != 1)
    return reply(errorReply(400, "Bad Request: missing or repeated Host header"), 11, false);
  dispatch(std::move(request));
}

void HttpSession::dispatch(Request request) {
  head_ = request.method() == http::verb::head;
  if (listener_ == Listener::Metrics)
    return serveWeb(std::move(request), peer_.to_string(), hub_.config.metricsRouter);
  std::string client = clientOf(hub_.options.trustedProxies, peer_, request).to_string();
  if (proxied_ && !hub_.connections.move(lease_, client))
    return refuse(ConnectionLimits::Refusal::TooManyFromAddress, client);
  if (request[http::field::upgrade] == "websocket") {
    route_ = "websocket";
    return upgrade(std::move(request), std::move(client));
  }
  if (request[http::field::accept] == "application/nostr+json") {
    route_ = "information_document";
    return reply(infoDocumentReply(toHttpRequest(request, std::move(client), hub_.options.domain),
                                   hub_.infoDocument),
                 request.version(), keepAlive(request));
  }
  serveWeb(std::move(request), std::move(client), hub_.config.router);
}

void HttpSession::upgrade(Request request, std::string client) {
  auto [status, reason] = handshakeProblem(request);
  if (status != 0) {
    logRelay(fmt::format("failed to upgrade websocket: websocket: {}", reason));
    HttpResponse r = errorReply(status, status == 405 ? "Method Not Allowed" : "Bad Request");
    r.headers.emplace_back("Sec-Websocket-Version", "13");
    return reply(std::move(r), request.version(), false);
  }
  if (stopping_) return close();
  hub_.metrics.countHttp(route_, 101);
  std::make_shared<WsSession>(hub_, std::move(stream_), request[http::field::sec_websocket_key],
                              std::move(client), std::move(lease_))
      ->start();
}

void HttpSession::serveWeb(Request request, std::string client, const Router& router) {
  unsigned version = request.version();
  bool keep = keepAlive(request);
  HttpRequest in = toHttpRequest(request, std::move(client), hub_.options.domain);
  const HttpHandler* handler = router.find(in.path, &route_);
  if (!handler) return reply(errorReply(404, "404 page not found"), version, keep);
  net::post(hub_.webWorkers, [self = shared_from_this(), handler, version, keep,
                              in = std::move(in)]() mutable {
    in.ctx = util::Context::withCancel(self->ctx_);
    HttpResponse out;
    try {
      out = (*handler)(in);
    } catch (const std::exception& e) {
      logRelay(fmt::format("web handler for {} failed: {}", in.path, e.what()));
      out = errorReply(500, "Internal Server Error");
    }
    in.ctx.cancel();
    net::post(self->stream_.get_executor(), [self, out = std::move(out), version, keep]() mutable {
      self->reply(std::move(out), version, keep);
    });
  });
}

void HttpSession::reply(HttpResponse response, unsigned version, bool keep) {
  if (listener_ == Listener::Public) hub_.metrics.countHttp(route_, response.status);
  auto res = std::make_shared<http::response<http::string_body>>();
  res->version(version);
  res->result(static_cast<unsigned>(response.status));
  for (auto& [name, value] : response.headers) res->insert(name, value);
  res->body() = std::move(response.body);
  bool close = !keep || stopping_;
  res->keep_alive(!close);
  res->prepare_payload();
  if (head_) res->body().clear();  // the length stays that of the GET answer
  response_ = res;
  stream_.expires_after(kHttpWriteTimeout);
  http::async_write(stream_, *res,
                    beast::bind_front_handler(&HttpSession::onWritten, shared_from_this(), close));
}

void HttpSession::onWritten(bool close, beast::error_code ec, size_t) {
  response_.reset();
  if (ec) return this->close();
  if (close) return lingerThenClose();
  doRead();
}

// After the last answer, the client may still be sending (the rest of a body too large to
// read): closing now would make the kernel reset the connection, and the client could lose
// the answer. So stop sending, then read and drop what arrives until the client closes or
// a second passes.
void HttpSession::lingerThenClose() {
  beast::error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  auto discard = std::make_shared<std::array<char, 8192>>();
  auto drain = std::make_shared<std::function<void(beast::error_code, size_t)>>();
  *drain = [self = shared_from_this(), discard, drain](beast::error_code error, size_t) mutable {
    if (error) {
      self->close();
      *drain = nullptr;  // breaks the cycle
      return;
    }
    self->stream_.async_read_some(net::buffer(*discard), *drain);
  };
  stream_.async_read_some(net::buffer(*discard), *drain);
}

void HttpSession::close() {
  idleTimer_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  stream_.close();
}

}  // namespace tiervale::relay
