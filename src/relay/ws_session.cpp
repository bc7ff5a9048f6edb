#include "relay/ws_session.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <boost/asio/post.hpp>
#include <utility>

#include "relay/client_messages.h"
#include "relay/limits.h"
#include "util/hex.h"
#include "relay/diagnostics.h"

namespace tiervale::relay {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

std::string newChallenge() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without the random source no challenge can be trusted; fail loudly rather than
    // hand out a guessable one.
    logRelay("random source failed; aborting");
    std::abort();
  }
  return util::hexEncode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

// Close codes a client may end with without it being worth a log line.
bool expectedCloseCode(uint16_t code) {
  return code == 0 || code == 1000 || code == 1001 || code == 1005 || code == 1006 ||
         code == 4537;
}

// A write completion marked as the next step of the connection's write loop: Asio may
// then run it on the thread that started the write instead of waking another thread for
// every message, which is what bounded one connection's delivery rate.
template <class Fn>
struct WriteLoopStep {
  Fn fn;
  void operator()(beast::error_code ec, size_t bytes) { fn(ec, bytes); }
  friend bool asio_handler_is_continuation(WriteLoopStep*) { return true; }
};
template <class Fn>
WriteLoopStep(Fn) -> WriteLoopStep<Fn>;

bool closedConnection(const beast::error_code& ec) {
  return ec == net::error::operation_aborted || ec == websocket::error::closed ||
         ec == net::error::bad_descriptor || ec == net::error::not_connected ||
         ec == net::error::broken_pipe || ec == net::error::connection_reset ||
         ec == net::error::eof;
}

}  // namespace

WsSession::WsSession(Hub& hub, beast::tcp_stream&& stream, Request request,
                     std::string clientAddress, ConnectionLimits::Lease lease)
    : hub_(hub),
      work_(hub.work.acquire()),
      ws_(std::move(stream)),
      request_(std::move(request)),
      clientAddress_(std::move(clientAddress)),
      lease_(std::move(lease)),
      rates_(hub.options.rates),
      challenge_(newChallenge()),
      ctx_(util::Context::withCancel(util::Context::background())),
      pingTimer_(ws_.get_executor()),
      readTimer_(ws_.get_executor()),
      writeTimer_(ws_.get_executor()),
      graceTimer_(ws_.get_executor()),
      negentropy_(ws_.get_executor()) {}

WsSession::~WsSession() { hub_.sessions.remove(listId_); }

void WsSession::start() {
  listId_ = hub_.sessions.add(weak_from_this());
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = hub_.options.writeTimeout;  // also bounds the close handshake
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.read_message_max(hub_.options.maxMessageBytes);
  ws_.async_accept(request_, beast::bind_front_handler(&WsSession::onAccept, shared_from_this()));
}

void WsSession::onAccept(beast::error_code ec) {
  if (ec) {
    logRelay(fmt::format("failed to upgrade websocket: {}", ec.message()));
    ended_ = true;
    return;
  }
  request_ = {};  // only the handshake needed it
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) armReadDeadline();
  });
  armReadDeadline();
  armPing();
  doRead();
}

void WsSession::armReadDeadline() {
  readTimer_.expires_after(hub_.options.readTimeout);
  readTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->end();
  });
}

void WsSession::armPing() {
  pingTimer_.expires_after(hub_.options.pingInterval);
  pingTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->ended_ || self->closing_) return;
    self->enqueue({Outgoing::Kind::Ping, {}});
    self->armPing();
  });
}

void WsSession::doRead() {
  if (ended_) return;
  if (inFlight_.load() >= kMaxMessagesInFlight) {
    readPaused_ = true;
    return;
  }
  ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::onRead, shared_from_this()));
}

void WsSession::resumeRead() {
  if (!readPaused_) return;
  readPaused_ = false;
  doRead();
}

void WsSession::onRead(beast::error_code ec, size_t) {
  if (ec) {
    if (ec == websocket::error::closed && !expectedCloseCode(ws_.reason().code)) {
      std::string error = fmt::format("websocket: close {}", ws_.reason().code);
      if (!ws_.reason().reason.empty()) error += fmt::format(": {}", ws_.reason().reason.c_str());
      logRelay(fmt::format("unexpected close error from {}: {}", clientAddress_, error));
    }
    end();
    return;
  }
  std::string text = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  ++inFlight_;
  // The token ends the message's share of the reader's budget and of the server's work
  // count when its last copy (in a completion, say) goes away.
  WorkTracker::Token token(nullptr, [self = shared_from_this(), work = hub_.work.acquire()](void*) {
    self->messageDone();
  });
  net::post(hub_.workers, [self = shared_from_this(), text = std::move(text), token]() {
    handleClientMessage(self, text, token);
  });
  doRead();
}

void WsSession::messageDone() {
  if (inFlight_.fetch_sub(1) == kMaxMessagesInFlight)
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->resumeRead(); });
}

void WsSession::send(std::string message) { enqueue({Outgoing::Kind::Text, std::move(message)}); }

void WsSession::enqueue(Outgoing item) {
  bool kick = false;
  bool overflow = false;
  {
    std::lock_guard lock(queueMu_);
    if (ended_) return;
    if (item.kind == Outgoing::Kind::Text && queuedBytes_ + item.text.size() > kMaxQueuedBytes) {
      overflow = true;
    } else {
      queuedBytes_ += item.text.size();
      queue_.push_back(std::move(item));
      if (!writing_) kick = writing_ = true;
    }
  }
  if (overflow) {
    if (overflowed_.exchange(true)) return;
    logRelay(fmt::format("output to {} past {} bytes; closing websocket",
                         clientAddress_, kMaxQueuedBytes));
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->end(); });
  } else if (kick) {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
  }
}

