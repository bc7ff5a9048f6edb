// Serving: start-up, relay wiring and the orderly stop.
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include <prometheus/registry.h>

#include "app/commands.h"
#include "app/management/management_api.h"
#include "app/web/components.h"
#include "app/web/handler.h"
#include "app/metrics.h"
#include "app/profiles/profile_lookup.h"
#include "app/policy/gift_wraps.h"
#include "app/policy/relay_policy.h"
#include "app/settings.h"
#include "app/sync/replica.h"
#include "app/sync/sync_from.h"
#include "app/media/media_routes.h"
#include "app/membership/invite_codes.h"
#include "app/membership/membership_actions.h"
#include "app/membership/member_readers.h"
#include "app/membership/membership_journal.h"
#include "app/membership/membership_protocol.h"
#include "app/membership/relay_key.h"
#include "app/membership/whitelist.h"
#include "app/moderation/event_bans.h"
#include "app/moderation/member_events.h"
#include "app/rooms/room_policy.h"
#include "app/rooms/rooms.h"
#include "notehold/lmdb_backend.h"
#include "notehold/store.h"
#include "relay/relay_config.h"
#include "relay/server.h"
#include "util/memory_trim.h"
#include "util/logger.h"

namespace {

using namespace tiervale;

constexpr const char* kSoftwareUrl = "https://github.com/tiervale/tiervale";

// Test-only: TIERVALE_TEST_PING_SECONDS, TIERVALE_TEST_READ_TIMEOUT_SECONDS,
// TIERVALE_TEST_WRITE_TIMEOUT_SECONDS, TIERVALE_TEST_HEADER_TIMEOUT_SECONDS,
// TIERVALE_TEST_IDLE_TIMEOUT_SECONDS and TIERVALE_TEST_NEG_IDLE_SECONDS shorten the ping
// interval, the read deadline, the write deadline, the HTTP header deadline, the
// keep-alive idle time and the reconciliation idle time so that end-to-end tests of a
// silent, slow or stalled client take seconds; TIERVALE_TEST_NEG_MAX_ITEMS lowers the
// events one reconciliation may cover, so that the bound is met without storing half a
// million, TIERVALE_TEST_NEG_ITEMS_PER_TOKEN the events a REQ token pays for in a
// NEG-OPEN's weight, so that the weight shows over a small store;
// TIERVALE_TEST_EXPIRY_SWEEP_SECONDS shortens the time between two sweeps of expired
// events, so that their deletion is seen within seconds.
// Absent or not a positive number: the normal values.
std::optional<int> testNumber(const app::EnvLookup& env, const char* name) {
  auto text = env(name);
  if (!text) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value <= 0) return std::nullopt;
  return value;
}

std::optional<std::chrono::seconds> testSeconds(const app::EnvLookup& env, const char* name) {
  auto value = testNumber(env, name);
  if (!value) return std::nullopt;
  return std::chrono::seconds(*value);
}

// Connections in all when MAX_CONNECTIONS is absent: below the descriptor limit, keeping a
// reserve for the database, the membership file's rewrites and the outbound lookups.
size_t connectionBound(int64_t configured) {
  if (configured >= 0) return static_cast<size_t>(configured);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  size_t descriptors = limit.rlim_cur;
  size_t reserve = 64 + descriptors / 20;
  return descriptors > reserve ? descriptors - reserve : 1;
}

relay::ServerOptions serverOptions(const app::Settings& s, const app::EnvLookup& env) {
  relay::ServerOptions options;
  options.domain = s.Domain;
  options.trustedProxies = s.TrustedProxies;
  options.metricsAddress = s.MetricsAddr;
  options.maxConnectionsPerAddress = static_cast<size_t>(s.MaxConnectionsPerIp);
  options.maxConnections = connectionBound(s.MaxConnections);
  options.rates = {static_cast<double>(s.EventsPerSecond), static_cast<double>(s.EventBurst),
                   static_cast<double>(s.ReqsPerSecond), static_cast<double>(s.ReqBurst)};
  if (auto header = testSeconds(env, "TIERVALE_TEST_HEADER_TIMEOUT_SECONDS"))
    options.headerTimeout = *header;
  if (auto idle = testSeconds(env, "TIERVALE_TEST_IDLE_TIMEOUT_SECONDS")) options.idleTimeout = *idle;
  if (auto ping = testSeconds(env, "TIERVALE_TEST_PING_SECONDS")) options.pingInterval = *ping;
  if (auto read = testSeconds(env, "TIERVALE_TEST_READ_TIMEOUT_SECONDS")) options.readTimeout = *read;
  if (auto write = testSeconds(env, "TIERVALE_TEST_WRITE_TIMEOUT_SECONDS"))
    options.writeTimeout = *write;
  if (auto idle = testSeconds(env, "TIERVALE_TEST_NEG_IDLE_SECONDS")) options.negIdleTimeout = *idle;
  if (auto most = testNumber(env, "TIERVALE_TEST_NEG_MAX_ITEMS"))
    options.negMaxItems = static_cast<size_t>(*most);
  if (auto weight = testNumber(env, "TIERVALE_TEST_NEG_ITEMS_PER_TOKEN"))
    options.negItemsPerToken = static_cast<size_t>(*weight);
  return options;
}

