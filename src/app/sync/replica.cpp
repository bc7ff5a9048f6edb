#include "app/sync/replica.h"

#include <fmt/format.h>

#include "app/moderation/member_events.h"
#include "app/sync/primary_members.h"
#include "app/sync/sync_from.h"
#include "app/sync/sync_local.h"
#include "client/tls.h"
#include "util/unix_time.h"

namespace tiervale::app {

namespace {

using Clock = std::chrono::steady_clock;

// The registry owns the gauge, so the reference holds for as long as the registry lives; Add({})
// makes the single series without labels.
prometheus::Gauge& gauge(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r).Add({});
}

client::PoolOptions poolFor(const ReplicaOptions& replica) {
  client::PoolOptions options;
  options.trustedUrls = {replica.primaryUrl};  // the operator's own choice: any address
  options.authSecretKey = replica.authSecretKey;
  return options;
}

// A failure is logged and gives null instead of ending construction; followMembers hands that null
// on to the fetch.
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
  // Inserted at the front, it runs ahead of the hooks already there, so install it after them. The
  // text is captured by value because the lambda outlives this call.
  config.answerEvent.insert(config.answerEvent.begin(),
                            [text](const util::Context&, const nostr::Event&, const std::string&) {
                              return std::optional<relay::EventReply>(relay::EventReply{false, text});
                            });
}

// With 200 local events, 15 may go (the fraction allows 20) but 25 may not; with 50, the floor
// still lets 10 go where the fraction allows 5. The primaryHoldsNone test has to come before the
// floor, which would otherwise let a store of 3 events be emptied.
bool replicaMayDelete(size_t n, size_t local, bool primaryHoldsNone) {
  if (n == 0) return true;
  if (primaryHoldsNone && n == local) return false;
  return n <= kReplicaDeleteFloor || static_cast<double>(n) <= kReplicaDeleteFraction * static_cast<double>(local);
}

// The rounds family must stay declared before the two counters made from it, as members are
// initialised in declaration order. Adding both outcomes here exports them at 0 before the first
// round ends.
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

Replica::Replica(ReplicaOptions options, notehold::LMDBBackend& db, Whitelist& members,
                 prometheus::Registry& registry, const util::Logger& log)
    : options_(std::move(options)),
      url_(options_.primaryUrl),
      db_(db),
      members_(members),
      log_(log),
      metrics_(registry),
      ctx_(util::Context::withCancel(util::Context::background())),
      pool_(poolFor(options_)),
      tls_(tlsFor(log)),
      pin_(options_.primarySelf, options_.pinPath),
      budget_(options_.dailyDeleteFraction),
      lastGood_(Clock::now().time_since_epoch().count()) {}

Replica::~Replica() { stop(); }

util::Status Replica::start() {
  if (util::Status st = pin_.load(); !st.ok()) return st;
  thread_ = std::thread([this] { run(); });
  return {};
}

// stopping_ is set under mu_ so that run cannot test it, miss the notify and sleep a whole
// interval. The lock is dropped before the join because run takes mu_ after its round. A second
// call finds nothing to join.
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
  const auto most = 3 * options_.interval.count();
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
    if (wake_.wait_for(lock, options_.interval, [this] { return stopping_; })) return;
  }
}

util::Status Replica::checkPrimary(std::string& self) {
  util::Result<std::string> named = fetchPrimarySelf(tls_.get(), ctx_, url_);
  if (!named.ok()) return named.status();
  if (util::Status st = pin_.check(*named); !st.ok()) {
    log_.warn("replica: the primary names another relay key; nothing is taken from it",
              {util::errorField(st), {"relay", url_}});
    return st;
  }
  if (pin_.pinnedNow())
    log_.info("replica: pinned the primary's relay key", {{"path", options_.pinPath}, {"self", *named}});
  self = std::move(*named);
  return {};
}

util::Status Replica::followMembers(const std::string& self) {
  util::Result<PrimaryMembers> list = fetchPrimaryMembers(pool_, ctx_, url_, self);
  if (!list.ok()) {
    log_.warn("replica: the primary's member list refused; the old list is kept",
              {util::errorField(list.status()), {"relay", url_}});
    return util::Status::wrap("member list", list.status());
  }
  Whitelist::MirrorChange change = members_.mirrorMembers(list->members);
  if (!listTaken_) {
    // The first list after a start is the whole membership, not a change.
    listTaken_ = true;
    log_.info("replica: took the primary's member list",
              {{"members", std::to_string(members_.memberCount())}, {"relay", url_}, {"self", self}});
    return {};
  }
  // The same lines as the other doors write, so one search finds every change.
  for (const std::string& key : change.added)
    log_.info("member invited", {{"by", self}, {"pubkey", key}, {"via", "replica"}});
  for (const std::string& key : change.removed)
    log_.info("member removed", {{"by", self}, {"pubkey", key}, {"removed", "1"}, {"via", "replica"}});
  return {};
}

util::Status Replica::deleteGone(const Pull& pull, size_t& deleted) {
  const std::vector<std::string>& gone = pull.report.haveIds;
  if (gone.empty()) return {};
  const int64_t now = util::unixNow();
  const bool primaryHoldsNone = pull.report.need == 0 && gone.size() == pull.localEvents;
  std::string most;
  if (!replicaMayDelete(gone.size(), pull.localEvents, primaryHoldsNone))
    most = fmt::format("{:.0f}% of the events (or {}) in a round", kReplicaDeleteFraction * 100, kReplicaDeleteFloor);
  else if (!budget_.allows(gone.size(), pull.localEvents, now))
    most = fmt::format("{} in 24 hours ({} deleted already)", budget_.most(pull.localEvents), budget_.recent(now));
  if (!most.empty()) {
    log_.warn("replica: the primary lacks too many of this replica's events; nothing deleted",
              {{"relay", url_},
               {"would_delete", std::to_string(gone.size())},
               {"events", std::to_string(pull.localEvents)},
               {"most", most}});
    return util::Status::error(fmt::format("deletions refused: {} would be deleted, the most is {}", gone.size(), most));
  }
  EventDeletion deletion = deleteEventsById(db_, gone, ctx_);
  deleted = deletion.deleted;
  budget_.record(deletion.deleted, now);
  return deletion.error;
}

bool Replica::round() {
  auto started = Clock::now();
  std::string self;
  util::Status error = checkPrimary(self);
  Pull pull;
  size_t deleted = 0;
  if (error.ok()) {
    util::Status members = followMembers(self);
    pull = pullFrom(db_, pool_, ctx_, url_, true);
    error = pullError(pull);
    if (error.ok()) error = deleteGone(pull, deleted);
    if (error.ok()) error = members;
    if (options_.afterPull) options_.afterPull(self);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<util::LogField> fields = pullLogFields(url_, pull, seconds);
  fields.push_back({"deleted", std::to_string(deleted)});
  fields.push_back({"members", std::to_string(members_.memberCount())});
  const bool good = error.ok();
  if (good) {
    log_.info("replica round", std::move(fields));
  } else {
    fields.insert(fields.begin(), util::errorField(error));
    log_.warn("replica round failed", std::move(fields));
  }
  metrics_.pulled.Set(static_cast<double>(pull.tally.stored));
  metrics_.deleted.Set(static_cast<double>(deleted));
  (good ? metrics_.goodRounds : metrics_.failedRounds).Increment();
  return good;
}

}  // namespace tiervale::app
