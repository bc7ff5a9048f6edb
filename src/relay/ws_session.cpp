#include "relay/ws_session.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <boost/asio/post.hpp>
#include <utility>

#include "relay/client_messages.h"
#include "relay/limits.h"
#include "relay/wire.h"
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

// What a read asks for while no message has begun.
constexpr size_t kFirstReadBytes = 64;

// Text messages gathered into one write: large enough that a stream of stored events costs
// few system calls, small enough that each write still has to make progress within the
// write deadline.
constexpr size_t kMaxWriteBytes = 256u << 10;

// Appends the header of an unmasked, final text frame of the given payload length.
void appendTextFrameHeader(std::string& out, size_t length) {
  out += static_cast<char>(0x81);
  if (length < 126) {
    out += static_cast<char>(length);
    return;
  }
  int bytes = length <= 0xFFFF ? 2 : 8;
  out += static_cast<char>(bytes == 2 ? 126 : 127);
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
}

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
      ws_(stream.release_socket()),
      request_(std::move(request)),
      clientAddress_(std::move(clientAddress)),
      lease_(std::move(lease)),
      rates_(hub.options.rates),
      challenge_(newChallenge()),
      ctx_(util::Context::withCancel(util::Context::background())),
      aliveTimer_(ws_.get_executor()),
      writeTimer_(ws_.get_executor()),
      negentropy_(ws_.get_executor()) {}

WsSession::~WsSession() { hub_.sessions.remove(listId_); }

void WsSession::start() {
  listId_ = hub_.sessions.add(weak_from_this());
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
  accepted_ = true;
  hub_.metrics.connectionsAccepted.Increment();
  hub_.metrics.connectionsOpen.Increment();
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong && !closing_)
      readDeadline_ = std::chrono::steady_clock::now() + hub_.options.readTimeout;
  });
  auto now = std::chrono::steady_clock::now();
  if (!closing_) readDeadline_ = now + hub_.options.readTimeout;  // else the close grace holds
  nextPing_ = now + hub_.options.pingInterval;
  armAliveTimer();
  if (hub_.config.authOnConnect) send(authMessage(challenge_));
  doRead();
}

void WsSession::armAliveTimer() {
  aliveTimer_.expires_at(closing_ ? readDeadline_ : std::min(readDeadline_, nextPing_));
  aliveTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->onAliveTimer();
  });
}

void WsSession::onAliveTimer() {
  if (ended_) return;
  auto now = std::chrono::steady_clock::now();
  if (now >= readDeadline_) return end();
  if (!closing_ && now >= nextPing_) {
    enqueue({Outgoing::Kind::Ping, {}});
    nextPing_ = now + hub_.options.pingInterval;
  }
  armAliveTimer();
}

void WsSession::doRead() {
  if (ended_) return;
  if (inFlight_.load() >= kMaxMessagesInFlight) {
    readPaused_ = true;
    return;
  }
  // Until a message begins the read asks for a few bytes only, so an idle connection holds
  // almost no read buffer; the rest of the message is read as it comes.
  size_t limit = buffer_.size() == 0 ? kFirstReadBytes : hub_.options.maxMessageBytes;
  ws_.async_read_some(buffer_, limit,
                      beast::bind_front_handler(&WsSession::onRead, shared_from_this()));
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
  if (!ws_.is_message_done()) return doRead();
  std::string text = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  buffer_.shrink_to_fit();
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

void WsSession::send(std::vector<std::string> messages) {
  bool kick = false;
  bool overflow = false;
  {
    std::lock_guard lock(queueMu_);
    if (ended_) return;
    for (std::string& m : messages) {
      if (!append({Outgoing::Kind::Text, std::move(m)}, kick)) {
        overflow = true;
        break;
      }
    }
  }
  afterEnqueue(overflow, kick);
}

void WsSession::enqueue(Outgoing item) {
  bool kick = false;
  bool overflow = false;
  {
    std::lock_guard lock(queueMu_);
    if (ended_) return;
    overflow = !append(std::move(item), kick);
  }
  afterEnqueue(overflow, kick);
}

bool WsSession::append(Outgoing&& item, bool& kick) {
  if (item.kind == Outgoing::Kind::Text && queuedBytes_ + item.text.size() > kMaxQueuedBytes)
    return false;
  queuedBytes_ += item.text.size();
  queue_.push_back(std::move(item));
  if (!writing_) kick = writing_ = true;
  return true;
}

void WsSession::afterEnqueue(bool overflow, bool kick) {
  if (overflow) {
    if (overflowed_.exchange(true)) return;
    hub_.metrics.dropped(DropReason::OutputBound).Increment();
    logRelay(fmt::format("output to {} past {} bytes; closing websocket", clientAddress_,
                         kMaxQueuedBytes));
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->end(); });
  } else if (kick) {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
  }
}

