#include "relay/websocket/ws_session.h"

#include <array>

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

// Held inline in the session: every connection gets one as it opens. The bytes are drawn
// from the random source a block at a time, as each call costs a system call of its own;
// a challenge is no secret (it is sent in the clear), only unguessable.
std::array<char, 16> newChallenge() {
  constexpr size_t kBytes = 8;
  thread_local unsigned char pool[64 * kBytes];
  thread_local size_t used = sizeof pool;
  if (used == sizeof pool) {
    if (RAND_bytes(pool, sizeof pool) != 1) {
      // Without the random source no challenge can be trusted; fail loudly rather than
      // hand out a guessable one.
      logRelay("random source failed; aborting");
      std::abort();
    }
    used = 0;
  }
  std::array<char, 16> out;
  util::hexEncodeTo(pool + used, kBytes, out.data());
  used += kBytes;
  return out;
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

// The most messages one system call writes at once (three pieces each, within IOV_MAX):
// a stored answer's group of small events and its EOSE.
constexpr size_t kMaxMessagesAtOnce = 256;

// Reads of a full buffer in a row before the connection waits its turn again.
constexpr int kReadsInARow = 4;

// An IPv4 client's key is its address: only the others keep one of their own.
std::unique_ptr<const std::string> ownTurnKey(const std::string& address) {
  std::string key = addressKey(address);
  return key == address ? nullptr : std::make_unique<const std::string>(std::move(key));
}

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

// Memory of exactly the size asked for. An idle connection's one pending operation, the
// wait for readability, would otherwise take the block the thread last freed, whatever
// its size (the I/O context recycles handler memory), and keep it for as long as the
// connection is idle.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept { return true; }
};

}  // namespace

// The wait for readability's handler: one pointer, and memory of its own size.
struct WsSession::OnReadable {
  std::shared_ptr<WsSession> self;
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }
  void operator()(beast::error_code ec) const { self->onReadable(ec); }
};

// Complete before the constructor and destructor, which destroy the busy parts.
struct WsSession::HeldMessage {
  std::string text;
  WorkTracker::Token token;
  EarlyRate rate;
  nostr::ClientMessage::Type type;  // as peeked
  uint64_t order;
};

// A message waiting to be written.
struct WsSession::Outgoing {
  std::string text;
  std::shared_ptr<LiveDelivery> live;  // a live event's copy: told when it is written
};

struct WsSession::Outbox {
  std::string frames;      // the frames being written (the strand's while writing_)
  size_t framesBytes = 0;  // their messages' bytes, as counted in queuedBytes_
  std::vector<std::shared_ptr<LiveDelivery>> framesLive;  // the live copies among them
  std::string pongs;       // the pong frames due
  // The rest of a frame a sender's thread wrote in part, first in the next write, and
  // the live copy it carries.
  std::string partial;
  std::shared_ptr<LiveDelivery> partialLive;
  std::vector<Outgoing> queue;
  size_t queueHead = 0;  // queue[queueHead] is next
  std::vector<std::function<void()>> drainWaiters;
};

struct WsSession::Backlog {
  std::string unread;              // while the reader is paused
  std::vector<HeldMessage> held;   // behind an AUTH being decided
};

struct WsSession::Active {
  Active(const RateLimits& limits, bool cancelled)
      : rates(limits), ctx(util::Context::withCancel(util::Context::background())) {
    if (cancelled) ctx.cancel();
  }
  ConnectionRates rates;
  const util::Context ctx;
  size_t runningReqs = 0;                                 // guarded by mu_
  std::vector<std::function<void(ReqSlot)>> pendingReqs;  // guarded by mu_, oldest first
  std::string authenticated;                              // guarded by mu_
  // The CLOSEs read while messages were under way, by id with the latest's order; kept
  // until no message is under way (so no REQ read before them is still to be added).
  using Closes = std::vector<std::pair<std::string, uint64_t>>;
  Closes closes;  // guarded by mu_
};

