#include "relay/websocket/ws_session.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>
#include <sys/uio.h>
#include <utility>

#include "relay/websocket/client_messages.h"
#include "relay/diagnostics.h"
#include "relay/limits/address_key.h"
#include "relay/limits/limits.h"
#include "relay/websocket/wire.h"
#include "util/hex.h"

namespace tiervale::relay {
namespace beast = boost::beast;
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
  return code == kWsCloseNoStatus || code == kWsCloseNormal || code == kWsCloseGoingAway ||
         code == 4537;
}

// Text messages gathered into one write: large enough that a stream of stored events costs
// few system calls, small enough that each write still has to make progress within the
// write deadline.
constexpr size_t kMaxWriteBytes = 256u << 10;

// What one read takes from a socket: the I/O thread's buffer, so that no connection holds
// one of its own.
constexpr size_t kReadBytes = 64u << 10;
// Pongs waiting to be written, beyond which only the latest ping is answered.
constexpr size_t kMaxPongBytes = 1024;

// Reads of a full buffer in a row before the connection waits its turn again.
constexpr int kReadsInARow = 4;

char* readBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadBytes]);
  return buffer.get();
}

std::string handshakeAnswer(std::string_view clientKey) {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      wsAcceptKey(clientKey));
}

// Writes every byte in one step where the socket takes it: the default condition would
// cut the bytes into 64 KiB system calls.
struct Everything {
  size_t size;
  size_t operator()(const beast::error_code& ec, size_t done) const { return ec ? 0 : size - done; }
};

}  // namespace

// Complete before the constructor and destructor, which make and destroy held_.
struct WsSession::HeldMessage {
  std::string text;
  WorkTracker::Token token;
  EarlyRate rate;
  bool auth;
};

WsSession::WsSession(Hub& hub, ConnectionStream&& stream, std::string_view clientKey,
                     std::string clientAddress, ConnectionLimits::Lease lease)
    : hub_(hub),
      work_(hub.work.acquire()),
      socket_(stream.release_socket()),
      clientAddress_(std::move(clientAddress)),
      turnKey_(addressKey(clientAddress_)),
      lease_(std::move(lease)),
      rates_(hub.options.rates),
      challenge_(newChallenge()),
      ctx_(util::Context::withCancel(util::Context::background())),
      reader_(hub.options.maxMessageBytes),
      frames_(handshakeAnswer(clientKey)) {}

WsSession::~WsSession() {
  delete negentropy_.load();
  hub_.sweep.remove(this);
  hub_.sessions.remove(listId_);
}

void WsSession::start() {
  listId_ = hub_.sessions.add(weak_from_this());
  hub_.sweep.add(shared_from_this());
  {
    std::lock_guard lock(queueMu_);
    writing_ = true;  // what is sent before the answer is written waits for it
  }
  beast::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return onAccept(ec, 0);
  startWriteClock();
  net::async_write(socket_, net::buffer(frames_), Everything{frames_.size()},
                   beast::bind_front_handler(&WsSession::onAccept, shared_from_this()));
}

void WsSession::onAccept(beast::error_code ec, size_t) {
  writeInFlight_ = false;
  if (ec) {
    logRelay(fmt::format("failed to upgrade websocket: {}", ec.message()));
    return end();
  }
  accepted_ = true;
  hub_.metrics.connectionsAccepted.Increment();
  hub_.metrics.connectionsOpen.Increment();
  auto now = std::chrono::steady_clock::now();
  if (!closing_) readDeadline_ = now + hub_.options.readTimeout;  // else the close grace holds
  nextPing_ = now + hub_.options.pingInterval;
  schedule();
  if (hub_.config.authOnConnect) send(authMessage(challenge_));
  doWrite();
  doRead();
}

void WsSession::schedule() {
  auto due = closing_ ? readDeadline_ : std::min(readDeadline_, nextPing_);
  if (writeInFlight_) due = std::min(due, writeDeadline_);
  setDue(due);
}

void WsSession::sweptDue() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->onAliveTimer(); });
}