void WsSession::doWrite() {
  bool texts = false;
  {
    std::lock_guard lock(queueMu_);
    if (queueHead_ == queue_.size() || ended_) {
      writing_ = false;
      // An idle connection keeps no buffers.
      std::vector<Outgoing>().swap(queue_);
      queueHead_ = 0;
      std::string().swap(frames_);
      return;
    }
    texts = queue_[queueHead_].kind == Outgoing::Kind::Text;
    if (texts) {
      // Every text message waiting, up to the write's size, each as its frame.
      frames_.clear();
      framesBytes_ = 0;
      while (queueHead_ < queue_.size() && queue_[queueHead_].kind == Outgoing::Kind::Text &&
             (framesBytes_ == 0 || frames_.size() + queue_[queueHead_].text.size() <= kMaxWriteBytes)) {
        std::string& text = queue_[queueHead_++].text;
        appendTextFrameHeader(frames_, text.size());
        frames_ += text;
        framesBytes_ += text.size();
        std::string().swap(text);
      }
    } else {
      current_ = std::move(queue_[queueHead_++]);
    }
    if (queueHead_ == queue_.size()) {
      queue_.clear();
      queueHead_ = 0;
    } else if (queueHead_ >= 64 && queueHead_ * 2 >= queue_.size()) {
      // Under a steady stream the head may never catch up: drop what was written.
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(queueHead_));
      queueHead_ = 0;
    }
  }
  startWriteClock();
  if (texts) return writeTexts();
  auto self = shared_from_this();
  switch (current_.kind) {
    case Outgoing::Kind::Text:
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

void WsSession::writeTexts() {
  ws_.next_layer().writeFrames(net::buffer(frames_),
                               [self = shared_from_this()](beast::error_code ec) {
                                 self->frames_.clear();
                                 self->onWritten(ec);
                               });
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
  hub_.metrics.dropped(DropReason::WriteDeadline).Increment();
  end();
}

void WsSession::onWritten(beast::error_code ec) {
  writeInFlight_ = false;
  {
    std::lock_guard lock(queueMu_);
    queuedBytes_ -= std::min(queuedBytes_, framesBytes_);
  }
  framesBytes_ = 0;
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
    {
      std::lock_guard lock(self->queueMu_);
      self->queue_.push_back({Outgoing::Kind::Close, {}});
      if (!self->writing_) {
        self->writing_ = true;
        net::post(self->ws_.get_executor(), [self] { self->doWrite(); });
      }
    }
    // No more pings; the connection ends at the close grace at the latest.
    self->readDeadline_ = std::min(self->readDeadline_, std::chrono::steady_clock::now() + kCloseGrace);
    self->armAliveTimer();
  });
}

void WsSession::end() {
  if (ended_.exchange(true)) return;
  if (accepted_) hub_.metrics.connectionsOpen.Decrement();
  aliveTimer_.cancel();
  writeTimer_.cancel();
  ctx_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close(ignored);
  hub_.registry.removeAll(this);
  negentropy_.closeAll();
  std::vector<Outgoing> dropped;
  {
    std::lock_guard lock(queueMu_);
    dropped.swap(queue_);
    queueHead_ = 0;
    queuedBytes_ = 0;
  }
  wakeDrainWaiters(true);  // paused REQs see the ended context and finish
}

void WsSession::setAuthenticated(std::string pubkey) {
  std::lock_guard lock(authMu_);
  authenticated_ = std::move(pubkey);
}

std::string WsSession::authenticated() const {
  std::lock_guard lock(authMu_);
  return authenticated_;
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
    pendingReqs_.erase(pendingReqs_.begin());
  }
  // The slot passes straight to the next REQ.
  net::post(hub_.workers, [self = shared_from_this(), next = std::move(next)] { next(self->reqSlot()); });
}

bool WsSession::pauseWhileBacklogged(std::function<void()> resume) {
  std::lock_guard lock(queueMu_);
  if (ended_ || queuedBytes_ <= kReqPauseBytes) return false;
  drainWaiters_.push_back(std::move(resume));
  return true;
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