WsSession::WsSession(Hub& hub, ConnectionStream&& stream, std::string_view clientKey,
                     std::string clientAddress, ConnectionLimits::Lease lease)
    : hub_(hub),
      work_(hub.work),
      socket_(stream.release_socket()),
      clientAddress_(std::move(clientAddress)),
      turnKey_(ownTurnKey(clientAddress_)),
      lease_(std::move(lease)),
      challenge_(newChallenge()),
      reader_(hub.options.maxMessageBytes),
      outbox_(std::make_unique<Outbox>()) {
  outbox_->frames = handshakeAnswer(clientKey);
  // The challenge goes in the same write as the answer: one system call, one wake-up of
  // the client.
  if (hub.config.authOnConnect) wsAppendFrame(outbox_->frames, WsOpcode::Text, authMessage(challenge()));
}

WsSession::~WsSession() {
  delete negentropy_.load();
  delete active_.load();
  hub_.sweep.remove(this);
  hub_.sessions.remove(listId_);
}

WsSession::Outbox& WsSession::outbox() {
  if (!outbox_) outbox_ = std::make_unique<Outbox>();
  return *outbox_;
}

WsSession::Backlog& WsSession::backlog() {
  if (!backlog_) backlog_ = std::make_unique<Backlog>();
  return *backlog_;
}

WsSession::Active& WsSession::active() const {
  if (Active* a = active_.load(std::memory_order_acquire)) return *a;
  std::lock_guard lock(mu_);
  if (Active* a = active_.load(std::memory_order_relaxed)) return *a;
  // Under mu_, which cancelContext() takes: a part made after it starts cancelled.
  auto* a = new Active(hub_.options.rates, contextCancelled_);
  active_.store(a, std::memory_order_release);
  return *a;
}

const util::Context& WsSession::context() const { return active().ctx; }

ConnectionRates& WsSession::rates() { return active().rates; }

void WsSession::start() {
  listId_ = hub_.sessions.add(weak_from_this());
  hub_.sweep.add(*this);
  std::string* answer;
  {
    std::lock_guard lock(mu_);
    writing_ = true;  // what is sent before the answer is written waits for it
    answer = &outbox_->frames;
  }
  beast::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return onAccept(ec, 0);
  startWriteClock();
  net::async_write(socket_, net::buffer(*answer), Everything{answer->size()},
                   [self = shared_from_this()](beast::error_code ec, size_t n) { self->onAccept(ec, n); });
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
  doWrite();
  doRead();
}

void WsSession::schedule() {
  auto due = closing_ ? readDeadline_ : std::min(readDeadline_, nextPing_);
  if (writeInFlight_) due = std::min(due, writeDeadline_);
  setDue(due);
}

void WsSession::sweptDue() {
  // The sweep may call while the destructor waits for it: then there is no one to post for.
  if (auto self = weak_from_this().lock())
    net::post(socket_.get_executor(), [self = std::move(self)] { self->onAliveTimer(); });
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
  socket_.async_wait(net::socket_base::wait_read, OnReadable{shared_from_this()});
}

void WsSession::onReadable(beast::error_code ec) {
  if (ended_) return;
  if (ec) return end();
  // The reads of one address take turns (relay/limits/read_turns.h).
  auto later = [self = shared_from_this()] {
    net::post(self->socket_.get_executor(), [self] { self->readTurn(); });
  };
  if (hub_.readTurns.enter(turnKey(), std::move(later))) readTurn();
}