void WsSession::onAliveTimer() {
  if (ended_) return;
  auto now = std::chrono::steady_clock::now();
  if (now >= readDeadline_) return end();
  if (writeInFlight_ && now >= writeDeadline_) {
    hub_.metrics.dropped(DropReason::WriteDeadline).Increment();
    return end();
  }
  if (!closing_ && now >= nextPing_) {
    pingDue_ = true;
    kickWrite();
    nextPing_ = now + hub_.options.pingInterval;
  }
  schedule();
}

void WsSession::doRead() {
  if (ended_) return;
  // A wait for readability holds no buffer; the bytes are read once they are there.
  socket_.async_wait(net::socket_base::wait_read,
                     beast::bind_front_handler(&WsSession::onReadable, shared_from_this()));
}

void WsSession::onReadable(beast::error_code ec) {
  if (ended_) return;
  if (ec) return end();
  // The reads of one address take turns (relay/limits/read_turns.h).
  auto later = [self = shared_from_this()] {
    net::post(self->socket_.get_executor(), [self] { self->readTurn(); });
  };
  if (hub_.readTurns.enter(turnKey_, std::move(later))) readTurn();
}

void WsSession::readTurn() {
  struct Leave {
    WsSession& s;
    ~Leave() { s.hub_.readTurns.leave(s.turnKey_); }
  } leave{*this};
  if (ended_) return;
  beast::error_code ec;
  char* buffer = readBuffer();
  for (int i = 0; i < kReadsInARow; ++i) {
    size_t n = socket_.read_some(net::buffer(buffer, kReadBytes), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) break;
    if (ec) return end();  // the client went away (or shut its side after a close)
    if (!consume(std::string_view(buffer, n))) return;
    if (n < kReadBytes) break;
  }
  doRead();
}

bool WsSession::consume(std::string_view in) {
  while (!in.empty()) {
    if (dropInput_) return true;
    switch (reader_.next(in)) {
      case WsFrameReader::Got::NeedMore:
        return true;
      case WsFrameReader::Got::Message:
        // Once stopping, messages still arriving before the client's close are dropped.
        if (closing_) {
          reader_.takeMessage();
          break;
        }
        dispatch(reader_.takeMessage());
        if (overWorkBound()) {
          // Checked again once the flag is up, so that a message ending meanwhile either
          // sees the flag or leaves the bound passed no longer.
          pausedForWork_ = true;
          if (overWorkBound() || !pausedForWork_.exchange(false)) {
            readPaused_ = true;
            unread_.assign(in);
            return false;
          }
        }
        break;
      case WsFrameReader::Got::Ping:
        // Every ping is answered; a client pinging faster than it reads gets an answer to
        // its latest ping only, so the pongs waiting stay small.
        if (pongs_.size() > kMaxPongBytes) pongs_.clear();
        wsAppendFrame(pongs_, WsOpcode::Pong, reader_.control());
        kickWrite();
        break;
      case WsFrameReader::Got::Pong:
        if (!closing_) readDeadline_ = std::chrono::steady_clock::now() + hub_.options.readTimeout;
        break;
      case WsFrameReader::Got::Close:
        onClose();
        if (ended_) return false;
        break;
      case WsFrameReader::Got::Error:
        fail(reader_.errorCode());
        break;
    }
  }
  return true;
}

bool WsSession::overWorkBound() const {
  return inFlight_.load() >= kMaxMessagesInFlight || inFlightBytes_.load() >= kMaxBytesInFlight;
}

void WsSession::dispatch(std::string text) {
  const size_t bytes = text.size();
  ++inFlight_;
  inFlightBytes_ += bytes;
  // The token ends the message's share of the reader's budget and of the server's work
  // count when its last copy (in a completion, say) goes away.
  WorkTracker::Token token(nullptr, [self = shared_from_this(), bytes, work = hub_.work.acquire()](void*) {
    self->messageDone(bytes);
  });
  nostr::ClientMessagePeek peek = nostr::peekClientMessage(text);
  EarlyRate rate = takeRateEarly(shared_from_this(), peek);
  if (rate == EarlyRate::Refused) return;
  HeldMessage message{std::move(text), std::move(token), rate,
                      peek.type == nostr::ClientMessage::Type::Auth};
  if (authPending_) return held_.push_back(std::move(message));
  hand(std::move(message));
}

