// A pool of outbound relay connections (ws and wss) and the subscriptions made over it.
//
// One connection per relay URL (in normal form, see relay_url.h) is shared by every
// subscription; it is opened when a subscription needs it and the relay is not
// connected, and closed after it has gone unused for a while. Opening a connection (name
// resolution, TCP, TLS, WebSocket handshake) is bounded by the deadline of the
// subscription that asked for it. Relays not listed as trusted may only be reached at
// public addresses: the name is resolved, non-public addresses are refused, and the
// connection goes to the checked addresses.
//
// The pool runs its sockets on its own thread. A subscription is read by blocking calls
// on the caller's thread, bounded by the caller's context.
//
// Thread-safety: a Pool may be used from any number of threads; one Subscription is
// read by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "nostr/event.h"
#include "nostr/filter.h"
#include "util/context.h"

namespace tiervale::client {

struct PoolOptions {
  // Relays that may be reached at any address (the operator's own choices).
  std::vector<std::string> trustedUrls;
  // Lifts the public-address check for every relay (tests, private deployments).
  bool allowPrivateAddresses = false;
  // Bound on opening a connection when the subscription's deadline is later, or absent.
  std::chrono::milliseconds connectTimeout{10000};
  // An open connection that no subscription uses is closed after this long.
  std::chrono::milliseconds idleTimeout{120000};
  // Connections open or opening at once; a subscription's further relays count as failed.
  size_t maxConnections = 256;
  // PEM file of the only CAs trusted for wss; empty: the system's CA store.
  std::string caFile;
  // The secret key (64 hex digits) every connection answers its relay's NIP-42 AUTH
  // challenge with; empty: none is answered. With a key, an opening waits for a challenge
  // (Connection::kAuthWait at most) before it sends anything.
  std::string authSecretKey;
};

struct PoolCore;
struct SubscriptionState;
struct ChannelState;

class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Blocks until the next accepted event and returns true, or returns false once the
  // subscription has ended: every relay has sent EOSE or CLOSED or failed (and what
  // they sent has been read), the context has ended, or close() was called. Accepted
  // events parse, carry their correct id and a valid signature, match one of the
  // filters, and were not accepted before (events are de-duplicated by id across
  // relays).
  bool next(nostr::Event& out);
  // Ends the subscription; relays that still hold it are sent CLOSE. Idempotent.
  void close();
  // Why a relay ended its part without EOSE, the first one to: "CLOSED: <its reason>",
  // "a message over 4194304 bytes", "the connection failed: <why>", "could not connect";
  // empty when none did (yet). Any thread.
  std::string failure() const;

 private:
  friend class Pool;
  Subscription(std::shared_ptr<PoolCore> core, std::shared_ptr<SubscriptionState> state,
               util::Context ctx);

  std::shared_ptr<PoolCore> core_;
  std::shared_ptr<SubscriptionState> state_;
  util::Context ctx_;
  uint64_t onDoneId_ = 0;
  bool closed_ = false;
  std::unordered_set<std::string> acceptedIds_;
};

// A conversation with one relay over its pooled connection, for exchanges that are not
// a plain subscription (NIP-77 reconciliation, publishing): messages go out as given, and
// the relay's messages whose second element is one of the channel's keys (a
// subscription id, an event id awaiting its OK) come back whole. The channel keeps the
// connection its first message opened or found; once that connection fails or closes,
// the channel has ended.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Routes keys to this channel, then sends text (empty: nothing) once the connection is
  // open.
  void send(std::string text, std::vector<std::string> keys);
  // Stops routing keys here.
  void forget(std::vector<std::string> keys);
  // Blocks until the next routed message (its JSON text) and returns true, or returns
  // false once the channel has ended (messages that arrived before are read first), the
  // context has ended, close() was called, or nothing came within timeout.
  bool next(std::string& text, std::chrono::milliseconds timeout);
  // Stops every route of the channel. Idempotent.
  void close();

 private:
  friend class Pool;
  Channel(std::shared_ptr<PoolCore> core, std::shared_ptr<ChannelState> state, util::Context ctx);

  std::shared_ptr<PoolCore> core_;
  std::shared_ptr<ChannelState> state_;
  util::Context ctx_;
  uint64_t onDoneId_ = 0;
  bool closed_ = false;
  std::unordered_set<std::string> keys_;
};

class Pool {
 public:
  // Starts the pool's thread. The TLS settings are loaded when the first wss relay is
  // asked; if that fails (an unreadable caFile, say), wss relays count as failed and
  // the reason is written once to standard error.
  explicit Pool(PoolOptions options = {});
  // Closes every connection and stops the pool's thread; open subscriptions end.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Sends REQ with the filters to every relay of urls, opening connections as needed.
  // URLs are normalised and a repeated one counts once; one that is not a ws or wss
  // URL counts as a failed relay. With no relays, the subscription has ended at once.
  std::unique_ptr<Subscription> subscribe(const util::Context& ctx,
                                          const std::vector<std::string>& urls,
                                          std::vector<nostr::Filter> filters);
  // A channel to the relay at url; nullptr when url is not a ws or wss URL. Opening the
  // connection is bounded as a subscription's is.
  std::unique_ptr<Channel> channel(const util::Context& ctx, const std::string& url);

 private:
  std::shared_ptr<PoolCore> core_;
};

}  // namespace tiervale::client
