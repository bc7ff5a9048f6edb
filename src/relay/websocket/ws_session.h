// One WebSocket connection: the handshake answer, the reader, the pinger, the read
// deadline pushed by pongs, the one writer and the close handshake. The deadlines are
// watched by the server's sweep (alive_sweep.h), not by timers of the connection's own.
//
// The frames are read and written here on the plain socket (relay/websocket/ws_frames.h). An idle
// connection holds no buffer and no timer: it waits for the socket to become readable,
// reads into a buffer of the I/O thread and keeps only what the frame reader needs of a
// message in progress. What only a busy connection needs is made when it is first needed:
// the outbox while writes wait or are under way (dropped once none is left), the backlog
// while the reader is paused or messages wait behind an AUTH, and the active part (rates,
// context, REQ slots, the authenticated key) at the first message.
//
// Writes: every message goes through one queue and is written whole, one write in flight,
// in the order queued, on the connection's strand; the text messages waiting are written
// together, up to 256 KiB a write, after the pongs and the ping due if any. Messages
// sent while nothing waits and no write is under way are written at once on the sender's
// thread, without blocking (what the socket does not take then waits, first of all, for
// the strand): most replies, live copies and groups of a stored answer cost one system
// call and no thread hop.
// Sending never waits on a slow reader; a write taking longer than the write deadline, or
// a queue past kMaxQueuedBytes, ends the connection. A live event's copy carries its
// LiveDelivery, told the time once the write holding the copy is done.
//
// Messages: each client message is handled on the worker pool, in the turn of the
// connection's address (relay/limits/fair_queue.h), concurrently with the others of the
// connection; a CLOSE, which only takes a subscription out, at once on the strand. At most kMaxMessagesInFlight of them, holding kMaxBytesInFlight, are under
// way; past that the reader waits. An AUTH is a barrier: the messages after it are held
// until it is decided, so a REQ sent right behind an AUTH is judged as the AUTH's sender
// (held messages count as under way, so the same bounds hold them). REQs run at most
// kMaxConcurrentReqs at a time; the rest queue. A REQ pauses (pauseWhileBacklogged) while
// more than kReqPauseBytes wait to be written, and gives its worker up (yieldTurn) after
// a share of events so that other addresses get their turn.
//
// Closing: a client's close is answered with its code and ends the connection; a frame
// that breaks the protocol (or a message past the size limit) is answered with a close
// of the matching code (1002, 1007, 1009), after which what the client still sends is
// read and dropped for kLingerTime at most, so that the close frame is not lost to a
// reset; stop() sends 1001 and waits kCloseGrace at most for the client's answer.
// Ending happens once, whichever side notices first: the sweep stops asking, the connection's
// context is cancelled (stopping its REQs), the socket is closed and its subscriptions
// leave the registry.
//
// Thread-safety: send, sendLive, stop, runReq, pauseWhileBacklogged, context, challenge,
// setAuthenticated, authenticated and negentropy may be called from any thread; everything else runs
// on the strand.
#pragma once

#include <array>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/connection_socket.h"
#include "relay/limits/connection_rates.h"
#include "relay/hub.h"
#include "relay/nip77/negentropy_sessions.h"
#include "relay/websocket/alive_sweep.h"
#include "relay/session_list.h"
#include "relay/websocket/live_delivery.h"
#include "relay/websocket/wire.h"
#include "relay/websocket/ws_frames.h"
#include "util/context.h"
#include "util/small_mutex.h"

namespace tiervale::relay {

class WsSession : public Stoppable, public Swept, public std::enable_shared_from_this<WsSession> {
 public:
  // Takes over a stream whose request has already passed the handshake checks, with the
  // request's Sec-WebSocket-Key; clientAddress is the client under the trusted-proxy
  // rule, lease its place in the connection count, held until the session ends.
  WsSession(Hub& hub, ConnectionStream&& stream, std::string_view clientKey,
            std::string clientAddress, ConnectionLimits::Lease lease);
  ~WsSession() override;

