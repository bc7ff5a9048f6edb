// The process-wide subscription registry: for each connection with subscriptions, its
// subscription ids, the filters exactly as the client sent them, and the cancel handle of
// the REQ that made each. Broadcast walks it for every published event.
//
// Thread-safety: one readers-writer lock guards the whole map; broadcasts hold it shared
// while they pick the receivers, REQ, CLOSE and ending connections exclusively and
// briefly.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "nostr/event.h"
#include "nostr/filter.h"
#include "relay/websocket/live_delivery.h"
#include "util/context.h"

namespace tiervale::relay {

class WsSession;

class SubscriptionRegistry {
 public:
  enum class Added { Yes, TooMany, TooLarge, Closed };
  // Adds or replaces subscription id of conn for its REQ read as order. A replaced
  // subscription's REQ keeps running. Changes nothing and says why when conn already
  // holds the most subscriptions allowed and id is not one of them (TooMany), when its
  // subscriptions would hold more than kMaxSubscriptionBytes of filters (TooLarge), or
  // when the client closed id after that REQ (Closed; asked under the lock that remove
  // takes, so a CLOSE read after the REQ either finds the subscription or stops it here).
  // Nothing is added for a connection that has ended (Yes: its REQ sees the ended context
  // and stops).
  Added add(const std::shared_ptr<WsSession>& conn, const std::string& id,
            std::vector<nostr::Filter> filters, util::Context reqContext, uint64_t order);
  // Removes the subscription and cancels its REQ's remaining work; nothing if absent.
  void remove(const WsSession* conn, const std::string& id);
  // Removes every subscription of conn (its REQs end with the connection's context).
  void removeAll(const WsSession* conn);
  // Sends EVENT, with the publisher's extra members, to every subscription one of whose
  // filters matches, the publisher's own included, of every connection that may read now
  // and may read this event (read_gate.h). The message is serialised once; every copy
  // carries live (may be null). The receivers are picked at once; the copies are queued
  // kCopiesPerTask at a time, the first group on this thread and the others as tasks on
  // pool, so that thousands of subscribers are served by several workers at once. queued
  // (may be empty) runs once every copy is queued, on the thread that queued the last
  // group: here, when there is only one. Returns how many subscriptions it goes to.
  size_t broadcast(const nostr::Event& event, boost::asio::thread_pool& pool,
                   std::shared_ptr<LiveDelivery> live, std::function<void()> queued) const;

  // Copies one task queues; beyond this a broadcast spreads over the pool.
  static constexpr size_t kCopiesPerTask = 256;

 private:
  struct Subscription {
    std::vector<nostr::Filter> filters;
    util::Context reqContext;
    size_t bytes = 0;  // filterBytes(filters)
  };
  struct Entry {
    std::weak_ptr<WsSession> conn;
    std::unordered_map<std::string, Subscription> subs;
    size_t bytes = 0;  // of every subscription's filters
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<const WsSession*, Entry> conns_;  // guarded by mu_
};

}  // namespace tiervale::relay
