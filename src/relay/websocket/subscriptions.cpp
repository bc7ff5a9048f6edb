#include "relay/websocket/subscriptions.h"

#include <algorithm>
#include <optional>

#include "relay/limits/filter_bounds.h"
#include "relay/limits/limits.h"
#include "relay/websocket/read_gate.h"
#include "relay/websocket/wire.h"
#include "relay/websocket/ws_session.h"

namespace tiervale::relay {

SubscriptionRegistry::Added SubscriptionRegistry::add(const std::shared_ptr<WsSession>& conn,
                                                      const std::string& id,
                                                      std::vector<nostr::Filter> filters,
                                                      util::Context reqContext) {
  const size_t bytes = filterBytes(filters);
  std::unique_lock lock(mu_);
  // A connection ends by cancelling its context and then removing its entry under this
  // lock; refusing ended ones here leaves no entry behind it. The REQ sees its ended
  // context and stops.
  if (conn->context().done()) return Added::Yes;
  Entry& entry = conns_[conn.get()];
  entry.conn = conn;
  auto it = entry.subs.find(id);
  const size_t replaced = it == entry.subs.end() ? 0 : it->second.bytes;
  Added refusal = Added::Yes;
  if (it == entry.subs.end() && entry.subs.size() >= kMaxSubscriptions) refusal = Added::TooMany;
  else if (entry.bytes - replaced + bytes > kMaxSubscriptionBytes) refusal = Added::TooLarge;
  if (refusal != Added::Yes) {
    if (entry.subs.empty()) conns_.erase(conn.get());
    return refusal;
  }
  entry.bytes = entry.bytes - replaced + bytes;
  entry.subs.insert_or_assign(id, Subscription{std::move(filters), std::move(reqContext), bytes});
  return Added::Yes;
}

void SubscriptionRegistry::remove(const WsSession* conn, const std::string& id) {
  std::optional<util::Context> cancelled;
  {
    std::unique_lock lock(mu_);
    auto entry = conns_.find(conn);
    if (entry == conns_.end()) return;
    auto sub = entry->second.subs.find(id);
    if (sub == entry->second.subs.end()) return;
    cancelled = sub->second.reqContext;
    entry->second.bytes -= sub->second.bytes;
    entry->second.subs.erase(sub);
    if (entry->second.subs.empty()) conns_.erase(entry);
  }
  cancelled->cancel();  // outside the lock: cancel callbacks may be arbitrary
}

void SubscriptionRegistry::removeAll(const WsSession* conn) {
  std::unique_lock lock(mu_);
  conns_.erase(conn);
}

size_t SubscriptionRegistry::broadcast(const nostr::Event& event) const {
  std::optional<EventFrame> frame;
  size_t sent = 0;
  std::shared_lock lock(mu_);
  for (const auto& [key, entry] : conns_) {
    auto conn = entry.conn.lock();
    if (!conn) continue;
    // Asked once per connection, and only when one of its subscriptions wants the event:
    // whoever lost read access since its REQ (removed, or authenticated anew as someone
    // else) stops receiving at once.
    std::optional<bool> mayRead;
    for (const auto& [id, sub] : entry.subs) {
      bool hit = std::any_of(sub.filters.begin(), sub.filters.end(),
                             [&](const nostr::Filter& f) { return nostr::matches(f, event); });
      if (!hit) continue;
      if (!mayRead) mayRead = !readRefusal(*conn);
      if (!*mayRead) break;
      if (!frame) frame.emplace(event, true);
      conn->send(frame->forSubscription(id));
      ++sent;
    }
  }
  return sent;
}

}  // namespace tiervale::relay