void installStorage(relay::RelayConfig& config, notehold::LMDBBackend& db) {
  config.storeEvent.push_back([&db](const util::Context&, const nostr::Event& event,
                                    relay::WriteDone done) { db.SaveEventAsync(event, std::move(done)); });
  config.announceWrite = [&db] { return db.AnnounceWrite(); };
  config.queryEvents.push_back([&db](const util::Context& ctx, const nostr::Filter& filter) {
    return db.QueryEvents(ctx, filter);
  });
  config.queryAllEvents.push_back([&db](const util::Context& ctx, const nostr::Filter& filter) {
    return db.QueryAllEvents(ctx, filter);
  });
  config.deleteEvent.push_back([&db](const util::Context&, const nostr::Event& event,
                                     relay::WriteDone done) { db.DeleteEventAsync(event, std::move(done)); });
  config.duplicateError = notehold::ErrDupEvent;
}

}  // namespace

namespace tiervale::app {

int runRelay(const EnvLookup& env) {
  // Past a file size limit a write fails with EFBIG, which the store reports, instead of
  // the signal ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  util::Logger log;

  auto settings = app::readSettings(env);
  if (!settings.ok())
    log.fatal("failed to read settings from environment", {util::errorField(settings.status())});
  const app::Settings& s = *settings;

  // Every layer that counts gets its series from this one registry.
  prometheus::Registry registry;
  app::AppMetrics metrics(registry);

  auto relayKey = app::loadRelayKey(s.RelaySecretKeyFile);
  if (!relayKey.ok()) log.fatal("failed to load the relay key", {util::errorField(relayKey.status())});
  if (relayKey->created)
    log.info("created the relay key: keep this file with the relay (it signs the relay's own events)",
             {{"path", s.RelaySecretKeyFile}, {"self", relayKey->key.publicHex}});

  app::Whitelist whitelist(s.UserdataPath, s.RelayPubkey);
  const bool isReplica = !s.ReplicaOf.empty();
  // A replica's members are its primary's, taken each round; its own file is left alone.
  if (isReplica) whitelist.mirrorPrimary(app::primaryWebUrl(s.ReplicaOf));
  app::InviteCodes codes(app::inviteCodesPath(s.UserdataPath), s.InviteCodeMaxAge);
  app::MembershipJournal journal(app::membershipJournalPath(s.UserdataPath));
  relay::RelayConfig config;
  notehold::LMDBBackend db;
  db.MaxLimit = 500;
  db.ExpirySweepInterval = testSeconds(env, "TIERVALE_TEST_EXPIRY_SWEEP_SECONDS")
                               .value_or(std::chrono::seconds(30));
  db.OnWriteBatch = app::writeBatchObserver(metrics);
  app::LookupConfig lookup;
  lookup.relayListRelays = s.RelayListRelays;
  lookup.profileRelays = s.ProfileRelays;
  lookup.allowPrivateRelays = s.AllowPrivateRelays;
  lookup.counted = app::profileLookupObserver(metrics);
  app::LookupSystem sys(std::move(lookup), &db);

  db.Path = s.DatabasePath;
  if (util::Status st = db.Init(); !st.ok())
    log.fatal("failed to initialize database", {util::errorField(st)});
  log.debug("initialized database", {{"path", s.DatabasePath}});

  config.info.name = s.RelayName;
  config.info.description = s.RelayDescription;
  config.info.pubkey = s.RelayPubkey;
  config.info.contact = s.RelayContact;
  config.info.icon = s.RelayIcon;
  config.info.software = kSoftwareUrl;
  config.info.restrictedWrites = true;
  config.info.maxLimit = db.MaxLimit;
  installStorage(config, db);
  config.rejectEvent.push_back(app::rejectBannedEvents(db));
  app::installPolicy(config, whitelist, notehold::RelayWrapper{&db}, s.MaxOutsiderReportsPerHour,
                     app::admittedKinds(s.ExtraKinds), s.MembersOnlyReading, log,
                     relayKey->key.publicHex);
  // Replicas read as members read; they are never members.
  const app::MemberReaders readers(whitelist, s.ReplicaKeys);
  app::installGiftWraps(config, whitelist, readers, db,
                        {static_cast<double>(s.GiftWrapsPerSecond), static_cast<double>(s.GiftWrapBurst),
                         s.MaxInboxWraps});
  const relay::ServerOptions options = serverOptions(s, env);
  app::MembershipActions actions(whitelist, codes, relayKey->key, s, db, log);
  actions.useBanList(db);
  // A replica makes no membership events of its own (its members are the primary's) and
  // takes no writes.
  if (isReplica)
    app::installReplicaRefusals(config, s.ReplicaOf);
  else
    app::installMembershipProtocol(config, actions, config.queryAllEvents.front(), options.maxMessageBytes);
  if (s.MembersOnlyReading) app::installMembersOnlyReading(config, readers);

  if (util::Status st = whitelist.loadWhitelist(); !st.ok())
    log.fatal("failed to load whitelist", {util::errorField(st)});
  if (whitelist.isPublicKeyInWhitelist(relayKey->key.publicHex))
    log.fatal("the relay's own key is a member of the tree: give the relay a key of its own",
              {{"path", s.RelaySecretKeyFile}, {"self", relayKey->key.publicHex}});
  if (util::Status st = codes.load(); !st.ok())
    log.fatal("failed to load invite codes", {util::errorField(st)});
  app::Moderator moderator{whitelist, db, s.RelayPubkey, log, actions};
  app::MediaMetrics mediaMetrics(registry);
  app::MediaService media(s, db, moderator, log, &mediaMetrics, isReplica);
  if (util::Status st = media.open(); !st.ok())
    log.fatal("failed to open the media directory", {{"path", s.MediaPath}, util::errorField(st)});
  // A replica's rooms are its primary's, followed after each round; it takes no writes.
  app::Rooms rooms(moderator, relayKey->key, s.OnlyRootCreatesRooms, log);
  if (isReplica) {
    app::installRoomReading(config, rooms, readers);
  } else {
    if (util::Status st = rooms.load(); !st.ok()) log.fatal("failed to load the rooms", {util::errorField(st)});
    app::installRooms(config, rooms, readers);
  }
  // A replica's tree is its primary's: it has no changes of its own to finish.
  if (!isReplica) {
    if (util::Status st = journal.load(); !st.ok())
      log.fatal("failed to load the membership journal", {util::errorField(st)});
    actions.useJournal(journal);
    actions.addRemovalStep(app::eventDeletionStep(db));
    actions.addRemovalStep(app::inboxDeletionStep(db));
    actions.addRemovalStep(app::mediaDeletionStep(media));
    actions.addRemovalStep(app::roomLeavingStep(rooms));
    actions.resume();
  }

  app::registerMediaRoutes(config.router, media);
  app::registerWebRoutes(config.router, {s, whitelist, db, sys, actions, moderator, &media, &rooms});
  app::installManagementApi(config, {s, whitelist, db, actions, moderator});
  std::optional<app::Replica> replica;
  if (isReplica) {
    app::ReplicaOptions follow;
    follow.primaryUrl = s.ReplicaOf;
    follow.interval = std::chrono::seconds(s.SyncInterval);
    follow.authSecretKey = relayKey->key.secretHex;
    follow.primarySelf = s.PrimarySelf;
    follow.pinPath = app::primaryPinPath(s.DatabasePath);
    follow.dailyDeleteFraction = static_cast<double>(s.ReplicaDailyDeletePercent) / 100;
    follow.afterPull = [&rooms](const std::string& primarySelf) { rooms.follow(primarySelf); };
    replica.emplace(std::move(follow), db, whitelist, registry, log);
  }
  app::MetricsDeps metricsDeps{registry, metrics, db, whitelist, {}, {}};
  if (replica) {
    metricsDeps.health = [&replica] { return replica->health(); };
    metricsDeps.beforeScrape = [&replica] { replica->refreshLag(); };
  }
  app::registerMetricsRoutes(config.metricsRouter, metricsDeps);
  sys.keepWarm([&whitelist] { return app::membersFromRoot(whitelist); });

  util::Status reason;
  {
    relay::Server server(config, options, registry);
    actions.setBroadcast([&server](const nostr::Event& event) { server.broadcast(event); });
    rooms.setBroadcast([&server](const nostr::Event& event) { server.broadcast(event); });
    util::MemoryTrim trim(std::chrono::seconds(5));
    app::SyncFrom syncFrom(s.SyncFrom, std::chrono::seconds(s.SyncInterval), relayKey->key.secretHex, db, log);
    syncFrom.start();
    if (replica)
      if (util::Status st = replica->start(); !st.ok())
        log.fatal("failed to read the primary's pinned key", {util::errorField(st)});
    log.info("running on http://0.0.0.0:" + s.Port);
    if (!s.MetricsAddr.empty()) log.info("metrics on http://" + s.MetricsAddr + "/metrics");
    reason = server.run(s.Port);
    actions.setBroadcast(nullptr);
    rooms.setBroadcast(nullptr);
    syncFrom.stop();
    if (replica) replica->stop();
  }
  log.debug("exit reason", {util::errorField(reason)});
  sys.stopBackground();  // its lookups read the store
  db.Close();
  return 0;
}

}  // namespace tiervale::app
