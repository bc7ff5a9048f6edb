/*
 * Keeps the local store level with the listed relays, using one thread per relay that alternates a
 * round with an interruptible wait. A round lists the local events, reconciles them with the relay
 * and feeds each downloaded event to a SyncImport, whose counts go into the log line. The threads
 * share the store, the pool and the stop signal.
 */
#include "app/sync/sync_from.h"

#include <fmt/format.h>

#include "app/sync/sync_local.h"
#include "client/relay_sync.h"
#include "notehold/store.h"

namespace tiervale::app {

namespace {

client::PoolOptions poolFor(const std::vector<std::string>& urls) {
  client::PoolOptions options;
  options.trustedUrls = urls;  // the operator's own choices: any address
  return options;
}

}  // namespace

SyncFrom::SyncFrom(std::vector<std::string> urls, std::chrono::seconds interval,
                   notehold::LMDBBackend& db, const util::Logger& log)
    : urls_(std::move(urls)),
      interval_(interval),
      db_(db),
      log_(log),
      ctx_(util::Context::withCancel(util::Context::background())),
      pool_(poolFor(urls_)) {}

SyncFrom::~SyncFrom() { stop(); }

void SyncFrom::start() {
  // Each thread keeps a reference to its element of urls_, which is const and outlives the threads
  // because the destructor joins them.
  for (const std::string& url : urls_) threads_.emplace_back([this, &url] { run(url); });
}

void SyncFrom::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ctx_.cancel();
  // One condition variable serves every relay's thread, so all must be woken; mu_ is free again
  // before the joins, since each thread takes it after its round.
  wake_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void SyncFrom::run(const std::string& url) {
  for (;;) {
    if (ctx_.done()) return;
    round(url);
    std::unique_lock lock(mu_);
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
  }
}

void SyncFrom::round(const std::string& url) {
  auto started = std::chrono::steady_clock::now();
  // A fresh import for each round makes its counts start at zero; it must outlive the sync call,
  // whose callback holds it by reference.
  SyncImport import(db_);
  client::SyncReport report;
  auto items = localItems(db_, ctx_, nostr::Filter{});
  if (!items.ok()) {
    // Without the local items there is nothing to reconcile, so the sync is skipped, but the round
    // still logs its failure.
    report.error = items.status();
  } else {
    client::SyncOptions options;
    options.direction = client::SyncDirection::Down;
    client::LocalSide side{[this](const std::vector<std::string>& ids) { return storedEvents(db_, ids); },
                           [&import](nostr::Event event) { import.add(std::move(event)); }};
    report = client::syncWithRelay(pool_, ctx_, url, *items, options, side);
  }
  SyncImport::Outcome stored = import.finish();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::vector<util::LogField> fields = {{"relay", url},
                                        {"need", std::to_string(report.need)},
                                        {"stored", std::to_string(stored.stored)},
                                        {"refused", std::to_string(stored.refused + report.missing)},
                                        {"rounds", std::to_string(report.rounds)},
                                        {"banned", std::to_string(stored.banned)},
                                        {"seconds", fmt::format("{:.1f}", seconds)}};
  if (!stored.firstRefusal.empty()) fields.push_back({"first_refusal", stored.firstRefusal});
  const util::Status& error = report.error;
  if (!error.ok()) fields.insert(fields.begin(), util::errorField(error));
  log_.info(error.ok() ? "synced from relay" : "sync from relay failed", std::move(fields));
}

}  // namespace tiervale::app