void WsSession::hand(HeldMessage message) {
  const bool auth = message.auth;
  authPending_ = auth;
  post([self = shared_from_this(), message = std::move(message)] {
    handleClientMessage(self, message.text, message.token, message.rate);
    if (message.auth) net::post(self->socket_.get_executor(), [self] { self->authDecided(); });
  });
}

void WsSession::authDecided() {
  authPending_ = false;
  size_t handed = 0;
  while (handed < held_.size() && !authPending_) hand(std::move(held_[handed++]));
  held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(handed));
  if (held_.empty()) std::vector<HeldMessage>().swap(held_);
}

void WsSession::post(std::function<void()> fn) { hub_.tasks.post(turnKey_, std::move(fn)); }

void WsSession::onClose() {
  closeReceived_ = true;
  dropInput_ = true;
  uint16_t code = reader_.closeCode();
  if (!expectedCloseCode(code)) {
    std::string error = fmt::format("websocket: close {}", code);
    if (!reader_.closeReason().empty()) error += fmt::format(": {}", reader_.closeReason());
    logRelay(fmt::format("unexpected close error from {}: {}", clientAddress_, error));
  }
  // Our own close already went out: this is its answer.
  if (closeSent_) return end();
  queueClose(code, true);
}

void WsSession::fail(uint16_t code) {
  dropInput_ = true;
  closing_ = true;
  ctx_.cancel();
  queueClose(code, true);
  readDeadline_ = std::min(readDeadline_, std::chrono::steady_clock::now() + kLingerTime);
  schedule();
}

void WsSession::queueClose(uint16_t code, bool dropQueue) {
  if (closeCode_ != 0 || closeSent_) return;
  closeCode_ = code;
  closeAfterQueue_ = !dropQueue;
  if (dropQueue) {
    std::lock_guard lock(queueMu_);
    queue_.clear();
    queueHead_ = 0;
    queuedBytes_ = partial_.size();  // a frame begun is finished: the client reads whole frames
  }
  if (dropQueue) wakeDrainWaiters(true);
  kickWrite();
}

void WsSession::resumeRead() {
  if (!readPaused_ || ended_) return;
  readPaused_ = false;
  std::string unread = std::move(unread_);
  unread_ = std::string();
  if (consume(unread)) doRead();
}

void WsSession::messageDone(size_t bytes) {
  --inFlight_;
  inFlightBytes_ -= bytes;
  if (!overWorkBound() && pausedForWork_.exchange(false))
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->resumeRead(); });
}

void WsSession::send(std::string message, std::shared_ptr<LiveDelivery> live) {
  bool kick = false;
  bool overflow = false;
  Now now;
  {
    std::lock_guard lock(queueMu_);
    if (ended_) return;
    now = writeNow(message, {}, live, kick);
    if (now == Now::Not) overflow = !append({std::move(message), live}, kick);
  }
  if (now == Now::Whole && live) live->written(LiveDelivery::Clock::now());
  afterEnqueue(overflow, kick);
}

bool WsSession::sendLive(const EventFrame& frame, std::string_view subId,
                         const std::shared_ptr<LiveDelivery>& live) {
  // The head is the only part that differs between copies; it is built where a thread
  // keeps its capacity, so that a copy written at once allocates nothing.
  thread_local std::string head;
  EventFrame::head(head, subId);
  bool kick = false;
  bool overflow = false;
  Now now;
  {
    std::lock_guard lock(queueMu_);
    if (ended_) return false;
    now = writeNow(head, frame.tail(), live, kick);
    if (now == Now::Not) overflow = !append({frame.forSubscription(subId), live}, kick);
  }
  afterEnqueue(overflow, kick);
  return now == Now::Whole;
}

