#include "app/sync/replica.h"

#include <fmt/format.h>

#include "app/moderation/member_events.h"
#include "app/sync/primary_members.h"
#include "app/sync/sync_from.h"
#include "app/sync/sync_local.h"
#include "client/tls.h"

namespace tiervale::app {

namespace {

using Clock = std::chrono::steady_clock;

prometheus::Gauge& gauge(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r).Add({});
}

client::PoolOptions poolFor(const std::string& url) {
  client::PoolOptions options;
  options.trustedUrls = {url};  // the operator's own choice: any address
  return options;
}

std::shared_ptr<boost::asio::ssl::context> tlsFor(const util::Logger& log) {
  auto tls = client::makeTlsContext();
  if (tls.ok()) return *tls;
  log.info("replica: no TLS settings for a wss primary", {util::errorField(tls.status())});
  return nullptr;
}

}  // namespace

std::string primaryWebUrl(const std::string& primaryUrl) {
  if (primaryUrl.starts_with("wss://")) return "https://" + primaryUrl.substr(6);
  if (primaryUrl.starts_with("ws://")) return "http://" + primaryUrl.substr(5);
  return primaryUrl;
}

std::string replicaWriteRefusal(const std::string& primaryUrl) {
  return "restricted: this relay is a read replica; publish to " + primaryUrl;
}

void installReplicaRefusals(relay::RelayConfig& config, const std::string& primaryUrl) {
  const std::string text = replicaWriteRefusal(primaryUrl);
  config.answerEvent.insert(config.answerEvent.begin(),
                            [text](const util::Context&, const nostr::Event&, const std::string&) {
                              return std::optional<relay::EventReply>(relay::EventReply{false, text});
                            });
}

bool replicaMayDelete(size_t n, size_t local, bool primaryHoldsNone) {
  if (n == 0) return true;
  if (primaryHoldsNone && n == local) return false;
  return n <= kReplicaDeleteFloor || static_cast<double>(n) <= kReplicaDeleteFraction * static_cast<double>(local);
}

ReplicaMetrics::ReplicaMetrics(prometheus::Registry& r)
    : lagSeconds(gauge(r, "tiervale_replica_lag_seconds",
                       "Seconds since the last good round with the primary (since the start before the first)")),
      pulled(gauge(r, "tiervale_replica_round_pulled_events", "Events the last round stored from the primary")),
      deleted(gauge(r, "tiervale_replica_round_deleted_events",
                    "Events the last round deleted because the primary no longer holds them")),
      rounds(prometheus::BuildCounter()
                 .Name("tiervale_replica_rounds_total")
                 .Help("Rounds with the primary by outcome")
                 .Register(r)),
      goodRounds(rounds.Add({{"outcome", "good"}})),
      failedRounds(rounds.Add({{"outcome", "failed"}})) {}

Replica::Replica(std::string primaryUrl, std::chrono::seconds interval, notehold::LMDBBackend& db,
                 Whitelist& members, prometheus::Registry& registry, const util::Logger& log,
                 std::function<void(const std::string& primarySelf)> afterPull)
    : url_(std::move(primaryUrl)),
      interval_(interval),
      db_(db),
      members_(members),
      log_(log),
      metrics_(registry),
      ctx_(util::Context::withCancel(util::Context::background())),
      pool_(poolFor(url_)),
      tls_(tlsFor(log)),
      afterPull_(std::move(afterPull)),
      lastGood_(Clock::now().time_since_epoch().count()) {}

Replica::~Replica() { stop(); }

void Replica::start() { thread_ = std::thread([this] { run(); }); }

void Replica::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ctx_.cancel();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

double Replica::secondsSinceGood() const {
  auto last = Clock::time_point(Clock::duration(lastGood_.load()));
  return std::chrono::duration<double>(Clock::now() - last).count();
}

util::Status Replica::health() const {
  const double since = secondsSinceGood();
  const auto most = 3 * interval_.count();
  if (since <= static_cast<double>(most)) return {};
  return util::Status::error(fmt::format(
      "no good round with the primary for {:.0f} s (the most is 3 intervals, {} s)", since, most));
}

void Replica::refreshLag() const { metrics_.lagSeconds.Set(secondsSinceGood()); }

void Replica::run() {
  for (;;) {
    if (ctx_.done()) return;
    if (round()) lastGood_ = Clock::now().time_since_epoch().count();
    refreshLag();
    std::unique_lock lock(mu_);
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
  }
}

util::Status Replica::followMembers() {
  util::Result<PrimaryMembers> list = fetchPrimaryMembers(pool_, tls_.get(), ctx_, url_);
  if (!list.ok()) {
    log_.warn("replica: the primary's member list refused; the old list is kept",
              {util::errorField(list.status()), {"relay", url_}});
    return list.status();
  }
  primarySelf_ = list->self;
  Whitelist::MirrorChange change = members_.mirrorMembers(list->members);
  if (!listTaken_) {
    // The first list after a start is the whole membership, not a change.
    listTaken_ = true;
    log_.info("replica: took the primary's member list",
              {{"members", std::to_string(members_.memberCount())}, {"relay", url_}, {"self", list->self}});
    return {};
  }
  // The same lines as the other doors write, so one search finds every change.
  for (const std::string& key : change.added)
    log_.info("member invited", {{"by", list->self}, {"pubkey", key}, {"via", "replica"}});
  for (const std::string& key : change.removed)
    log_.info("member removed", {{"by", list->self}, {"pubkey", key}, {"removed", "1"}, {"via", "replica"}});
  return {};
}

bool Replica::round() {
  auto started = Clock::now();
  util::Status members = followMembers();
  Pull pull = pullFrom(db_, pool_, ctx_, url_, true);
  if (afterPull_ && !primarySelf_.empty()) afterPull_(primarySelf_);
  util::Status error = pullError(pull);
  const std::vector<std::string>& gone = pull.report.haveIds;
  EventDeletion deletion;
  bool deletionRefused = false;
  if (error.ok() && !gone.empty()) {
    const bool primaryHoldsNone = pull.report.need == 0 && gone.size() == pull.localEvents;
    if (replicaMayDelete(gone.size(), pull.localEvents, primaryHoldsNone)) {
      deletion = deleteEventsById(db_, gone, ctx_);
      error = deletion.error;
    } else {
      deletionRefused = true;
      log_.warn("replica: the primary lacks too many of this replica's events; nothing deleted",
                {{"relay", url_},
                 {"would_delete", std::to_string(gone.size())},
                 {"events", std::to_string(pull.localEvents)},
                 {"most", fmt::format("{:.0f}% of the events (or {})", kReplicaDeleteFraction * 100,
                                      kReplicaDeleteFloor)}});
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<util::LogField> fields = pullLogFields(url_, pull, seconds);
  fields.push_back({"deleted", std::to_string(deletion.deleted)});
  fields.push_back({"members", std::to_string(members_.memberCount())});
  if (!error.ok()) fields.insert(fields.begin(), util::errorField(error));
  log_.info(error.ok() ? "replica round" : "replica round failed", std::move(fields));
  metrics_.pulled.Set(static_cast<double>(pull.tally.stored));
  metrics_.deleted.Set(static_cast<double>(deletion.deleted));
  const bool good = error.ok() && members.ok() && !deletionRefused;
  (good ? metrics_.goodRounds : metrics_.failedRounds).Increment();
  return good;
}

}  // namespace tiervale::app
