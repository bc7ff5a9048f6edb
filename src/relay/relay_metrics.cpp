#include "relay/relay_metrics.h"

#include <string>

namespace tiervale::relay {
namespace {

using prometheus::Counter;
using prometheus::Family;

Family<Counter>& counters(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}

Counter& counter(prometheus::Registry& r, const char* name, const char* help) {
  // An empty label set gives the family a single counter, which is exported as 0 before anything
  // is counted.
  return counters(r, name, help).Add({});
}

// A label's position is the numeric value of its enum member. The assertion below catches a
// missing or extra label, but not two in the wrong order, which would compile and count under the
// wrong name.
constexpr const char* kMessageLabels[] = {"EVENT", "REQ",     "COUNT",     "CLOSE",  "AUTH",
                                          "NEG-OPEN", "NEG-MSG", "NEG-CLOSE", "ignored"};
static_assert(std::size(kMessageLabels) == static_cast<size_t>(MessageType::kTypes));

constexpr const char* kDropLabels[] = {"output_bound", "write_deadline"};
static_assert(std::size(kDropLabels) == static_cast<size_t>(DropReason::kReasons));

constexpr const char* kOutcomeLabels[] = {"stored",  "duplicate", "deletion", "concealed", "ephemeral",
                                          "invalid", "blocked",   "error",
                                          "rate-limited", "auth-required", "replaced",
                                          "deleted", "other"};
static_assert(std::size(kOutcomeLabels) == static_cast<size_t>(EventOutcome::kOutcomes));

constexpr const char* kLimitLabels[] = {"connections_per_address", "connections", "events", "reqs"};
static_assert(std::size(kLimitLabels) == static_cast<size_t>(LimitKind::kKinds));

// Seconds, from a millisecond (or from a quarter of one) to ten seconds.
const prometheus::Histogram::BucketBoundaries kSeconds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                       0.25,  0.5,    1,     2.5,  5,     10};
// Bounds are upper limits in ascending order: 0.0004 s falls in the 0.0005 bucket here, but would
// fall in the 0.001 one of kSeconds. Anything above 10 s is counted only in the implicit last
// bucket.
const prometheus::Histogram::BucketBoundaries kFineSeconds{
    0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

prometheus::Histogram& histogram(prometheus::Registry& r, const char* name, const char* help,
                                 const prometheus::Histogram::BucketBoundaries& buckets) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(r).Add({}, buckets);
}

// N comes from the label table, so the array has one counter per label, in the table's order. The
// family owns the counters, and the pointers stay valid as long as it keeps them.
template <size_t N>
std::array<Counter*, N> labelled(Family<Counter>& family, const char* label,
                                 const char* const (&values)[N]) {
  std::array<Counter*, N> out{};
  for (size_t i = 0; i < N; i++) out[i] = &family.Add({{label, values[i]}});
  return out;
}

}  // namespace

// Classifies a refusal by the text before its first colon: "blocked: too many" is looked up as
// "blocked". Without a colon the whole text is compared, and an empty or unknown one gives Other.
EventOutcome refusalOutcome(std::string_view okText) {
  std::string_view prefix = okText.substr(0, okText.find(':'));
  // Starts at Invalid because the labels before it are not refusal prefixes; a text that begins
  // "duplicate:" therefore ends up as Other.
  for (size_t i = static_cast<size_t>(EventOutcome::Invalid); i < std::size(kOutcomeLabels); i++)
    if (prefix == kOutcomeLabels[i]) return static_cast<EventOutcome>(i);
  return EventOutcome::Other;
}

RelayMetrics::RelayMetrics(prometheus::Registry& r)
    : connectionsOpen(prometheus::BuildGauge()
                          .Name("tiervale_websocket_connections_open")
                          .Help("WebSocket connections open now")
                          .Register(r)
                          .Add({})),
      connectionsAccepted(counter(r, "tiervale_websocket_connections_accepted_total",
                                  "WebSocket connections accepted")),
      drops(labelled(counters(r, "tiervale_websocket_connections_dropped_total",
                              "WebSocket connections ended for a client that did not read: "
                              "its queued output passed the bound, or a write missed its "
                              "deadline"),
                     "reason", kDropLabels)),
      messages(labelled(counters(r, "tiervale_client_messages_total",
                                 "Client messages by type (ignored: unrecognised)"),
                        "type", kMessageLabels)),
      events(labelled(counters(r, "tiervale_events_total",
                               "Published events by outcome: accepted, refused but answered "
                               "as accepted (concealed), or refused by the prefix of the OK "
                               "text"),
                      "outcome", kOutcomeLabels)),
      limits(labelled(counters(r, "tiervale_limit_refusals_total",
                               "Refusals by the abuse limits: connections over the per-address "
                               "or total bound, EVENTs and REQs over their connection's rate"),
                      "limit", kLimitLabels)),
      reqs(counter(r, "tiervale_reqs_total", "REQ messages handled")),
      reqEoseSeconds(histogram(r, "tiervale_req_eose_duration_seconds", "Time from a REQ's arrival to its EOSE",
                               kSeconds)),
      storedEventsSent(counter(r, "tiervale_stored_events_sent_total",
                               "Stored events sent in answer to REQs")),
      liveDeliveries(counter(r, "tiervale_live_deliveries_total",
                             "Published events sent to matching live subscriptions")),
      liveFirstWriteSeconds(histogram(r, "tiervale_live_first_write_seconds",
                                      "Time from the store's report that a published event is committed "
                                      "to the write of its first copy to a live subscriber",
                                      kFineSeconds)),
      liveLastWriteSeconds(histogram(r, "tiervale_live_last_write_seconds",
                                     "Time from the store's report that a published event is committed "
                                     "to the write of its last copy to a live subscriber",
                                     kFineSeconds)),
      httpRequests(counters(r, "tiervale_http_requests_total",
                            "HTTP requests on the public port by route and status")) {}

// Add() returns the existing counter when this pair of labels has been seen before and creates one
// otherwise. Each new pair is a further time series that stays in the registry, so route should
// come from a small fixed set and not from raw request paths. One route answered with 200 and 404
// makes two series.
void RelayMetrics::countHttp(std::string_view route, int status) const {
  httpRequests.Add({{"route", std::string(route)}, {"status", std::to_string(status)}}).Increment();
}

}  // namespace tiervale::relay