void WsSession::readTurn() {
  struct Leave {
    WsSession& s;
    ~Leave() { s.hub_.readTurns.leave(s.turnKey()); }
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
            backlog().unread.assign(in);
            return false;
          }
        }
        break;
      case WsFrameReader::Got::Ping:
        // Every ping is answered; a client pinging faster than it reads gets an answer to
        // its latest ping only, so the pongs waiting stay small.
        {
          std::lock_guard lock(mu_);
          std::string& pongs = outbox().pongs;
          if (pongs.size() > kMaxPongBytes) pongs.clear();
          wsAppendFrame(pongs, WsOpcode::Pong, reader_.control());
        }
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
  const uint64_t order = ++dispatched_;
  nostr::ClientMessagePeek peek = nostr::peekClientMessage(text);
  if (peek.type == nostr::ClientMessage::Type::Close && peek.subscriptionId) noteClose(*peek.subscriptionId, order);
  EarlyRate rate = takeRateEarly(shared_from_this(), peek);
  if (rate == EarlyRate::Refused) return;
  HeldMessage message{std::move(text), std::move(token), rate, peek.type, order};
  if (authPending_) return backlog().held.push_back(std::move(message));
  hand(std::move(message));
}

void WsSession::hand(HeldMessage message) {
  using Type = nostr::ClientMessage::Type;
  // A CLOSE only takes a subscription out: done here, as it costs less than a worker's
  // wake-up (its order against the REQs still under way is kept by closedAfter).
  if (message.type == Type::Close)
    return handleClientMessage(shared_from_this(), message.text, message.token, message.rate, message.order);
  const bool auth = message.type == Type::Auth;
  authPending_ = auth;
  post([self = shared_from_this(), message = std::move(message), auth] {
    handleClientMessage(self, message.text, message.token, message.rate, message.order);
    if (auth) net::post(self->socket_.get_executor(), [self] { self->authDecided(); });
  });
}

void WsSession::authDecided() {
  authPending_ = false;
  if (!backlog_) return;
  std::vector<HeldMessage>& held = backlog_->held;
  size_t handed = 0;
  while (handed < held.size() && !authPending_) hand(std::move(held[handed++]));
  held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(handed));
  if (held.empty() && backlog_->unread.empty()) backlog_.reset();
}

void WsSession::post(std::function<void()> fn) { hub_.tasks.post(turnKey(), std::move(fn)); }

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
  cancelContext();
  queueClose(code, true);
  readDeadline_ = std::min(readDeadline_, std::chrono::steady_clock::now() + kLingerTime);
  schedule();
}

void WsSession::queueClose(uint16_t code, bool dropQueue) {
  if (closeCode_ != 0 || closeSent_) return;
  closeCode_ = code;
  closeAfterQueue_ = !dropQueue;
  if (dropQueue) {
    std::lock_guard lock(mu_);
    if (outbox_) {
      outbox_->queue.clear();
      outbox_->queueHead = 0;
      // A frame begun is finished (the client reads whole frames), and so is the write
      // under way.
      queuedBytes_ = outbox_->partial.size() + outbox_->framesBytes;
    }
  }
  if (dropQueue) wakeDrainWaiters(true);
  kickWrite();
}

void WsSession::resumeRead() {
  if (!readPaused_ || ended_) return;
  readPaused_ = false;
  std::string unread;
  if (backlog_) {
    unread.swap(backlog_->unread);
    if (backlog_->held.empty()) backlog_.reset();
  }
  if (consume(unread)) doRead();
}

void WsSession::noteClose(std::string_view subId, uint64_t order) {
  Active& a = active();
  std::lock_guard lock(mu_);
  for (auto& [id, at] : a.closes) {
    if (id == subId) {
      at = order;
      return;
    }
  }
  // As many as messages may be under way; past that the oldest is the least likely to
  // have a REQ still waiting behind it.
  if (a.closes.size() >= kMaxMessagesInFlight) a.closes.erase(a.closes.begin());
  a.closes.emplace_back(subId, order);
}

bool WsSession::closedAfter(std::string_view subId, uint64_t order) const {
  Active* a = active_.load(std::memory_order_acquire);
  if (!a) return false;
  std::lock_guard lock(mu_);
  for (const auto& [id, at] : a->closes)
    if (id == subId) return at > order;
  return false;
}

