#include "app/sync/sync_from.h"

#include <fmt/format.h>

#include "app/sync/sync_local.h"

namespace tiervale::app {

namespace {

client::PoolOptions poolFor(const std::vector<std::string>& urls, const std::string& authSecretKey) {
  client::PoolOptions options;
  options.trustedUrls = urls;  // the operator's own choices: any address
  options.authSecretKey = authSecretKey;
  return options;
}

}  // namespace

SyncFrom::SyncFrom(std::vector<std::string> urls, std::chrono::seconds interval,
                   const std::string& authSecretKey, notehold::LMDBBackend& db, const util::Logger& log)
    : urls_(std::move(urls)),
      interval_(interval),
      db_(db),
      log_(log),
      ctx_(util::Context::withCancel(util::Context::background())),
      pool_(poolFor(urls_, authSecretKey)) {}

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

std::vector<util::LogField> pullLogFields(const std::string& url, const Pull& pull, double seconds) {
  std::vector<util::LogField> fields = {
      {"relay", url},
      {"need", std::to_string(pull.report.need)},
      {"stored", std::to_string(pull.tally.stored)},
      {"refused", std::to_string(pull.tally.refusedTotal())},
      {"missing", std::to_string(pull.report.missing)},
      {"banned", std::to_string(pull.tally.banned)},
      {"rounds", std::to_string(pull.report.rounds)},
      {"seconds", fmt::format("{:.1f}", seconds)}};
  if (!pull.tally.firstBad.empty())
    fields.push_back({"first_refusal", pull.tally.firstBad.front().reason + ": " + pull.tally.firstBad.front().detail});
  return fields;
}

util::Status pullError(const Pull& pull) {
  if (!pull.report.error.ok()) return pull.report.error;
  if (!pull.stored.ok()) return util::Status::wrap("storing stopped", pull.stored);
  // A relay that names events and then withholds them would otherwise pass for level.
  if (pull.report.missing > 0)
    return util::Status::error(fmt::format("the relay did not deliver {} of the {} events it named",
                                           pull.report.missing, pull.report.need));
  return {};
}

void SyncFrom::round(const std::string& url) {
  auto started = std::chrono::steady_clock::now();
  Pull pull = pullFrom(db_, pool_, ctx_, url, false);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::vector<util::LogField> fields = pullLogFields(url, pull, seconds);
  util::Status error = pullError(pull);
  if (error.ok()) return log_.info("synced from relay", std::move(fields));
  fields.insert(fields.begin(), util::errorField(error));
  log_.warn("sync from relay failed", std::move(fields));
}

}  // namespace tiervale::app