void WsSession::doWrite() {
  {
    std::lock_guard lock(queueMu_);
    if (queue_.empty() || ended_) {
      writing_ = false;
      return;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
  }
  startWriteClock();
  auto self = shared_from_this();
  switch (current_.kind) {
    case Outgoing::Kind::Text:
      ws_.text(true);
      ws_.async_write(net::buffer(current_.text),
                      WriteLoopStep{[self](beast::error_code ec, size_t) { self->onWritten(ec); }});
      break;
    case Outgoing::Kind::Ping:
      ws_.async_ping({}, [self](beast::error_code ec) {
        if (ec && !closedConnection(ec) && !self->ended_)
          logRelay(fmt::format("error writing ping: {}; closing websocket",
                                                      ec.message()));
        self->onWritten(ec);
      });
      break;
    case Outgoing::Kind::Close:
      ws_.async_close(websocket::close_code::going_away, [self](beast::error_code ec) {
        // The reader sees the end of the close handshake and ends the connection.
        self->writeInFlight_ = false;
        if (ec) self->end();
      });
      break;
  }
}

void WsSession::startWriteClock() {
  writeInFlight_ = true;
  writeDeadline_ = std::chrono::steady_clock::now() + hub_.options.writeTimeout;
  if (!writeClockArmed_) armWriteClock();
}

void WsSession::armWriteClock() {
  writeClockArmed_ = true;
  writeTimer_.expires_at(writeDeadline_);
  writeTimer_.async_wait(beast::bind_front_handler(&WsSession::onWriteClock, shared_from_this()));
}

void WsSession::onWriteClock(beast::error_code ec) {
  writeClockArmed_ = false;
  if (ec || ended_ || !writeInFlight_) return;
  // The write that armed the clock may have finished; the one in flight has its own
  // deadline.
  if (std::chrono::steady_clock::now() < writeDeadline_) return armWriteClock();
  end();
}

void WsSession::onWritten(beast::error_code ec) {
  writeInFlight_ = false;
  {
    std::lock_guard lock(queueMu_);
    queuedBytes_ -= std::min(queuedBytes_, current_.text.size());
  }
  current_.text.clear();
  if (ec) {
    end();
    return;
  }
  wakeDrainWaiters(false);
  doWrite();
}

void WsSession::stop() {
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->ended_ || self->closing_) return;
    self->closing_ = true;
    self->ctx_.cancel();
    self->pingTimer_.cancel();
    {
      std::lock_guard lock(self->queueMu_);
      self->queue_.push_back({Outgoing::Kind::Close, {}});
      if (!self->writing_) {
        self->writing_ = true;
        net::post(self->ws_.get_executor(), [self] { self->doWrite(); });
      }
    }
    self->graceTimer_.expires_after(kCloseGrace);
    self->graceTimer_.async_wait([self](beast::error_code ec) {
      if (!ec) self->end();
    });
  });
}

void WsSession::end() {
  if (ended_.exchange(true)) return;
  pingTimer_.cancel();
  readTimer_.cancel();
  writeTimer_.cancel();
  graceTimer_.cancel();
  ctx_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
  hub_.registry.removeAll(this);
  negentropy_.closeAll();
  std::deque<Outgoing> dropped;
  {
    std::lock_guard lock(queueMu_);
    dropped.swap(queue_);
    queuedBytes_ = 0;
  }
  wakeDrainWaiters(true);  // paused REQs see the ended context and finish
}

void WsSession::setAuthenticated(std::string pubkey) {
  std::lock_guard lock(authMu_);
  authenticated_ = std::move(pubkey);
}

WsSession::ReqSlot WsSession::reqSlot() {
  return ReqSlot(nullptr, [self = shared_from_this()](void*) { self->reqDone(); });
}

void WsSession::runReq(std::function<void(ReqSlot)> job) {
  {
    std::lock_guard lock(reqMu_);
    if (runningReqs_ >= kMaxConcurrentReqs) {
      pendingReqs_.push_back(std::move(job));
      return;
    }
    ++runningReqs_;
  }
  job(reqSlot());
}

void WsSession::reqDone() {
  std::function<void(ReqSlot)> next;
  {
    std::lock_guard lock(reqMu_);
    if (pendingReqs_.empty()) {
      --runningReqs_;
      return;
    }
    next = std::move(pendingReqs_.front());
    pendingReqs_.pop_front();
  }
  // The slot passes straight to the next REQ.
  net::post(hub_.workers, [self = shared_from_this(), next = std::move(next)] { next(self->reqSlot()); });
}

void WsSession::whenDrained(std::function<void()> resume) {
  {
    std::lock_guard lock(queueMu_);
    if (!ended_ && queuedBytes_ > kReqPauseBytes) {
      drainWaiters_.push_back(std::move(resume));
      return;
    }
  }
  net::post(hub_.workers, std::move(resume));
}

void WsSession::wakeDrainWaiters(bool all) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(queueMu_);
    if (!all && queuedBytes_ > kReqPauseBytes) return;
    waiters.swap(drainWaiters_);
  }
  for (auto& w : waiters) net::post(hub_.workers, std::move(w));
}

}  // namespace tiervale::relay