void WsSession::messageDone(size_t bytes) {
  if (--inFlight_ == 0) {
    // Nothing under way: no REQ read before a noted CLOSE is still to be added.
    if (Active* a = active_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      if (inFlight_.load() == 0 && !a->closes.empty()) Active::Closes().swap(a->closes);
    }
  }
  inFlightBytes_ -= bytes;
  if (!overWorkBound() && pausedForWork_.exchange(false))
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->resumeRead(); });
}

void WsSession::send(std::string message, std::shared_ptr<LiveDelivery> live) {
  bool kick = false;
  bool overflow = false;
  Now now;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    const Text text{message, {}};
    size_t whole = 0;
    now = writeNow(&text, 1, live, kick, whole);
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
    std::lock_guard lock(mu_);
    if (ended_) return false;
    const Text text{head, frame.tail()};
    size_t whole = 0;
    now = writeNow(&text, 1, live, kick, whole);
    if (now == Now::Not) overflow = !append({frame.forSubscription(subId), live}, kick);
  }
  afterEnqueue(overflow, kick);
  return now == Now::Whole;
}

void WsSession::send(std::vector<std::string> messages) {
  bool kick = false;
  bool overflow = false;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // Written at once where nothing waits (a stored answer's group is one system call);
    // what the socket does not take is queued whole after the message it cut.
    Text texts[kMaxMessagesAtOnce];
    const size_t first = std::min(messages.size(), kMaxMessagesAtOnce);
    for (size_t i = 0; i < first; i++) texts[i] = {messages[i], {}};
    size_t whole = 0;
    const Now now = writeNow(texts, first, nullptr, kick, whole);
    const size_t queueFrom = now == Now::Whole ? first : now == Now::Part ? whole + 1 : 0;
    for (size_t i = queueFrom; i < messages.size(); i++) {
      if (!append({std::move(messages[i]), nullptr}, kick)) {
        overflow = true;
        break;
      }
    }
  }
  afterEnqueue(overflow, kick);
}

WsSession::Now WsSession::writeNow(const Text* messages, size_t count,
                                   const std::shared_ptr<LiveDelivery>& live, bool& kick, size_t& whole) {
  // Nothing may wait: with no outbox nothing does.
  if (writing_ || closeFramed_ || outbox_ || count == 0 || count > kMaxMessagesAtOnce) return Now::Not;
  // Each message's frame header, then the pieces: header, text, more.
  thread_local std::string headers;
  headers.clear();
  size_t headerEnds[kMaxMessagesAtOnce];
  for (size_t m = 0; m < count; m++) {
    wsAppendFrameHeader(headers, WsOpcode::Text, messages[m].text.size() + messages[m].more.size());
    headerEnds[m] = headers.size();
  }
  auto partsOf = [&](size_t m) {
    const size_t from = m == 0 ? 0 : headerEnds[m - 1];
    return std::array<std::string_view, 3>{std::string_view(headers).substr(from, headerEnds[m] - from),
                                           messages[m].text, messages[m].more};
  };
  iovec iov[3 * kMaxMessagesAtOnce];
  size_t pieces = 0;
  size_t total = 0;
  for (size_t m = 0; m < count; m++) {
    for (std::string_view part : partsOf(m)) {
      if (part.empty()) continue;
      iov[pieces++] = {const_cast<char*>(part.data()), part.size()};
      total += part.size();
    }
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = pieces;
  // The socket stays open while mu_ is held: end() marks the session ended under it
  // before closing.
  const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  // Nothing went (a full socket buffer, or an error the strand's write meets again).
  if (n <= 0) return Now::Not;
  if (static_cast<size_t>(n) == total) {
    whole = count;
    return Now::Whole;
  }
  // Find the message the socket's share ended in; the rest of its frame waits first.
  size_t skip = static_cast<size_t>(n);
  whole = 0;
  Outbox& out = outbox();
  for (size_t m = 0; m < count; m++) {
    const auto parts = partsOf(m);
    const size_t size = parts[0].size() + parts[1].size() + parts[2].size();
    if (skip >= size) {
      skip -= size;
      ++whole;
      continue;
    }
    for (std::string_view part : parts) {
      const size_t used = std::min(skip, part.size());
      skip -= used;
      out.partial.append(part.substr(used));
    }
    break;
  }
  out.partialLive = live;
  queuedBytes_ += out.partial.size();
  kick = writing_ = true;
  return Now::Part;
}

bool WsSession::append(Outgoing&& message, bool& kick) {
  if (queuedBytes_ + message.text.size() > kMaxQueuedBytes) return false;
  queuedBytes_ += message.text.size();
  outbox().queue.push_back(std::move(message));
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
    std::lock_guard lock(mu_);
    if (writing_) return;
    writing_ = true;
  }
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
}

