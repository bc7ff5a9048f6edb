// One WebSocket connection: the handshake, the reader, the pinger, the read deadline
// pushed by pongs, and the one writer.
//
// Writes: every message goes through one queue and is written whole, one write in flight,
// in the order queued, on the connection's strand; the text messages waiting are written
// together, up to 256 KiB a write. send() only enqueues, so a broadcast never waits
// on a slow reader; a write taking longer than the write deadline, or a queue past
// kMaxQueuedBytes, ends the connection.
//
// Messages: each client message is handled on the worker pool, concurrently with the
// others of the connection. At most kMaxMessagesInFlight of them are under way; past that
// the reader waits. REQs run at most kMaxConcurrentReqs at a time; the rest queue. A
// REQ pauses (pauseWhileBacklogged) while more than kReqPauseBytes wait to be written.
//
// Ending happens once, whichever side notices first: timers stop, the connection's
// context is cancelled (stopping its REQs), the socket is closed and its subscriptions
// leave the registry.
//
// Thread-safety: send, stop, runReq, pauseWhileBacklogged, context, challenge,
// setAuthenticated and authenticated may be called from any thread; everything else runs
// on the strand.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/connection_rates.h"
#include "relay/hub.h"
#include "relay/negentropy_sessions.h"
#include "relay/ordered_stream.h"
#include "relay/session_list.h"
#include "util/context.h"

namespace tiervale::relay {

class WsSession : public Stoppable, public std::enable_shared_from_this<WsSession> {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // Takes over a stream whose request has already passed the handshake checks;
  // clientAddress is the client under the trusted-proxy rule, lease its place in the
  // connection count, held until the session ends.
  WsSession(Hub& hub, boost::beast::tcp_stream&& stream, Request request,
            std::string clientAddress, ConnectionLimits::Lease lease);
  ~WsSession() override;

  // Completes the handshake and starts reading and pinging.
  void start();
  // Queues one text message.
  void send(std::string message);
  // Queues text messages in order, as one step (a message past the queue's bound ends
  // the connection as in send).
  void send(std::vector<std::string> messages);
  // Server stopping: close with 1001, the socket after kCloseGrace at most.
  void stop() override;

  Hub& hub() const { return hub_; }
  // The client's address (text form): the TCP peer, or the address a trusted proxy
  // forwarded. What log lines show and what per-client limits count by.
  const std::string& clientAddress() const { return clientAddress_; }
  const util::Context& context() const { return ctx_; }
  // The connection's EVENT and REQ rates; any thread.
  ConnectionRates& rates() { return rates_; }
  const std::string& challenge() const { return challenge_; }
  void setAuthenticated(std::string pubkey);
  // The connection's reconciliation sessions.
  NegentropySessions& negentropy() { return negentropy_; }
  // The key of the last valid AUTH, or "" before one.
  std::string authenticated() const;

  // A REQ slot: the REQ holds it until its work is over (the last copy destroyed).
  using ReqSlot = std::shared_ptr<void>;
  // Runs job on this thread if a REQ slot is free, else queues it for the pool.
  void runReq(std::function<void(ReqSlot)> job);
  // While more than kReqPauseBytes wait to be written, keeps resume to run on the worker
  // pool once no more than that wait or the connection has ended, and returns true: the
  // caller stops. Otherwise returns false and the caller goes on at once.
  bool pauseWhileBacklogged(std::function<void()> resume);

 private:
  struct Outgoing {
    enum class Kind { Text, Ping, Close } kind;
    std::string text;
  };

  void onAccept(boost::beast::error_code ec);
  void doRead();
  void onRead(boost::beast::error_code ec, size_t bytes);
  void resumeRead();
  void armAliveTimer();
  void onAliveTimer();
  void enqueue(Outgoing item);
  // Appends under queueMu_; false once the queue would pass its bound.
  bool append(Outgoing&& item, bool& kick);
  void afterEnqueue(bool overflow, bool kick);
  void doWrite();
  void writeTexts();
  void onWritten(boost::beast::error_code ec);
  void startWriteClock();
  void armWriteClock();
  void onWriteClock(boost::beast::error_code ec);
  void end();
  void messageDone();
  void reqDone();
  ReqSlot reqSlot();
  void wakeDrainWaiters(bool all);

  Hub& hub_;
  WorkTracker::Token work_;
  uint64_t listId_ = 0;
  boost::beast::websocket::stream<OrderedStream> ws_;
  Request request_;
  const std::string clientAddress_;
  const ConnectionLimits::Lease lease_;
  ConnectionRates rates_;
  const std::string challenge_;
  const util::Context ctx_;

  // Strand only.
  boost::beast::flat_buffer buffer_;
  // One timer for the pings, the read deadline (pushed by pongs, brought forward to the
  // close grace on stop) and nothing else, so an idle connection waits on one timer.
  boost::asio::steady_timer aliveTimer_, writeTimer_;
  std::chrono::steady_clock::time_point readDeadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point nextPing_;
  Outgoing current_;     // the ping or close being written
  std::string frames_;   // the text frames being written
  size_t framesBytes_ = 0;  // their messages' bytes, as counted in queuedBytes_
  // The write deadline: one timer watches whichever write is in flight, re-armed only
  // when it fires early, so a fast stream of writes costs no timer operation each.
  std::chrono::steady_clock::time_point writeDeadline_;
  bool writeInFlight_ = false;
  bool writeClockArmed_ = false;
  bool readPaused_ = false;
  bool closing_ = false;
  bool accepted_ = false;  // the handshake completed; counted as open

  std::atomic<bool> ended_{false};
  std::atomic<bool> overflowed_{false};
  std::atomic<size_t> inFlight_{0};

  std::mutex queueMu_;
  std::vector<Outgoing> queue_;  // guarded by queueMu_
  size_t queueHead_ = 0;         // guarded by queueMu_: queue_[queueHead_] is next
  size_t queuedBytes_ = 0;      // guarded by queueMu_
  bool writing_ = false;        // guarded by queueMu_: a doWrite is posted or running
  std::vector<std::function<void()>> drainWaiters_;  // guarded by queueMu_

  std::mutex reqMu_;
  size_t runningReqs_ = 0;                          // guarded by reqMu_
  std::vector<std::function<void(ReqSlot)>> pendingReqs_;  // guarded by reqMu_, oldest first

  NegentropySessions negentropy_;

  mutable std::mutex authMu_;
  std::string authenticated_;  // guarded by authMu_
};

}  // namespace tiervale::relay