WsSession::Now WsSession::writeNow(std::string_view text, std::string_view more,
                                   const std::shared_ptr<LiveDelivery>& live, bool& kick) {
  if (writing_ || closeFramed_ || queueHead_ < queue_.size()) return Now::Not;
  thread_local std::string header;
  header.clear();
  wsAppendFrameHeader(header, WsOpcode::Text, text.size() + more.size());
  std::string_view parts[] = {header, text, more};
  iovec iov[3];
  for (int i = 0; i < 3; i++) iov[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 3;
  // The socket stays open while queueMu_ is held: end() marks the session ended under it
  // before closing.
  const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  // Nothing went (a full socket buffer, or an error the strand's write meets again).
  if (n <= 0) return Now::Not;
  size_t skip = static_cast<size_t>(n);
  for (std::string_view part : parts) {
    const size_t used = std::min(skip, part.size());
    skip -= used;
    partial_.append(part.substr(used));
  }
  if (partial_.empty()) return Now::Whole;
  partialLive_ = live;
  queuedBytes_ += partial_.size();
  kick = writing_ = true;
  return Now::Part;
}

void WsSession::send(std::vector<std::string> messages) {
  bool kick = false;
  bool overflow = false;
  {
    std::lock_guard lock(queueMu_);
    if (ended_) return;
    // Queued, never written at once: a stored answer comes in many such groups, and the
    // strand gathers the ones waiting into one write, which costs the reader fewer reads.
    for (std::string& m : messages) {
      if (!append({std::move(m), nullptr}, kick)) {
        overflow = true;
        break;
      }
    }
  }
  afterEnqueue(overflow, kick);
}

bool WsSession::append(Outgoing&& message, bool& kick) {
  if (queuedBytes_ + message.text.size() > kMaxQueuedBytes) return false;
  queuedBytes_ += message.text.size();
  queue_.push_back(std::move(message));
  if (!writing_) kick = writing_ = true;
  return true;
}

void WsSession::afterEnqueue(bool overflow, bool kick) {
  if (overflow) {
    if (overflowed_.exchange(true)) return;
    hub_.metrics.dropped(DropReason::OutputBound).Increment();
    logRelay(fmt::format("output to {} past {} bytes; closing websocket", clientAddress_,
                         kMaxQueuedBytes));
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->end(); });
  } else if (kick) {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
  }
}

void WsSession::kickWrite() {
  {
    std::lock_guard lock(queueMu_);
    if (writing_) return;
    writing_ = true;
  }
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
}

void WsSession::doWrite() {
  {
    std::lock_guard lock(queueMu_);
    frames_.clear();
    framesBytes_ = 0;
    if (!ended_ && !closeSent_) {
      // A frame begun on a sender's thread is finished before anything else.
      frames_ += partial_;
      framesBytes_ += partial_.size();
      std::string().swap(partial_);
      if (partialLive_) framesLive_.push_back(std::move(partialLive_));
      frames_ += pongs_;
      pongs_.clear();
      if (pingDue_) wsAppendFrame(frames_, WsOpcode::Ping, {});
      pingDue_ = false;
      // Every text message waiting, up to the write's size, each as its frame.
      while (queueHead_ < queue_.size() &&
             (framesBytes_ == 0 || frames_.size() + queue_[queueHead_].text.size() <= kMaxWriteBytes)) {
        Outgoing& message = queue_[queueHead_++];
        wsAppendFrameHeader(frames_, WsOpcode::Text, message.text.size());
        frames_ += message.text;
        framesBytes_ += message.text.size();
        std::string().swap(message.text);
        if (message.live) framesLive_.push_back(std::move(message.live));
      }
      if (queueHead_ == queue_.size()) {
        queue_.clear();
        queueHead_ = 0;
      } else if (queueHead_ >= 64 && queueHead_ * 2 >= queue_.size()) {
        // Under a steady stream the head may never catch up: drop what was written.
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(queueHead_));
        queueHead_ = 0;
      }
      if (closeCode_ != 0 && (queue_.empty() || !closeAfterQueue_)) {
        wsAppendFrame(frames_, WsOpcode::Close, wsClosePayload(closeCode_));
        closeWriting_ = true;
        closeFramed_ = true;
      }
    }
    if (frames_.empty()) {
      writing_ = false;
      // An idle connection keeps no buffers.
      std::vector<Outgoing>().swap(queue_);
      std::vector<std::shared_ptr<LiveDelivery>>().swap(framesLive_);
      queueHead_ = 0;
      std::string().swap(frames_);
      std::string().swap(pongs_);
      return;
    }
  }
  startWriteClock();
  net::async_write(socket_, net::buffer(frames_), Everything{frames_.size()},
                   beast::bind_front_handler(&WsSession::onWritten, shared_from_this()));
}

