// Bounds on what one client may make the relay hold or do. None of them is visible to a
// well-behaved client; each keeps a misbehaving one from exhausting memory or threads.
#pragma once

#include <chrono>
#include <cstddef>

namespace tiervale::relay {

// Bytes of messages queued for one WebSocket connection and not yet written. A client
// that lets more pile up is disconnected rather than waited for.
inline constexpr size_t kMaxQueuedBytes = 16u << 20;
// A REQ delivering stored events pauses while more than this is queued on its
// connection, and goes on once the client has read it, so large answers reach slow
// readers without holding a worker or tripping kMaxQueuedBytes.
inline constexpr size_t kReqPauseBytes = 1u << 20;
// Client messages of one connection being handled or waiting (REQs queued behind
// kMaxConcurrentReqs included). Past it the connection's reader pauses, so the client is
// slowed by TCP instead of growing a backlog here.
inline constexpr size_t kMaxMessagesInFlight = 256;
// ... and the bytes those messages may hold (one message is always taken, whatever its
// size).
inline constexpr size_t kMaxBytesInFlight = 256u << 10;
// REQs of one connection whose stored events are being read at once; further REQs wait
// their turn instead of failing.
inline constexpr size_t kMaxConcurrentReqs = 8;
// Subscriptions one connection may hold at once.
inline constexpr size_t kMaxSubscriptions = 256;

// Reconciliation (NEG-OPEN) sessions one connection may hold open at once. The events
// one session may cover and its idle time are ServerOptions::negMaxItems and
// negIdleTimeout.
inline constexpr size_t kMaxNegSessions = 4;
// ... and one client address over all its connections.
inline constexpr size_t kMaxNegSessionsPerAddress = 16;
// NEG-MSGs one session answers; a reconciliation of 500,000 events needs a few hundred.
inline constexpr size_t kMaxNegRounds = 2000;

// Web requests: header block and body sizes, and the time allowed to send one request
// (which is also the idle time of a kept-alive connection) or to read one answer.
inline constexpr size_t kMaxHttpHeaderBytes = 64u << 10;
inline constexpr size_t kMaxHttpBodyBytes = 1u << 20;
inline constexpr std::chrono::seconds kHttpReadTimeout{120};
inline constexpr std::chrono::seconds kHttpWriteTimeout{60};
// After a last answer, how long what the client still sends is read and dropped before
// the socket closes, so that the answer is not lost to a reset.
inline constexpr std::chrono::seconds kLingerTime{1};

// On stop, how long a WebSocket connection gets to finish the close handshake, and a web
// request already read to be answered, before the socket is closed: short enough that
// no client can hold the stop for long.
inline constexpr std::chrono::seconds kCloseGrace{1};

}  // namespace tiervale::relay