void WsSession::doWrite() {
  std::string* frames = nullptr;
  {
    std::lock_guard lock(mu_);
    const bool open = !ended_ && !closeSent_;
    if (open && (outbox_ || pingDue_ || closeCode_ != 0)) {
      Outbox& out = outbox();
      out.frames.clear();
      out.framesBytes = 0;
      // A frame begun on a sender's thread is finished before anything else.
      out.frames += out.partial;
      out.framesBytes += out.partial.size();
      std::string().swap(out.partial);
      if (out.partialLive) out.framesLive.push_back(std::move(out.partialLive));
      out.frames += out.pongs;
      std::string().swap(out.pongs);
      if (pingDue_) wsAppendFrame(out.frames, WsOpcode::Ping, {});
      pingDue_ = false;
      // Every text message waiting, up to the write's size, each as its frame.
      std::vector<Outgoing>& queue = out.queue;
      while (out.queueHead < queue.size() &&
             (out.framesBytes == 0 || out.frames.size() + queue[out.queueHead].text.size() <= kMaxWriteBytes)) {
        Outgoing& message = queue[out.queueHead++];
        wsAppendFrameHeader(out.frames, WsOpcode::Text, message.text.size());
        out.frames += message.text;
        out.framesBytes += message.text.size();
        std::string().swap(message.text);
        if (message.live) out.framesLive.push_back(std::move(message.live));
      }
      if (out.queueHead == queue.size()) {
        std::vector<Outgoing>().swap(queue);
        out.queueHead = 0;
      } else if (out.queueHead >= 64 && out.queueHead * 2 >= queue.size()) {
        // Under a steady stream the head may never catch up: drop what was written.
        queue.erase(queue.begin(), queue.begin() + static_cast<ptrdiff_t>(out.queueHead));
        out.queueHead = 0;
      }
      if (closeCode_ != 0 && (queue.empty() || !closeAfterQueue_)) {
        wsAppendFrame(out.frames, WsOpcode::Close, wsClosePayload(closeCode_));
        closeWriting_ = true;
        closeFramed_ = true;
      }
      if (!out.frames.empty()) frames = &out.frames;
    }
    if (!frames) {
      writing_ = false;
      // An idle connection keeps no buffers; after its end the outbox stays until the
      // session goes, as a write cancelled by the close may still name its frames.
      if (outbox_ && open && outbox_->drainWaiters.empty()) outbox_.reset();
      return;
    }
  }
  startWriteClock();
  net::async_write(socket_, net::buffer(*frames), Everything{frames->size()},
                   [self = shared_from_this()](beast::error_code ec, size_t n) { self->onWritten(ec, n); });
}

void WsSession::startWriteClock() {
  writeInFlight_ = true;
  writeDeadline_ = std::chrono::steady_clock::now() + hub_.options.writeTimeout;
  schedule();
}

