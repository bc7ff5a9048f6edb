// tiervale sync URL [--filter JSON] [--direction down|up|both]: a one-shot reconciliation
// (NIP-77) of the local database with another relay. What the local side lacks is fetched
// by id and stored as an import stores it (ids and signatures checked, replaceable rules,
// no membership rule); what the relay lacks is sent to it. Refused while a relay (or an
// import) has the database open, as import is. The relay's AUTH challenge is answered
// with the relay's own key (RELAY_SECRET_KEY_FILE) when that file exists, so a relay
// that lists it in REPLICA_KEYS lets the sync read as a member.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>

#include "app/commands.h"
#include "app/membership/relay_key.h"
#include "app/tools/event_import.h"
#include "app/tools/progress.h"
#include "util/printable.h"
#include "app/sync/sync_local.h"
#include "client/relay_sync.h"
#include "nostr/json_read.h"
#include "notehold/lmdb_backend.h"

namespace tiervale::app {
namespace {

struct SyncCommandOptions {
  std::string database;
  std::string url;
  std::string filter = "{}";
  std::string direction = "both";
  std::string keyFile;
};

// Returns 1 so that a caller can report and leave in one statement.
int fail(const std::string& message) {
  fmt::print(stderr, "tiervale sync: {}\n", util::printable(message));
  return 1;
}

// Any word but "down" and "up" means both; the check on the option lets only "both" get that far.
client::SyncDirection directionOf(const std::string& text) {
  if (text == "down") return client::SyncDirection::Down;
  if (text == "up") return client::SyncDirection::Up;
  return client::SyncDirection::Both;
}

int runSync(const SyncCommandOptions& o) {
  auto filter = nostr::parseFilter(o.filter);
  if (!filter.ok()) return fail(fmt::format("--filter: {}", filter.status().message()));
  // A missing key file is no error (a public relay needs none), and none is made here.
  std::string authKey;
  if (std::filesystem::exists(o.keyFile)) {
    auto key = loadRelayKey(o.keyFile);
    if (!key.ok()) return fail(fmt::format("the relay key: {}", key.status().message()));
    authKey = key->key.secretHex;
    fmt::print(stderr, "tiervale sync: answering AUTH as {}\n", key->key.publicHex);
  }

  notehold::LMDBBackend db;
  db.Path = o.database;
  db.MaxWriteBatch = kBulkWriteBatch;  // the sync has the database to itself
  if (util::Status s = db.Init(); !s.ok())
    return fail(fmt::format("cannot open the database: {}; stop the relay before syncing", s.message()));

  const util::Context ctx = util::Context::background();
  client::SyncReport report;
  ImportTally tally;
  util::Status stored;
  Progress progress;
  {
    auto items = localItems(db, ctx, *filter);
    if (!items.ok()) {
      db.Close();
      return fail(items.status().message());
    }
    BulkImporter importer(db, {});
    uint64_t downloaded = 0;
    client::PoolOptions poolOptions;
    poolOptions.trustedUrls = {o.url};  // the operator's own choice: any address
    poolOptions.authSecretKey = authKey;
    client::Pool pool(poolOptions);
    client::SyncOptions options;
    options.filter = *filter;
    options.direction = directionOf(o.direction);
    options.progress = [&](const client::SyncReport& r) {
      if (progress.due())
        progress.show(fmt::format("rounds {}, have {}, need {}, downloaded {}, uploaded {}", r.rounds,
                                  r.have, r.need, r.downloaded, r.uploaded));
    };
    client::LocalSide side{[&db](const std::vector<std::string>& ids) { return storedEvents(db, ids); },
                           [&](nostr::Event event) { importer.addEvent(++downloaded, std::move(event)); }};
    fmt::print(stderr, "tiervale sync: {} local events match; reconciling with {}\n", items->size(), o.url);
    report = client::syncWithRelay(pool, ctx, o.url, *items, options, side);
    stored = importer.finish();
    tally = importer.tally();
  }
  progress.end();
  db.Close();

  fmt::print("have {} (only here), need {} (only there)\n", report.have, report.need);
  fmt::print("downloaded {}, missing {}; {}\n", report.downloaded, report.missing, describeTally(tally));
  size_t refusedUploads = 0;
  for (const auto& [reason, n] : report.refused) refusedUploads += n;
  fmt::print("uploaded {}, refused by the relay {}\n", report.uploaded, refusedUploads);
  for (const auto& [reason, n] : report.refused) fmt::print("  {}: {}\n", util::printable(reason), n);
  fmt::print("synced in {:.1f} s\n", progress.secondsSinceStart());
  if (!report.error.ok()) return fail(fmt::format("stopped: {}", report.error.message()));
  if (!stored.ok()) return fail(fmt::format("storing stopped: {}", stored.message()));
  return 0;
}

}  // namespace

void addSyncCommand(CLI::App& app, const EnvLookup& env, CommandRun& run) {
  auto o = std::make_shared<SyncCommandOptions>();
  CLI::App* cmd = app.add_subcommand(
      "sync", "Reconcile the local database with another relay (NIP-77): fetch what is missing "
              "here, send what is missing there, or both. Downloaded events are checked and stored "
              "as import stores them. Refused while a relay has the database open.");
  cmd->add_option("URL", o->url, "the other relay, ws:// or wss://")->required();
  cmd->add_option("--filter", o->filter, "the events to reconcile, a NIP-01 filter as JSON (default {}: all)");
  cmd->add_option("--direction", o->direction, "down (fetch), up (send) or both (default both)")
      ->check(CLI::IsMember({"down", "up", "both"}));
  addDatabaseOption(*cmd, env, o->database);
  o->keyFile = env("RELAY_SECRET_KEY_FILE").value_or("./relay.key");
  cmd->add_option("--key-file", o->keyFile,
                  "the relay key AUTH is answered with when the other relay asks (default "
                  "RELAY_SECRET_KEY_FILE, else ./relay.key; none when the file is missing)");
  cmd->callback([o, &run] { run = [o] { return runSync(*o); }; });
}

}  // namespace tiervale::app