  // Writes the handshake answer and starts reading and pinging.
  void start();
  // Queues one text message; live, when given, hears when it is written.
  void send(std::string message, std::shared_ptr<LiveDelivery> live = nullptr);
  // Queues text messages in order, as one step (a message past the queue's bound ends
  // the connection as in send).
  void send(std::vector<std::string> messages);
  // Sends the copy of a live event to subscription subId; the frame's text is not copied
  // when it can be written at once. Returns true when the socket took the copy whole now
  // (the caller tells live the time); otherwise live hears it when the copy is written.
  bool sendLive(const EventFrame& frame, std::string_view subId, const std::shared_ptr<LiveDelivery>& live);
  // Server stopping: close with 1001, the socket after kCloseGrace at most.
  void stop() override;

  Hub& hub() const { return hub_; }
  // The client's address (text form): the TCP peer, or the address a trusted proxy
  // forwarded. What log lines show and what per-client limits count by.
  const std::string& clientAddress() const { return clientAddress_; }
  // Ends when the connection ends; made at the first use.
  const util::Context& context() const;
  // The connection's EVENT and REQ rates; any thread.
  ConnectionRates& rates();
  std::string_view challenge() const { return {challenge_.data(), challenge_.size()}; }
  void setAuthenticated(std::string pubkey);
  // The connection's reconciliation sessions, made at the first use.
  NegentropySessions& negentropy();
  // The key of the last valid AUTH, or "" before one.
  std::string authenticated() const;

  // Whether a CLOSE of subId was read after the message read as order (the messages are
  // numbered from 1 as they are read): a REQ and a later CLOSE of its id run on different
  // workers, so the REQ asks this where it adds its subscription. Any thread.
  bool closedAfter(std::string_view subId, uint64_t order) const;

  // A REQ slot: the REQ holds it until its work is over (the last copy destroyed).
  using ReqSlot = std::shared_ptr<void>;
  // Runs job on this thread if a REQ slot is free, else queues it for the pool.
  void runReq(std::function<void(ReqSlot)> job);
  // Runs fn on the worker pool in this connection's address's turn.
  void post(std::function<void()> fn);
  // While more than kReqPauseBytes wait to be written, keeps resume to run on the worker
  // pool once no more than that wait or the connection has ended, and returns true: the
  // caller stops. Otherwise returns false and the caller goes on at once.
  bool pauseWhileBacklogged(std::function<void()> resume);

 private:
  void onAccept(boost::beast::error_code ec, size_t);
  void doRead();
  struct OnReadable;
  void onReadable(boost::beast::error_code ec);
  // Reads what the socket holds, in a turn of the address's reads.
  void readTurn();
  // Hands complete messages on and answers control frames; false when reading must not
  // go on (the connection ended, or the reader paused with the rest of in kept).
  bool consume(std::string_view in);
  void dispatch(std::string text);
  // A CLOSE of subId read as order (strand).
  void noteClose(std::string_view subId, uint64_t order);
  // The messages held behind an AUTH go on once it is decided.
  struct HeldMessage;
  void hand(HeldMessage message);
  void authDecided();
  bool overWorkBound() const;
  void onClose();
  // The client broke the protocol: close with code, then drop what still comes.
  void fail(uint16_t code);
  // A close frame with code goes out next; with dropQueue the messages waiting are
  // dropped, else it waits for them.
  void queueClose(uint16_t code, bool dropQueue);
  void resumeRead();
  // Tells the sweep the next deadline: the read deadline, the next ping, the write's.
  void schedule();
  void sweptDue() override;
  void onAliveTimer();
  struct Outgoing;
  // Appends under mu_; false once the queue would pass its bound.
  bool append(Outgoing&& message, bool& kick);
  // A message's text, in one piece or two.
  struct Text {
    std::string_view text, more;
  };
  // Under mu_: writes messages (at most kMaxMessagesAtOnce) at once, each as its frame,
  // without blocking, when nothing waits and no write is under way. Whole: the socket took
  // all of them (whole = count); Part: the first `whole` went whole, the rest of the next
  // waits in the outbox's partial (with live) and a write is kicked, and the caller queues
  // those after it; Not: nothing went, the caller queues them all.
  enum class Now { Whole, Part, Not };
  Now writeNow(const Text* messages, size_t count, const std::shared_ptr<LiveDelivery>& live,
               bool& kick, size_t& whole);
  void afterEnqueue(bool overflow, bool kick);
  // Starts a write if none is under way (for the pongs, ping or close due).
  void kickWrite();
  void doWrite();
  void onWritten(boost::beast::error_code ec, size_t);
  void startWriteClock();
  // Cancels the context, if one was made.
  void cancelContext();
  void end();
  void messageDone(size_t bytes);
  void reqDone();
  ReqSlot reqSlot();
  void wakeDrainWaiters(bool all);

