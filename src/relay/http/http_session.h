// One HTTP connection: reads requests one after another and dispatches each: a
// WebSocket upgrade (Upgrade exactly "websocket") hands the connection to a WsSession;
// Accept exactly "application/nostr+json" gets the information document (unless the
// request has a Content-Type: its body's type decides); anything else goes to the web
// router, whose handler runs on the web pool; a streamed route's body goes to its sink
// piece by piece (streamed_body.h), and a file answer is sent with sendfile(2). A
// connection to the metrics listener goes to the metrics router alone. Requests on the
// public port are counted by route and status.
//
// Limits: kMaxHttpHeaderBytes (431), kMaxHttpBodyBytes (413; both answered as
// RelayConfig::oversizedReply says when it is set; a streamed route: its own bound, and
// kHttpReadTimeout for each piece instead of the whole), the server's header
// timeout for a request's header (the first request's counted from the connection's
// start) and kHttpReadTimeout for the whole request, kHttpWriteTimeout to read an answer,
// the server's idle timeout between requests; the connection bounds in all (503) and per
// client address (429), checked at the start for a peer that is not a trusted proxy and
// for every request's client behind one.
//
// Thread-safety: stop() may be called from any thread; the rest runs on the strand.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <string>

#include "relay/connection_socket.h"
#include "relay/http/streamed_body.h"
#include "relay/hub.h"
#include "relay/session_list.h"
#include "util/context.h"

namespace tiervale::relay {

// A streamed body under way (strand only): one piece being read, one being written.
struct StreamedBody {
  std::unique_ptr<BodySink> sink;
  std::unique_ptr<char[]> pieces[2];
  int filling = 0;  // the piece the next read fills
  std::optional<std::pair<int, size_t>> ready;  // a filled piece waiting for the sink
  int writingIndex = 0;
  bool reading = false, writing = false, done = false;
  bool failed = false;                  // stop: answer (or close without one) once idle
  std::optional<HttpResponse> answer;
  bool keep = false;
  unsigned version = 11;
};

class HttpSession : public Stoppable, public std::enable_shared_from_this<HttpSession> {
 public:
  enum class Listener { Public, Metrics };
  // peer: the socket's remote address, as the accept gave it.
  HttpSession(Hub& hub, ConnectionSocket&& socket, boost::asio::ip::address peer, Listener listener);
  ~HttpSession() override;

  // Called on the connection's thread (as the server hands connections over), so that
  // one that upgrades at once is done before anything else runs there.
  void start();
  // Server stopping: a connection that is idle or reading a header is closed now; one
  // whose request has been read is answered (Connection: close), kCloseGrace at most.
  void stop() override;

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Header = boost::beast::http::request_header<>;

  // Counts the connection under its client's address, then reads its first request.
  void open();
  void doRead();
  // Reads what the socket holds without waiting; false when it held nothing yet.
  bool readWaiting();
  void readRequest();
  void onHeader(boost::beast::error_code ec);
  void onRead(boost::beast::error_code ec, size_t bytes);
  // Answers a failed read; false when there was none.
  bool readFailed(boost::beast::error_code ec);
  void dispatch(Request request);
  // The answer to a request past a bound: the oversized hook's, else text with status.
  void replyOversized(int status, std::string_view text);
  void startStreamed(const StreamedHandler& handler);
  void onStreamedStart(BodyStart start, bool keep);
  void pumpBody();
  void onPiece(boost::beast::error_code ec, size_t bytes);
  void sendFile(FileSlice file, bool close);
  void upgrade(Request request, std::string client);
  void serveWeb(Request request, std::string client, const Router& router);
  void reply(HttpResponse response, unsigned version, bool keep);
  void onWritten(bool close, boost::beast::error_code ec, size_t bytes);
  void close();
  void lingerThenClose();
  // Answers 429 or 503 and closes.
  void refuse(ConnectionLimits::Refusal why, const std::string& client);

  Hub& hub_;
  WorkTracker::Token work_;
  const boost::asio::ip::address peer_;  // the TCP peer
  const Listener listener_;
  const bool proxied_;                    // the peer is a trusted proxy
  ConnectionLimits::Lease lease_;         // counted under the client's address once known
  uint64_t listId_ = 0;  // 0: not listed (not yet, or upgraded at once)
  bool upgraded_ = false;  // the socket went to a WebSocket session
  ConnectionStream stream_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer idleTimer_;
  // Parent of every web request's context, made with the first (a connection that
  // upgrades needs none); cancelled on stop.
  std::optional<util::Context> ctx_;
  const util::Context& requestsContext();
  // The request's header is read by headParser_, then its body by parser_ (whole) or
  // pieceParser_ (a streamed route's, kBodyPieceBytes at a time, for body_).
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> headParser_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> pieceParser_;
  std::optional<StreamedBody> body_;
  std::shared_ptr<void> response_;  // the response being written
  // When the header of the request being read must be in; for the first request set at
  // the start, for later ones when their first byte arrives.
  std::chrono::steady_clock::time_point headerDeadline_;
  std::chrono::steady_clock::time_point requestStart_;
  bool firstRequest_ = true;
  bool idle_ = false;      // no byte of the next request received yet
  bool readingHeader_ = false;  // a request's header is being read
  bool stopping_ = false;  // strand only
  bool head_ = false;      // the request being answered is a HEAD
  std::string_view route_;  // what answers the request, for the request count
};

}  // namespace tiervale::relay
