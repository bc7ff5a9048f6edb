#include "relay/websocket/subscriptions.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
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
                                                      util::Context reqContext, uint64_t order) {
  const size_t bytes = filterBytes(filters);
  std::unique_lock lock(mu_);
  // A connection ends by cancelling its context and then removing its entry under this
  // lock; refusing ended ones here leaves no entry behind it. The REQ sees its ended
  // context and stops.
  if (conn->context().done()) return Added::Yes;
  if (conn->closedAfter(id, order)) return Added::Closed;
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

namespace {

struct Copy {
  std::shared_ptr<WsSession> conn;
  std::string subId;
};

// One broadcast's copies, shared by the tasks that queue them.
struct Spread {
  Spread(const nostr::Event& event, std::vector<Copy> to, std::shared_ptr<LiveDelivery> clock,
         std::function<void()> then, size_t groups)
      : frame(event, true), copies(std::move(to)), live(std::move(clock)), queued(std::move(then)),
        groupsLeft(groups) {}

  const EventFrame frame;
  const std::vector<Copy> copies;
  const std::shared_ptr<LiveDelivery> live;
  const std::function<void()> queued;
  std::atomic<size_t> groupsLeft;
};

void queueGroup(Spread& spread, size_t group) {
  size_t from = group * SubscriptionRegistry::kCopiesPerTask;
  size_t to = std::min(spread.copies.size(), from + SubscriptionRegistry::kCopiesPerTask);
  // The copies written at once are timed per group, not per copy: two clock readings, and
  // the shared times touched twice rather than by every copy on every worker.
  std::optional<LiveDelivery::Clock::time_point> first;
  for (size_t i = from; i < to; i++) {
    if (spread.copies[i].conn->sendLive(spread.frame, spread.copies[i].subId, spread.live) && !first)
      first = LiveDelivery::Clock::now();
  }
  if (first && spread.live) {
    spread.live->written(*first);
    spread.live->written(LiveDelivery::Clock::now());
  }
  if (spread.groupsLeft.fetch_sub(1) == 1 && spread.queued) spread.queued();
}

}  // namespace

size_t SubscriptionRegistry::broadcast(const nostr::Event& event, boost::asio::thread_pool& pool,
                                       std::shared_ptr<LiveDelivery> live,
                                       std::function<void()> queued) const {
  std::vector<Copy> copies;
  std::optional<bool> restricted;  // asked once, at the first receiver
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, entry] : conns_) {
      // The connection is taken, and asked whether it may read, only once one of its
      // subscriptions wants the event: most events pass most connections by. Whoever lost
      // read access since its REQ (removed, or authenticated anew as someone else) stops
      // receiving at once; so does whoever the event's audience leaves out.
      std::shared_ptr<WsSession> conn;
      for (const auto& [id, sub] : entry.subs) {
        bool hit = std::any_of(sub.filters.begin(), sub.filters.end(),
                               [&](const nostr::Filter& f) { return nostr::matches(f, event); });
        if (!hit) continue;
        if (!conn) {
          conn = entry.conn.lock();
          if (!conn || readRefusal(*conn)) break;
          const RelayConfig& config = conn->hub().config;
          if (!restricted) restricted = audienceRestricts(config, event);
          if (*restricted && !audienceAdmits(config, event, conn->authenticated())) break;
        }
        copies.push_back({conn, id});
      }
    }
  }
  const size_t sent = copies.size();
  if (sent == 0) {
    if (queued) queued();
    return 0;
  }
  const size_t groups = (sent + kCopiesPerTask - 1) / kCopiesPerTask;
  auto spread = std::make_shared<Spread>(event, std::move(copies), std::move(live), std::move(queued), groups);
  for (size_t g = 1; g < groups; g++) boost::asio::post(pool, [spread, g] { queueGroup(*spread, g); });
  queueGroup(*spread, 0);
  return sent;
}

}  // namespace tiervale::relay