  // What a connection holds only while it is busy, so that an idle one costs little: the
  // writes waiting or under way, made when the first is queued and dropped once none is
  // left; the reader's backlog; the state of a connection that has sent a message.
  struct Outbox;
  struct Backlog;
  struct Active;
  // Under mu_: the outbox, made if there is none.
  Outbox& outbox();
  // The active part, made at the first use (any thread).
  Active& active() const;
  Backlog& backlog();

  Hub& hub_;
  const WorkTracker::Hold work_;
  uint64_t listId_ = 0;
  ConnectionSocket socket_;
  const std::string clientAddress_;
  // Whose turn the connection's reads and tasks take: its address's key (addressKey),
  // kept only where it is not the address itself.
  const std::unique_ptr<const std::string> turnKey_;
  const std::string& turnKey() const { return turnKey_ ? *turnKey_ : clientAddress_; }
  const ConnectionLimits::Lease lease_;
  const std::array<char, 16> challenge_;  // hex

  // Strand only.
  WsFrameReader reader_;
  // The deadlines the server's sweep watches (alive_sweep.h): the pings, the read deadline
  // (pushed by pongs, brought forward to the close grace on stop, or the linger time
  // after a protocol error) and the write deadline; an idle connection holds no timer.
  std::chrono::steady_clock::time_point readDeadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point nextPing_ = std::chrono::steady_clock::time_point::max();
  // The write in flight's deadline (while writeInFlight_).
  std::chrono::steady_clock::time_point writeDeadline_;
  // While the reader is paused: the bytes read and not yet looked at; while an AUTH is
  // being decided: the messages after it.
  std::unique_ptr<Backlog> backlog_;
  uint16_t closeCode_ = 0;  // a close frame with this code is to be written
  bool closeAfterQueue_ = false;  // ... once the messages waiting are written
  bool pingDue_ = false;
  bool closeWriting_ = false;   // the write in flight carries the close frame
  bool closeSent_ = false;
  bool closeReceived_ = false;
  bool dropInput_ = false;  // after a protocol error or the client's close
  bool writeInFlight_ = false;
  bool readPaused_ = false;
  bool closing_ = false;   // stopping or failed: no more pings, the deadline is final
  bool accepted_ = false;  // the handshake completed; counted as open
  bool authPending_ = false;  // an AUTH is being decided
  uint64_t dispatched_ = 0;   // the messages read so far: the last one's order

  std::atomic<bool> ended_{false};
  std::atomic<bool> overflowed_{false};
  // The reader paused for the two bounds below; whoever clears it resumes reading.
  std::atomic<bool> pausedForWork_{false};
  std::atomic<uint32_t> inFlight_{0};
  std::atomic<size_t> inFlightBytes_{0};

  // One lock for the little the threads share: the outbox, the REQ slots, the key.
  mutable util::SmallMutex mu_;
  bool writing_ = false;      // guarded by mu_: a doWrite is posted or running
  bool closeFramed_ = false;  // guarded by mu_: the close frame is written; no text after it
  bool contextCancelled_ = false;  // guarded by mu_: the connection's work is to stop
  size_t queuedBytes_ = 0;    // guarded by mu_: the bytes waiting and being written
  std::unique_ptr<Outbox> outbox_;  // guarded by mu_; its frames the strand's while writing_
  mutable std::atomic<Active*> active_{nullptr};  // owned; made under mu_
  std::atomic<NegentropySessions*> negentropy_{nullptr};  // owned; most connections never reconcile
};

}  // namespace tiervale::relay
