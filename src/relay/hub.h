// What every connection of one server shares: the configuration, the subscription
// registry, the worker pools, the count of work under way, the sweep of the connections'
// deadlines and the metrics.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <string>

#include "relay/websocket/completion_queue.h"
#include "relay/limits/connection_limits.h"
#include "relay/limits/fair_queue.h"
#include "relay/limits/read_turns.h"
#include "relay/relay_config.h"
#include "relay/relay_metrics.h"
#include "relay/server.h"
#include "relay/session_list.h"
#include "relay/websocket/alive_sweep.h"
#include "relay/websocket/subscriptions.h"
#include "relay/work_tracker.h"
#include "util/keyed_rate_limiter.h"

namespace tiervale::relay {

struct Hub {
  const RelayConfig& config;
  const ServerOptions options;
  const std::string infoDocument;  // JSON text, built once
  SubscriptionRegistry registry;
  WorkTracker work;
  SessionList sessions;
  // The WebSocket connections' pings and deadlines.
  AliveSweep sweep;
  // Client messages: parsing, signature checks, rules and store queries. Never an I/O
  // thread.
  boost::asio::thread_pool& workers;
  // The order in which client work reaches the workers: turns by address.
  FairQueue tasks;
  // Web handlers, which may block for seconds on profile lookups.
  boost::asio::thread_pool& webWorkers;
  ConnectionLimits connections;
  // Which connections may read their sockets now: turns by address.
  ReadTurns readTurns;
  // Reconciliation sessions by client address (kMaxNegSessionsPerAddress).
  ConnectionLimits negSessions;
  // At most one line a minute per address about the limits it meets.
  util::KeyedRateLimiter limitLog;
  // Store completions on their way to the workers.
  CompletionQueue completions;
  const RelayMetrics metrics;
};

}  // namespace tiervale::relay
