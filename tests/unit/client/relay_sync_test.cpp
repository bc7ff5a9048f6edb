/*
 * Reconciles an in-memory event store with a TestRelay through syncWithRelay and checks the report
 * and the contents of both sides. MemorySide supplies a sorted list of items for the comparison
 * and two callbacks, one that looks events up for upload and one that takes in downloads. The
 * first test moves events both ways over plain and TLS connections; the second tries single
 * directions and the error messages.
 */
#include "client/relay_sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "client/test_relay.h"
#include "nostr/negentropy.h"
#include "signed_event.h"

namespace tiervale::client {
namespace {

using testing::TestCertificate;
using testing::TestRelay;
using ::tiervale::testing::signedEvent;

// The local side as a map of events by id, recording what it was given.
struct MemorySide {
  std::map<std::string, nostr::Event> events;
  // Ids in order of arrival, so a test can tell downloaded events from those held before.
  std::vector<std::string> stored;

  std::vector<nostr::negentropy::Item> items() const {
    std::vector<nostr::negentropy::Item> out;
    for (const auto& [id, e] : events) out.push_back(nostr::negentropy::itemOf(e));
    // Negentropy needs items ordered by timestamp and then id, while the map is ordered by id
    // alone.
    nostr::negentropy::sortItems(out);
    return out;
  }
  // Both callbacks keep a pointer to this object, so it must stay in place until the sync is done.
  LocalSide side() {
    return {[this](const std::vector<std::string>& ids) {
              std::vector<nostr::Event> out;
              // Unknown ids are skipped, so the result can be shorter than the request.
              for (const std::string& id : ids)
                if (auto it = events.find(id); it != events.end()) out.push_back(it->second);
              return out;
            },
            [this](nostr::Event e) {
              stored.push_back(e.id);
              // An event already held stays as it is, since emplace does not overwrite.
              events.emplace(e.id, std::move(e));
            }};
  }
};

std::set<std::string> ids(const std::vector<nostr::Event>& events) {
  std::set<std::string> out;
  for (const nostr::Event& e : events) out.insert(e.id);
  return out;
}

// 600 events on both sides, 40 only on the relay, 25 only here; the relay answers within
// a small frame, so the reconciliation takes several rounds.
TEST(RelaySync, BothDirectionsOverPlainAndTls) {
  auto dir = std::filesystem::temp_directory_path() / ("tiervale-sync-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = TestCertificate::make(dir, "IP:127.0.0.1");
  const auto key = nostr::generateKeyPair();
  for (const TestCertificate* tls : {static_cast<const TestCertificate*>(nullptr), &cert}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    TestRelay relay({.tls = tls});
    MemorySide local;
    std::set<std::string> relayOnly, localOnly;
    for (int i = 0; i < 665; ++i) {
      // Only 50 different timestamps for 665 events, so many share one and are told apart by id.
      nostr::Event e = signedEvent(key, 1, "note " + std::to_string(i), {}, 1700000000 + i % 50);
      // Numbers 0 to 599 go to both sides, 600 to 624 only to the relay and 625 to 664 only here.
      // With the 15 added below, each side has 40 the other lacks.
      if (i < 625) relay.add(e);
      if (i >= 600 && i < 625) relayOnly.insert(e.id);
      if (i < 600 || i >= 625) local.events.emplace(e.id, e);
      if (i >= 625) localOnly.insert(e.id);
    }
    // 40 only there: 25 above and 15 more.
    for (int i = 0; i < 15; ++i) {
      nostr::Event e = signedEvent(key, 1, "late " + std::to_string(i), {}, 1700000100 + i);
      relay.add(e);
      relayOnly.insert(e.id);
    }
    PoolOptions poolOptions;
    // Trusting this one URL is enough to reach loopback, without opening private addresses in
    // general.
    poolOptions.trustedUrls = {relay.url()};
    if (tls) poolOptions.caFile = cert.certFile;
    Pool pool(poolOptions);
    SyncOptions options;
    // With 40 events to move each way, batches of 16 split into 16, 16 and 8.
    options.batch = 16;  // several REQs and EVENT batches
    size_t progressCalls = 0;
    options.progress = [&](const SyncReport&) { progressCalls++; };
    // items() is a snapshot taken before the sync; downloads then go into the map through the
    // callback.
    SyncReport report = syncWithRelay(pool, util::Context::background(), relay.url(), local.items(),
                                      options, local.side());
    ASSERT_TRUE(report.error.ok()) << report.error.message();
    EXPECT_EQ(report.have, localOnly.size());
    EXPECT_EQ(report.need, relayOnly.size());
    EXPECT_EQ(report.downloaded, relayOnly.size());
    EXPECT_EQ(std::set<std::string>(local.stored.begin(), local.stored.end()), relayOnly);
    EXPECT_EQ(report.uploaded, localOnly.size());
    EXPECT_EQ(report.missing, 0u);
    EXPECT_GT(report.rounds, 1u);
    EXPECT_GE(progressCalls, report.rounds);
    // The local map after the sync: 600 shared, 40 that were only here and 40 downloaded, 680 in
    // all.
    std::set<std::string> everything;
    for (const auto& [id, e] : local.events) everything.insert(id);
    EXPECT_EQ(ids(relay.events()), everything) << "both sides hold the union";
  }
  std::filesystem::remove_all(dir);
}

TEST(RelaySync, DirectionsAndFailures) {
  const auto key = nostr::generateKeyPair();
  TestRelay relay;
  MemorySide local;
  nostr::Event there = signedEvent(key, 1, "there");
  nostr::Event here = signedEvent(key, 1, "here");
  relay.add(there);
  local.events.emplace(here.id, here);
  PoolOptions poolOptions;
  poolOptions.trustedUrls = {relay.url()};
  Pool pool(poolOptions);

  // The down run must come first: it stores the relay's event here, which is why the up run below
  // needs nothing and only sends.
  SyncOptions down;
  down.direction = SyncDirection::Down;
  SyncReport r = syncWithRelay(pool, util::Context::background(), relay.url(), local.items(), down, local.side());
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.downloaded, 1u);
  EXPECT_EQ(r.uploaded, 0u);
  EXPECT_EQ(relay.events().size(), 1u) << "down sends nothing";

  SyncOptions up;
  up.direction = SyncDirection::Up;
  r = syncWithRelay(pool, util::Context::background(), relay.url(), local.items(), up, local.side());
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.need, 0u) << "what came down before is held now";
  EXPECT_EQ(r.uploaded, 1u);
  EXPECT_EQ(relay.events().size(), 2u);

  // Fails on the URL itself, before any connection could matter.
  r = syncWithRelay(pool, util::Context::background(), "ws://", local.items(), up, local.side());
  EXPECT_NE(r.error.message().find("not a ws or wss URL"), std::string::npos);
  PoolOptions unreachable;
  // Trusted, so that the address check doesn't refuse it and the failure comes from the relay not
  // answering.
  unreachable.trustedUrls = {"ws://127.0.0.1:1"};
  Pool other(unreachable);
  r = syncWithRelay(other, util::Context::background(), "ws://127.0.0.1:1", local.items(), up, local.side());
  EXPECT_EQ(r.error.message(), "the relay did not answer the reconciliation");
}

}  // namespace
}  // namespace tiervale::client