void WsSession::startWriteClock() {
  writeInFlight_ = true;
  writeDeadline_ = std::chrono::steady_clock::now() + hub_.options.writeTimeout;
  schedule();
}

void WsSession::onWritten(beast::error_code ec, size_t) {
  writeInFlight_ = false;
  schedule();  // the write's deadline no longer counts
  {
    std::lock_guard lock(queueMu_);
    queuedBytes_ -= std::min(queuedBytes_, framesBytes_);
  }
  framesBytes_ = 0;
  if (!ec && !framesLive_.empty()) {
    auto now = LiveDelivery::Clock::now();
    for (const auto& live : framesLive_) live->written(now);
  }
  framesLive_.clear();
  if (ec) return end();
  if (closeWriting_) {
    closeWriting_ = false;
    closeSent_ = true;
    // The close handshake is complete, or (after a protocol error) the rest of what the
    // client sends is read and dropped until it closes its side or the linger time ends.
    if (closeReceived_) return end();
    if (dropInput_) socket_.shutdown(net::socket_base::shutdown_send, ec);
  }
  wakeDrainWaiters(false);
  doWrite();
}

void WsSession::stop() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->ended_ || self->closing_) return;
    self->closing_ = true;
    self->ctx_.cancel();
    self->queueClose(kWsCloseGoingAway, false);
    // No more pings; the connection ends at the close grace at the latest.
    self->readDeadline_ = std::min(self->readDeadline_, std::chrono::steady_clock::now() + kCloseGrace);
    self->schedule();
  });
}

void WsSession::end() {
  {
    // Under the queue's lock, so that no sender's thread is writing to the socket as it
    // closes (writeNow).
    std::lock_guard lock(queueMu_);
    if (ended_.exchange(true)) return;
  }
  if (accepted_) hub_.metrics.connectionsOpen.Decrement();
  setDue(std::chrono::steady_clock::time_point::max());
  ctx_.cancel();
  beast::error_code ignored;
  socket_.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  hub_.registry.removeAll(this);
  if (NegentropySessions* sessions = negentropy_.load()) sessions->closeAll();
  std::vector<Outgoing> dropped;
  {
    std::lock_guard lock(queueMu_);
    dropped.swap(queue_);
    queueHead_ = 0;
    queuedBytes_ = 0;
    std::string().swap(partial_);
    partialLive_.reset();
  }
  std::string().swap(unread_);
  std::vector<HeldMessage>().swap(held_);
  wakeDrainWaiters(true);  // paused REQs see the ended context and finish
}

NegentropySessions& WsSession::negentropy() {
  NegentropySessions* sessions = negentropy_.load(std::memory_order_acquire);
  if (sessions) return *sessions;
  auto made = std::make_unique<NegentropySessions>(socket_.get_executor());
  if (!negentropy_.compare_exchange_strong(sessions, made.get(), std::memory_order_acq_rel)) return *sessions;
  return *made.release();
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
  post([self = shared_from_this(), next = std::move(next)] { next(self->reqSlot()); });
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
  for (auto& w : waiters) post(std::move(w));
}

}  // namespace tiervale::relay
