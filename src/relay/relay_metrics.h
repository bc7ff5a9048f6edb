// The relay framework's metrics in the process's Prometheus registry. Every series is
// resolved here, once, so that counting on the hot paths is one atomic add on a series
// already at hand: no label lookup and no lock per event. Counts that grow per event
// (stored events sent, live deliveries) are added once per REQ or per broadcast.
//
// Thread-safety: every member may be used from any thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <string_view>

namespace tiervale::relay {

// Client messages, by what they were recognised as.
enum class MessageType { Event, Req, Count, Close, Auth, NegOpen, NegMsg, NegClose, Ignored, kTypes };

// Why the relay ended a connection whose client did not read.
enum class DropReason { OutputBound, WriteDeadline, kReasons };

// The abuse limits that refuse something: a connection over the per-address or the total
// bound, an EVENT or a REQ over its connection's rate. (Outsiders' reports refused by
// size or hourly count show as events "blocked" and "rate-limited".)
enum class LimitKind { ConnectionsPerAddress, Connections, Events, Reqs, kKinds };

// What became of a published event: the accepted outcomes (Concealed: refused, but
// answered as accepted), then the refusals by the machine-readable prefix of the OK text.
enum class EventOutcome {
  Stored, Duplicate, Deletion, Concealed, Ephemeral, Invalid, Blocked, Error, RateLimited, AuthRequired,
  Replaced, Deleted, Other,
  kOutcomes
};

// The refusal outcome of an OK text by its prefix ("blocked: ..." is Blocked); Other for
// a prefix not listed above.
EventOutcome refusalOutcome(std::string_view okText);

struct RelayMetrics {
  explicit RelayMetrics(prometheus::Registry& registry);

  prometheus::Counter& message(MessageType t) const { return *messages[static_cast<size_t>(t)]; }
  prometheus::Counter& event(EventOutcome o) const { return *events[static_cast<size_t>(o)]; }
  prometheus::Counter& dropped(DropReason r) const { return *drops[static_cast<size_t>(r)]; }
  prometheus::Counter& limited(LimitKind k) const { return *limits[static_cast<size_t>(k)]; }
  // One HTTP request answered on the public port. Looks its series up (a lock and a
  // hash): web requests are not a hot path.
  void countHttp(std::string_view route, int status) const;

  prometheus::Gauge& connectionsOpen;
  prometheus::Counter& connectionsAccepted;
  std::array<prometheus::Counter*, static_cast<size_t>(DropReason::kReasons)> drops;
  std::array<prometheus::Counter*, static_cast<size_t>(MessageType::kTypes)> messages;
  std::array<prometheus::Counter*, static_cast<size_t>(EventOutcome::kOutcomes)> events;
  std::array<prometheus::Counter*, static_cast<size_t>(LimitKind::kKinds)> limits;
  prometheus::Counter& reqs;
  // From the REQ's arrival to its EOSE being queued. One short lock per REQ (the
  // library's histograms hold one), none per event.
  prometheus::Histogram& reqEoseSeconds;
  prometheus::Counter& storedEventsSent;
  prometheus::Counter& liveDeliveries;
  // From the store's report that a published event is committed to the write of its
  // first and of its last copy to a live subscriber; one observation each per broadcast
  // that reached someone (live_delivery.h).
  prometheus::Histogram& liveFirstWriteSeconds;
  prometheus::Histogram& liveLastWriteSeconds;
  prometheus::Family<prometheus::Counter>& httpRequests;
};

}  // namespace tiervale::relay
