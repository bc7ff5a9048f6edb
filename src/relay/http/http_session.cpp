#include "relay/http/http_session.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <array>
#include <cerrno>
#include <exception>
#include <functional>
#include <limits>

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
// What the first read of a connection takes: a WebSocket upgrade's header and more.
constexpr size_t kFirstReadBytes = 2048;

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
bool keepAlive(const http::request_header<>& req) {
  bool close = false, keep = false;
  for (const auto& field : req) {
    if (field.name() != http::field::connection) continue;
    close = close || hasToken(field.value(), "close");
    keep = keep || hasToken(field.value(), "keep-alive");
  }
  return !close && (req.version() >= 11 || keep);
}

// The request's client under the trusted-proxy rule. A peer that is not a trusted proxy
// has its forwarding headers removed, so nothing after this (service URL, cross-site
// check, web handlers) can take them into account.
net::ip::address clientOf(const TrustedProxies& proxies, const net::ip::address& peer,
                          http::request_header<>& req) {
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

HttpRequest toHttpRequest(const http::request_header<>& req, std::string body,
                          std::string clientAddress, std::string_view domain) {
  HttpRequest out;
  out.clientAddress = std::move(clientAddress);
  out.serviceUrl = serviceUrlFor(domain, req["X-Forwarded-Proto"]);
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  size_t q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  for (const auto& field : req) out.headers.emplace_back(field.name_string(), field.value());
  out.body = std::move(body);
  return out;
}

}  // namespace

HttpSession::HttpSession(Hub& hub, ConnectionSocket&& socket, net::ip::address peer, Listener listener)
    : hub_(hub),
      work_(hub.work.acquire()),
      peer_(std::move(peer)),
      listener_(listener),
      proxied_(isTrustedProxy(hub.options.trustedProxies, peer_)),
      stream_(std::move(socket)),
      idleTimer_(stream_.get_executor()),
      route_(kUnrouted) {}

HttpSession::~HttpSession() {
  if (listId_ != 0) hub_.sessions.remove(listId_);
}

void HttpSession::start() {
  headerDeadline_ = std::chrono::steady_clock::now() + hub_.options.headerTimeout;
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->open();
    // One that upgraded at once has handed its socket on and ends with this handler; any
    // other waits for something, and is listed so that a stop reaches it.
    if (!self->upgraded_) self->listId_ = self->hub_.sessions.add(self->weak_from_this());
  });
}

