/*
 * Feeds the Prometheus registry and serves it over HTTP. Write batches and profile lookups are
 * counted as they happen, through the two observers; the store's size and the member count are
 * read when /metrics is asked, just before the registry is serialised. /healthz uses no metric: it
 * reads from the store, then asks the optional health hook. AppMetrics must be built first, since
 * the observers and the routes hold references to it.
 */
#include "app/metrics.h"

#include <prometheus/text_serializer.h>

#include <chrono>

namespace tiervale::app {
namespace {

// The order must be that of ProfileSource, since the constructor pairs label i with counter i. The
// assertion compares the counts alone, so swapping two names would still compile and mislabel both
// series.
constexpr const char* kSourceLabels[] = {"cache", "store", "remote", "none"};
static_assert(std::size(kSourceLabels) == static_cast<size_t>(ProfileSource::kSources));

// The registry owns the series, so the returned reference is good only while the registry lives.
// Empty labels give the family one unlabelled series.
prometheus::Gauge& gauge(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r).Add({});
}

prometheus::Histogram& histogram(prometheus::Registry& r, const char* name, const char* help,
                                 prometheus::Histogram::BucketBoundaries buckets) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(r).Add({}, std::move(buckets));
}

bool isGet(const relay::HttpRequest& request) {
  return request.method == "GET" || request.method == "HEAD";
}

relay::HttpResponse notFound() { return relay::errorReply(404, "404 page not found"); }

}  // namespace

AppMetrics::AppMetrics(prometheus::Registry& r)
    : writeBatchRequests(histogram(r, "tiervale_store_write_batch_requests",
                                   "Saves and deletes carried by one write transaction",
                                   {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024})),
      commitSeconds(histogram(r, "tiervale_store_commit_duration_seconds",
                              "Time a write transaction's commit took, its disk sync included",
                              {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                               0.5, 1})),
      storeUsedBytes(gauge(r, "tiervale_store_used_bytes", "Bytes of the database's pages in use")),
      storeMapSizeBytes(gauge(r, "tiervale_store_map_size_bytes",
                              "The database's map size: the most it may grow to")),
      members(gauge(r, "tiervale_members", "Members in the invite tree, the root included")) {
  auto& lookups = prometheus::BuildCounter()
                      .Name("tiervale_profile_lookups_total")
                      .Help("Profile lookups by where the answer came from (none: nowhere)")
                      .Register(r);
  // Adding every outcome here makes it show as 0 before its first lookup, and lets the observer
  // count with a plain array index.
  for (size_t i = 0; i < profileLookups.size(); i++)
    profileLookups[i] = &lookups.Add({{"outcome", kSourceLabels[i]}});
}

notehold::WriteBatchObserver writeBatchObserver(AppMetrics& metrics) {
  return [&metrics](const notehold::WriteBatchStats& batch) {
    metrics.writeBatchRequests.Observe(static_cast<double>(batch.requests));
    metrics.commitSeconds.Observe(std::chrono::duration<double>(batch.commitTime).count());
  };
}

std::function<void(ProfileSource)> profileLookupObserver(AppMetrics& metrics) {
  return [&metrics](ProfileSource source) {
    // source must be below kSources, which is the array's size and not an outcome.
    metrics.profileLookups[static_cast<size_t>(source)]->Increment();
  };
}

relay::HttpResponse metricsReply(const MetricsDeps& deps, const relay::HttpRequest& request) {
  if (!isGet(request)) return notFound();
  // The gauges are set, and beforeScrape is run, ahead of Collect, which copies the values;
  // anything set after it would show only in the next scrape.
  notehold::LMDBBackend::SpaceStats space = deps.db.spaceStats();
  deps.metrics.storeUsedBytes.Set(static_cast<double>(space.usedBytes));
  deps.metrics.storeMapSizeBytes.Set(static_cast<double>(space.mapSize));
  deps.metrics.members.Set(static_cast<double>(deps.whitelist.memberCount()));
  if (deps.beforeScrape) deps.beforeScrape();
  relay::HttpResponse r;
  r.headers = {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}};
  r.body = prometheus::TextSerializer().Serialize(deps.registry.Collect());
  return r;
}

relay::HttpResponse healthReply(const MetricsDeps& deps, const relay::HttpRequest& request) {
  if (!isGet(request)) return notFound();
  nostr::Filter any;
  any.limit = 1;
  auto stream = deps.db.QueryEvents(request.ctx, any);
  if (!stream.ok()) return relay::errorReply(503, "store unavailable: " + stream.status().message());
  // An empty store is healthy too, so whether an event was found is not looked at.
  nostr::Event first;
  (*stream)->next(first);
  if (deps.health)
    if (util::Status health = deps.health(); !health.ok()) return relay::errorReply(503, health.message());
  relay::HttpResponse r;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = "ok";
  return r;
}

// Each handler keeps its own copy of deps: the two hooks are copied, the other members are
// references.
void registerMetricsRoutes(relay::Router& router, MetricsDeps deps) {
  router.handle("/metrics", [deps](const relay::HttpRequest& r) { return metricsReply(deps, r); });
  router.handle("/healthz", [deps](const relay::HttpRequest& r) { return healthReply(deps, r); });
}

}  // namespace tiervale::app
