// The relay's one listener: HTTP dispatch (WebSocket upgrade, information document, web
// router), the WebSocket connections, and the orderly stop.
//
// Threads: one I/O thread per core, each with a context of its own, runs the sockets
// (a connection stays on the thread it was accepted to); client messages run on a worker
// pool of the same size and web handlers on a pool of their own, so no I/O thread ever
// runs a store query, a signature check or a web handler.
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.h"
#include "relay/limits/connection_rates.h"
#include "relay/relay_config.h"
#include "relay/http/trusted_proxies.h"
#include "util/status.h"

namespace prometheus {
class Registry;
}

namespace tiervale::relay {

struct ServerOptions {
  std::chrono::seconds pingInterval{30};
  // Read deadline after the connection opens and after each pong.
  std::chrono::seconds readTimeout{60};
  std::chrono::seconds writeTimeout{10};
  size_t maxMessageBytes = 512000;
  // Reconciliation: the most events one session covers (a filter matching more is
  // refused; each event costs the session 40 bytes), and how long a session may wait for
  // its client's next message before it is closed.
  size_t negMaxItems = 500000;
  std::chrono::seconds negIdleTimeout{60};
  // A NEG-OPEN takes one REQ token (rates), and one more for every negItemsPerToken events
  // of the set it reads.
  size_t negItemsPerToken = 10000;
  unsigned ioThreads = 0;   // 0: one per core
  unsigned workers = 0;     // 0: one per core
  unsigned webWorkers = 0;  // 0: four per core, at least 16
  // The relay's domain (host, with port if any): what an AUTH event's relay tag must name,
  // and the host of the service URL (service_url.h). Never taken from a request.
  std::string domain;
  // Peers whose forwarding headers are believed.
  TrustedProxies trustedProxies = defaultTrustedProxies();
  // Open connections (HTTP and WebSocket) per client address and in all; 0: no bound.
  // Over the first a connection is answered 429, over the second 503.
  size_t maxConnectionsPerAddress = 0;
  size_t maxConnections = 0;
  // EVENTs and REQs per WebSocket connection.
  RateLimits rates;
  // A request's header must arrive within headerTimeout (the first one counted from the
  // connection's start, later ones from their first byte); a kept-alive connection with
  // no request under way is closed after idleTimeout.
  std::chrono::seconds headerTimeout{20};
  std::chrono::seconds idleTimeout{60};
  // host:port of the metrics listener, which serves config.metricsRouter alone; empty:
  // none.
  std::string metricsAddress;
  // Caught from the server's construction on; the first stops it, later ones are ignored
  // until the server is destroyed.
  std::vector<int> stopSignals{SIGINT, SIGTERM};
};

// The text of the exit reason after an orderly stop.
inline constexpr std::string_view kServerClosed = "http: Server closed";

class Server {
 public:
  // config must outlive the server and is not changed while it runs; the server counts
  // into metrics (see relay_metrics.h), which must outlive it too.
  Server(const RelayConfig& config, ServerOptions options, prometheus::Registry& metrics);
  ~Server();

  // Listens on TCP at all interfaces on port ("" lets the system choose), and on
  // options.metricsAddress when set, and serves
  // until one of the stop signals arrives (also before run) or shutdown() is called. Returns the reason serving
  // ended: "http: Server closed" after a stop, or the listening error ("listen tcp
  // :PORT: ..." or, for the metrics listener, "listen tcp HOST:PORT: ..."). On return no
  // connection is open and no work that may use the store
  // hooks is under way: WebSocket connections were closed with 1001 (their sockets
  // after a grace period at most), web requests in progress were answered. Call once.
  util::Status run(std::string_view port);
  // Starts the stop; thread-safe, idempotent.
  void shutdown();
  // The bound port once run() is listening, else 0.
  unsigned short port() const;
  // Sends an event the application made (and stored, when it is to be stored) to the
  // live subscriptions it matches, under the reader rules, as a published one is.
  // Thread-safe; returns how many subscriptions it reached.
  size_t broadcast(const nostr::Event& event) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tiervale::relay
