// The process-wide subscription registry: for each connection with subscriptions, its
// subscription ids, the filters exactly as the client sent them, and the cancel handle of
// the REQ that made each. Broadcast walks it for every published event.
//
// Thread-safety: one readers-writer lock guards the whole map; broadcasts hold it shared
// (and only enqueue messages while holding it), REQ, CLOSE and ending connections
// exclusively and briefly.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "nostr/event.h"
#include "nostr/filter.h"
#include "util/context.h"

namespace tiervale::relay {

class WsSession;

class SubscriptionRegistry {
 public:
  enum class Added { Yes, TooMany, TooLarge };
  // Adds or replaces subscription id of conn. A replaced subscription's REQ keeps
  // running. Changes nothing and says why when conn already holds the most subscriptions
  // allowed and id is not one of them (TooMany), or when its subscriptions would hold
  // more than kMaxSubscriptionBytes of filters (TooLarge). Nothing is added for a
  // connection that has ended (Yes: its REQ sees the ended context and stops).
  Added add(const std::shared_ptr<WsSession>& conn, const std::string& id,
            std::vector<nostr::Filter> filters, util::Context reqContext);
  // Removes the subscription and cancels its REQ's remaining work; nothing if absent.
  void remove(const WsSession* conn, const std::string& id);
  // Removes every subscription of conn (its REQs end with the connection's context).
  void removeAll(const WsSession* conn);
  // Sends EVENT, with the publisher's extra members, to every subscription one of whose
  // filters matches, the publisher's own included, of every connection that may read now
  // (read_gate.h). The message is serialised once. Returns how many subscriptions it was
  // sent to.
  size_t broadcast(const nostr::Event& event) const;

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