void HttpSession::open() {
  // The metrics listener is the operator's: the client bounds do not apply to it.
  if (listener_ == Listener::Metrics) return doRead();
  // Behind a trusted proxy the client is known only from its request; until then only
  // the total counts.
  std::string client = proxied_ ? std::string() : peer_.to_string();
  ConnectionLimits::Refusal why;
  lease_ = hub_.connections.open(client, why);
  if (!lease_) return refuse(why, client.empty() ? peer_.to_string() : client);
  doRead();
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
    if (self->ctx_) self->ctx_->cancel();  // a handler waiting on lookups renders with what it has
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

const util::Context& HttpSession::requestsContext() {
  if (!ctx_) {
    ctx_ = util::Context::withCancel(util::Context::background());
    if (stopping_) ctx_->cancel();  // the last request of a stop renders with what it has
  }
  return *ctx_;
}

bool HttpSession::readWaiting() {
  auto room = buffer_.prepare(kFirstReadBytes);
  ssize_t n = ::recv(stream_.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
  if (n <= 0) return false;  // nothing yet, or an end that the wait sees too
  buffer_.commit(static_cast<size_t>(n));
  return true;
}

void HttpSession::doRead() {
  if (stopping_) return close();
  // A new connection's request has mostly arrived with it: then neither a timer nor a
  // wait is needed for it.
  if (buffer_.size() > 0 || (firstRequest_ && readWaiting())) return readRequest();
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
  parser_.reset();
  headParser_.emplace();
  headParser_->header_limit(kMaxHttpHeaderBytes);
  // The body's bound depends on the route, known once the header is in. (Not boost::none:
  // this Beast compares a length with an empty bound as larger.)
  headParser_->body_limit(std::numeric_limits<uint64_t>::max());
  requestStart_ = std::chrono::steady_clock::now();
  if (!firstRequest_) headerDeadline_ = requestStart_ + hub_.options.headerTimeout;
  firstRequest_ = false;
  // A header already in the buffer is read from it at once, with no timer and no wait.
  if (buffer_.size() > 0) {
    beast::error_code ec;
    buffer_.consume(headParser_->put(buffer_.data(), ec));
    if (ec != http::error::need_more) return onHeader(ec);
  }
  // A client that trickles its header is cut off at the header deadline; the body then
  // has what is left of the whole request's time.
  stream_.expires_at(std::min(headerDeadline_, requestStart_ + kHttpReadTimeout));
  readingHeader_ = true;
  http::async_read_header(stream_, buffer_, *headParser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            self->readingHeader_ = false;
                            self->onHeader(ec);
                          });
}

void HttpSession::onHeader(beast::error_code ec) {
  head_ = false;
  route_ = kUnrouted;
  if (readFailed(ec)) return;
  const Header& header = headParser_->get();
  if (listener_ == Listener::Public) {
    if (const StreamedHandler* handler =
            hub_.config.router.findStreamed(header.method_string(), header.target().substr(0, header.target().find('?')), &route_))
      return startStreamed(*handler);
  }
  if (headParser_->content_length() && *headParser_->content_length() > kMaxHttpBodyBytes)
    return onRead(http::error::body_limit, 0);
  parser_.emplace(std::move(*headParser_));
  headParser_.reset();
  parser_->body_limit(kMaxHttpBodyBytes);  // a chunked body's
  if (parser_->is_done()) return onRead({}, 0);
  stream_.expires_at(requestStart_ + kHttpReadTimeout);
  http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
}

bool HttpSession::readFailed(beast::error_code ec) {
  if (!ec) return false;
  if (ec == http::error::header_limit)
    replyOversized(431, "Request Header Fields Too Large");
  else if (ec == http::error::body_limit)
    replyOversized(413, "Request Entity Too Large");
  else if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
           ec == net::error::operation_aborted || ec == net::error::connection_reset ||
           ec == net::error::eof)
    close();
  else  // a request the parser cannot read: tell the client
    reply(errorReply(400, "Bad Request"), 11, false);
  return true;
}

void HttpSession::onRead(beast::error_code ec, size_t) {
  if (readFailed(ec)) return;
  Request request = parser_->release();
  // HTTP/1.1 asks for exactly one Host line; without it nothing names the site asked for.
  if (request.version() >= 11 && request.count(http::field::host) != 1)
    return reply(errorReply(400, "Bad Request: missing or repeated Host header"), 11, false);
  dispatch(std::move(request));
}

void HttpSession::replyOversized(int status, std::string_view text) {
  const auto& hook = hub_.config.oversizedReply;
  if (listener_ == Listener::Public && hook) {
    // The header read so far, by whichever parser was reading when the bound was met.
    const Header& header = headParser_ ? static_cast<const Header&>(headParser_->get())
                                       : static_cast<const Header&>(parser_->get());
    HttpRequest head = toHttpRequest(header, {}, peer_.to_string(), hub_.options.domain);
    if (std::optional<HttpResponse> r = hook(head, status)) return reply(std::move(*r), 11, false);
  }
  reply(errorReply(status, std::string(text)), 11, false);
}

// An upload: the route's handler decides on the header alone whether to take the body;
// then the body is read a piece at a time, each handed to the sink on the web pool
// before the next is read.
void HttpSession::startStreamed(const StreamedHandler& handler) {
  Header& header = headParser_->get();
  if (header.version() >= 11 && header.count(http::field::host) != 1)
    return reply(errorReply(400, "Bad Request: missing or repeated Host header"), 11, false);
  std::string client = clientOf(hub_.options.trustedProxies, peer_, header).to_string();
  if (proxied_ && !hub_.connections.move(lease_, client))
    return refuse(ConnectionLimits::Refusal::TooManyFromAddress, client);
  const bool keep = keepAlive(header);
  HttpRequest in = toHttpRequest(header, {}, std::move(client), hub_.options.domain);
  stream_.expires_never();  // the handler may take its time; the body's pieces are timed
  requestsContext();
  net::post(hub_.webWorkers, [self = shared_from_this(), &handler, keep, in = std::move(in)]() mutable {
    in.ctx = util::Context::withCancel(*self->ctx_);
    BodyStart start;
    try {
      start = handler(in);
    } catch (const std::exception& e) {
      logRelay(fmt::format("upload handler for {} failed: {}", in.path, e.what()));
      start.answer = errorReply(500, "Internal Server Error");
    }
    net::post(self->stream_.get_executor(), [self, keep, start = std::move(start)]() mutable {
      self->onStreamedStart(std::move(start), keep);
    });
  });
}