void WsSession::onWritten(beast::error_code ec, size_t) {
  writeInFlight_ = false;
  schedule();  // the write's deadline no longer counts
  std::vector<std::shared_ptr<LiveDelivery>> live;
  {
    std::lock_guard lock(mu_);
    // The strand's while writing_: doWrite alone drops the outbox, and not during a write.
    Outbox& out = *outbox_;
    queuedBytes_ -= std::min(queuedBytes_, out.framesBytes);
    out.framesBytes = 0;
    live.swap(out.framesLive);
  }
  if (!ec && !live.empty()) {
    auto now = LiveDelivery::Clock::now();
    for (const auto& l : live) l->written(now);
  }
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
    self->cancelContext();
    self->queueClose(kWsCloseGoingAway, false);
    // No more pings; the connection ends at the close grace at the latest.
    self->readDeadline_ = std::min(self->readDeadline_, std::chrono::steady_clock::now() + kCloseGrace);
    self->schedule();
  });
}

void WsSession::cancelContext() {
  Active* a;
  {
    std::lock_guard lock(mu_);
    contextCancelled_ = true;
    a = active_.load(std::memory_order_relaxed);
  }
  if (a) a->ctx.cancel();
}

void WsSession::end() {
  std::vector<Outgoing> dropped;
  {
    // Under the lock, so that no sender's thread is writing to the socket as it closes
    // (writeNow).
    std::lock_guard lock(mu_);
    if (ended_.exchange(true)) return;
    if (outbox_) {
      dropped.swap(outbox_->queue);
      outbox_->queueHead = 0;
      std::string().swap(outbox_->partial);
      outbox_->partialLive.reset();
    }
    queuedBytes_ = 0;
  }
  if (accepted_) hub_.metrics.connectionsOpen.Decrement();
  setDue(std::chrono::steady_clock::time_point::max());
  cancelContext();
  beast::error_code ignored;
  socket_.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  hub_.registry.removeAll(this);
  if (NegentropySessions* sessions = negentropy_.load()) sessions->closeAll();
  backlog_.reset();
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
  Active& a = active();
  std::lock_guard lock(mu_);
  a.authenticated = std::move(pubkey);
}

std::string WsSession::authenticated() const {
  Active* a = active_.load(std::memory_order_acquire);
  if (!a) return {};
  std::lock_guard lock(mu_);
  return a->authenticated;
}

WsSession::ReqSlot WsSession::reqSlot() {
  return ReqSlot(nullptr, [self = shared_from_this()](void*) { self->reqDone(); });
}

void WsSession::runReq(std::function<void(ReqSlot)> job) {
  Active& a = active();
  {
    std::lock_guard lock(mu_);
    if (a.runningReqs >= kMaxConcurrentReqs) {
      a.pendingReqs.push_back(std::move(job));
      return;
    }
    ++a.runningReqs;
  }
  job(reqSlot());
}

void WsSession::reqDone() {
  Active& a = active();
  std::function<void(ReqSlot)> next;
  {
    std::lock_guard lock(mu_);
    if (a.pendingReqs.empty()) {
      --a.runningReqs;
      return;
    }
    next = std::move(a.pendingReqs.front());
    a.pendingReqs.erase(a.pendingReqs.begin());
  }
  // The slot passes straight to the next REQ.
  post([self = shared_from_this(), next = std::move(next)] { next(self->reqSlot()); });
}

bool WsSession::pauseWhileBacklogged(std::function<void()> resume) {
  std::lock_guard lock(mu_);
  if (ended_ || queuedBytes_ <= kReqPauseBytes) return false;
  outbox().drainWaiters.push_back(std::move(resume));
  return true;
}

void WsSession::wakeDrainWaiters(bool all) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mu_);
    if (!outbox_ || (!all && queuedBytes_ > kReqPauseBytes)) return;
    waiters.swap(outbox_->drainWaiters);
  }
  for (auto& w : waiters) post(std::move(w));
}

}  // namespace tiervale::relay
