// The community relay's metrics beside the framework's (relay/relay_metrics.h): the
// store's write batches and file size, the members of the tree and the profile lookups;
// and the routes of the metrics listener.
//
// Thread-safety: the series may be used from any thread; the routes' handlers run on the
// web pool, concurrently.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>

#include "app/profiles/profile_lookup.h"
#include "app/membership/whitelist.h"
#include "notehold/lmdb_backend.h"
#include "relay/http/http.h"

namespace tiervale::app {

struct AppMetrics {
  explicit AppMetrics(prometheus::Registry& registry);

  prometheus::Histogram& writeBatchRequests;
  prometheus::Histogram& commitSeconds;
  prometheus::Gauge& storeUsedBytes;
  prometheus::Gauge& storeMapSizeBytes;
  prometheus::Gauge& members;
  std::array<prometheus::Counter*, static_cast<size_t>(ProfileSource::kSources)> profileLookups;
};

// The store's write-batch observer that fills the two histograms.
notehold::WriteBatchObserver writeBatchObserver(AppMetrics& metrics);
// The profile lookup's observer that counts lookups by where the answer came from.
std::function<void(ProfileSource)> profileLookupObserver(AppMetrics& metrics);

struct MetricsDeps {
  prometheus::Registry& registry;
  AppMetrics& metrics;
  notehold::LMDBBackend& db;
  const Whitelist& whitelist;
  // A read replica's: its round health (an error makes /healthz 503) and the refresh of
  // its lag gauge before a scrape. Empty: none.
  std::function<util::Status()> health;
  std::function<void()> beforeScrape;
};

// GET (or HEAD) "/metrics": the registry in the Prometheus text format, the store's size
// and the member count read at that moment.
relay::HttpResponse metricsReply(const MetricsDeps& deps, const relay::HttpRequest& request);
// GET (or HEAD) "/healthz": 200 "ok" when the store answers a read and deps.health (if
// any) is ok, else 503 "store unavailable: ..." or 503 with the health's error.
relay::HttpResponse healthReply(const MetricsDeps& deps, const relay::HttpRequest& request);

// Registers "/metrics" and "/healthz"; every other path or method is 404. The referenced
// objects must outlive the router.
void registerMetricsRoutes(relay::Router& router, MetricsDeps deps);

}  // namespace tiervale::app