void HttpSession::onStreamedStart(BodyStart start, bool keep) {
  const unsigned version = headParser_->get().version();
  // Answered on the header: the body is never read, so the connection cannot go on.
  if (start.answer) return reply(std::move(*start.answer), version, false);
  if (!start.sink) return reply(errorReply(500, "Internal Server Error"), version, false);
  if (headParser_->content_length() && *headParser_->content_length() > start.maxBytes)
    return reply(start.sink->tooLarge(), version, false);
  const bool expectContinue = beast::iequals(headParser_->get()[http::field::expect], "100-continue");
  body_.emplace();
  body_->sink = std::move(start.sink);
  body_->keep = keep;
  body_->version = version;
  for (auto& piece : body_->pieces) piece = std::make_unique<char[]>(kBodyPieceBytes);
  pieceParser_.emplace(std::move(*headParser_));
  headParser_.reset();
  pieceParser_->body_limit(start.maxBytes);
  // Beast reads into what the buffer holds free, no more: room for a whole piece, so that
  // a read takes what has arrived instead of a header's worth.
  buffer_.reserve(kBodyPieceBytes);
  if (!expectContinue || pieceParser_->is_done()) return pumpBody();
  // The client waits for a word before it sends a large body.
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  stream_.expires_after(kHttpWriteTimeout);
  net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     if (ec) return self->close();
                     self->pumpBody();
                   });
}

// The body moves through two pieces: while the sink takes one on the web pool, the next
// is read into the other, so reading the socket and writing the disk overlap. A failure
// on either side waits for the other side to be idle, then answers (or closes).
void HttpSession::pumpBody() {
  StreamedBody& b = *body_;
  if (b.failed) {
    if (b.reading) {
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    if (b.writing) return;
    std::optional<HttpResponse> answer = std::move(b.answer);
    const unsigned version = b.version;
    body_.reset();
    pieceParser_.reset();
    if (!answer) return close();
    return reply(std::move(*answer), version, false);
  }
  if (!b.writing && b.ready) {
    const int index = b.ready->first;
    const size_t n = b.ready->second;
    b.ready.reset();
    b.writing = true;
    b.writingIndex = index;
    net::post(hub_.webWorkers, [self = shared_from_this(), index, n] {
      StreamedBody& body = *self->body_;
      std::optional<HttpResponse> answer = body.sink->write(std::string_view(body.pieces[index].get(), n));
      net::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
        StreamedBody& body = *self->body_;
        body.writing = false;
        if (answer && !body.failed) {
          body.failed = true;
          body.answer = std::move(answer);
        }
        self->pumpBody();
      });
    });
  }
  const bool fillable = !(b.writing && b.writingIndex == b.filling) && !(b.ready && b.ready->first == b.filling);
  if (!b.reading && !b.done && fillable) {
    if (pieceParser_->is_done()) {
      b.done = true;
    } else {
      auto& piece = pieceParser_->get().body();
      piece.data = b.pieces[b.filling].get();
      piece.size = kBodyPieceBytes;
      b.reading = true;
      // A client that stops sending is cut off; one that keeps sending may take its time.
      stream_.expires_after(kHttpReadTimeout);
      http::async_read_some(stream_, buffer_, *pieceParser_,
                            beast::bind_front_handler(&HttpSession::onPiece, shared_from_this()));
    }
  }
  if (b.done && !b.writing && !b.ready) {
    net::post(hub_.webWorkers, [self = shared_from_this()] {
      HttpResponse answer = self->body_->sink->finish();
      net::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
        const bool keep = self->body_->keep;
        const unsigned version = self->body_->version;
        self->body_.reset();
        self->pieceParser_.reset();
        if (self->buffer_.size() == 0) self->buffer_.shrink_to_fit();  // an idle connection holds nothing
        self->reply(std::move(answer), version, keep);
      });
    });
  }
}

void HttpSession::onPiece(beast::error_code ec, size_t) {
  StreamedBody& b = *body_;
  b.reading = false;
  if (ec == http::error::need_buffer) ec = {};
  if (ec && !b.failed) {
    b.failed = true;
    if (ec == http::error::body_limit) b.answer = b.sink->tooLarge();
  }
  if (!ec) {
    const size_t got = kBodyPieceBytes - pieceParser_->get().body().size;
    if (got > 0) {
      b.ready.emplace(b.filling, got);
      b.filling ^= 1;
    }
  }
  pumpBody();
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
  // A request that sends a body of some type (a management call) is routed by it, not
  // by what it accepts.
  if (request[http::field::accept] == "application/nostr+json" &&
      request.find(http::field::content_type) == request.end()) {
    route_ = "information_document";
    return reply(infoDocumentReply(toHttpRequest(request, {}, std::move(client), hub_.options.domain),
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
  upgraded_ = true;
  std::make_shared<WsSession>(hub_, std::move(stream_), request[http::field::sec_websocket_key],
                              std::move(client), std::move(lease_))
      ->start();
}

void HttpSession::serveWeb(Request request, std::string client, const Router& router) {
  unsigned version = request.version();
  bool keep = keepAlive(request);
  HttpRequest in = toHttpRequest(request, std::move(request.body()), std::move(client), hub_.options.domain);
  const HttpHandler* handler = router.find(in.path, &route_);
  if (!handler) return reply(errorReply(404, "404 page not found"), version, keep);
  requestsContext();
  net::post(hub_.webWorkers, [self = shared_from_this(), handler, version, keep,
                              in = std::move(in)]() mutable {
    in.ctx = util::Context::withCancel(*self->ctx_);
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
  if (response.file) {
    auto res = std::make_shared<http::response<http::empty_body>>();
    res->version(version);
    res->result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers) res->insert(name, value);
    res->content_length(response.file->length);
    bool close = !keep || stopping_;
    res->keep_alive(!close);
    response_ = res;
    stream_.expires_after(kHttpWriteTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), close, file = std::move(*response.file)](
                                         beast::error_code ec, size_t) mutable {
      if (ec || self->head_) return self->onWritten(close, ec, 0);
      self->sendFile(std::move(file), close);
    });
    return;
  }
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

// The file goes from the page cache to the socket without passing through us, a slice
// per turn so that one large answer does not hold the I/O thread; a client that takes
// nothing for kHttpWriteTimeout is cut off.
void HttpSession::sendFile(FileSlice file, bool close) {
  constexpr size_t kTurnBytes = 1u << 20;
  auto& socket = stream_.socket();
  beast::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) return onWritten(close, ec, 0);
  while (file.length > 0) {
    off_t offset = static_cast<off_t>(file.offset);
    ssize_t n = ::sendfile(socket.native_handle(), file.file->fd(), &offset,
                           std::min<uint64_t>(file.length, kTurnBytes));
    if (n > 0) {
      file.offset += static_cast<uint64_t>(n);
      file.length -= static_cast<uint64_t>(n);
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // A file shorter than it was said to be, or a socket error: the answer cannot be whole.
    return onWritten(true, net::error::broken_pipe, 0);
  }
  if (file.length == 0) {
    idleTimer_.cancel();
    return onWritten(close, {}, 0);
  }
  idleTimer_.expires_after(kHttpWriteTimeout);
  idleTimer_.async_wait([self = shared_from_this()](beast::error_code e) {
    if (!e) self->close();
  });
  socket.async_wait(net::socket_base::wait_write,
                    [self = shared_from_this(), file = std::move(file), close](beast::error_code e) mutable {
                      if (e) return self->onWritten(true, e, 0);
                      self->sendFile(std::move(file), close);
                    });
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
