/*
 * Runs a Pool against local TestRelay servers and checks which events a subscription hands out,
 * when it ends and how connections are used. Each test subscribes with a context, relay URLs and
 * filters, then drains the subscription with readAll, which returns once the pool declares it
 * over. The relays count connections, requests and closes, and these counters show what happened
 * on the wire. Relays live on loopback, so a test must allow private addresses or trust the
 * relay's URL before it can connect.
 */
#include "signed_event.h"
#include "client/pool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/test_relay.h"
#include "nostr/crypto.h"

namespace tiervale::client {
namespace {

using namespace std::chrono_literals;
using testing::BlackHole;
using testing::TestCertificate;
using ::tiervale::testing::signedEvent;
using testing::TestRelay;
using testing::waitUntil;

nostr::Filter profileFilter(const std::string& pubkey) {
  nostr::Filter f;
  f.kinds = std::vector<int64_t>{0};
  f.authors = std::vector<std::string>{pubkey};
  return f;
}

std::unique_ptr<Pool> makePool(PoolOptions options = {}) {
  return std::make_unique<Pool>(std::move(options));
}

// Default options refuse loopback, where the test relays listen, so nearly every test here starts
// from these.
PoolOptions privateAllowed() {
  PoolOptions o;
  o.allowPrivateAddresses = true;
  return o;
}

// Blocks until next() reports the end, so a subscription that never finishes hangs the test unless
// its context has a deadline.
std::vector<nostr::Event> readAll(Subscription& sub) {
  std::vector<nostr::Event> out;
  nostr::Event e;
  while (sub.next(e)) out.push_back(e);
  return out;
}

// A generous upper bound: the relays should finish long before it, and it only keeps a broken pool
// from blocking forever.
util::Context withSeconds(int s) {
  return util::Context::withTimeout(util::Context::background(), std::chrono::seconds(s));
}

TEST(PoolTest, AcceptsOnlyValidMatchingEventsOnceEach) {
  const auto alice = nostr::generateKeyPair(), bob = nostr::generateKeyPair();
  const nostr::Event good = signedEvent(alice, 0, R"({"name":"alice"})");
  nostr::Event badSig = signedEvent(alice, 0, R"({"name":"mallory"})");
  // A signature from another event by the same author. The id is then computed for the actual
  // content, so only checking the signature can expose this one.
  badSig.sig = signedEvent(alice, 0, "other").sig;
  badSig.id = nostr::computeId(badSig);
  nostr::Event badId = signedEvent(alice, 0, R"({"name":"eve"})");
  // Changed after signing, so the id no longer matches the content.
  badId.content = R"({"name":"changed"})";
  const nostr::Event otherAuthor = signedEvent(bob, 0, R"({"name":"bob"})");
  const nostr::Event otherKind = signedEvent(alice, 1, "note");

  // Both relays send everything they hold, whatever was asked.
  TestRelay a({.checkFilters = false}), b({.checkFilters = false});
  for (TestRelay* r : {&a, &b}) r->add(good);
  for (const auto& e : {badSig, badId, otherAuthor, otherKind}) a.add(e);

  auto pool = makePool(privateAllowed());
  auto sub = pool->subscribe(withSeconds(20), {a.url(), b.url()}, {profileFilter(alice.publicHex)});
  auto got = readAll(*sub);
  // Five different events are sent and the good one arrives from both relays, so one result shows
  // the signature, id and filter checks as well as the removal of duplicates.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], good);
}

TEST(PoolTest, EndsWhenEveryRelayHasFinished) {
  const auto alice = nostr::generateKeyPair();
  TestRelay a, b;
  b.add(signedEvent(alice, 0, "{}"));
  // The URL of a relay that is destroyed at the end of the block, which leaves an address where
  // connecting fails.
  std::string closedPort;
  {
    TestRelay gone;
    closedPort = gone.url();
  }
  auto pool = makePool(privateAllowed());
  struct Case {
    std::string_view name;
    std::vector<std::string> urls;
    size_t events;
  };
  // Relay a holds nothing and b holds one event, so the count tells whether b was heard. A failed
  // or malformed URL must count as finished, or the subscription would wait for it without end.
  const Case cases[] = {
      {"no relays", {}, 0},
      {"eose from both", {a.url(), b.url()}, 1},
      {"same relay twice counts once", {b.url(), b.url() + "/"}, 1},
      {"one relay unreachable", {closedPort, b.url()}, 1},
      {"not a relay url", {"http://", "mailto:x", b.url()}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No deadline: only the relays' answers can end these.
    auto sub = pool->subscribe(util::Context::background(), c.urls, {profileFilter(alice.publicHex)});
    EXPECT_EQ(readAll(*sub).size(), c.events);
  }
}

TEST(PoolTest, DeadlineEndsSilentRelaysAndSendsClose) {
  const auto alice = nostr::generateKeyPair();
  TestRelay silent({.answer = false});
  // Together with the silent relay this covers both waits: for an answer to a request, and for the
  // connection itself.
  BlackHole hole;  // accepts TCP, never completes the WebSocket handshake
  auto pool = makePool(privateAllowed());
  auto sub = pool->subscribe(util::Context::withTimeout(util::Context::background(), 300ms),
                             {silent.url(), hole.url()}, {profileFilter(alice.publicHex)});
  EXPECT_TRUE(readAll(*sub).empty());
  sub.reset();
  // The CLOSE reaches the relay asynchronously, so the counter is polled rather than read once.
  EXPECT_TRUE(waitUntil([&] { return silent.closes() == 1; }));
}

TEST(PoolTest, CancelledContextEndsTheSubscription) {
  const auto alice = nostr::generateKeyPair();
  TestRelay silent({.answer = false});
  auto pool = makePool(privateAllowed());
  auto ctx = util::Context::withCancel(util::Context::background());
  auto sub = pool->subscribe(ctx, {silent.url()}, {profileFilter(alice.publicHex)});
  // Cancelling is meant to hit a subscription the relay already has, hence the wait. As an ASSERT
  // can return early, it stands before the thread is started: destroying an unjoined thread ends
  // the program.
  ASSERT_TRUE(waitUntil([&] { return silent.reqs() == 1; }));
  std::thread canceller([&] { ctx.cancel(); });
  EXPECT_TRUE(readAll(*sub).empty());
  canceller.join();
}

TEST(PoolTest, SharesOneConnectionAndReconnectsAfterLoss) {
  const auto alice = nostr::generateKeyPair();
  TestRelay relay;
  relay.add(signedEvent(alice, 0, "{}"));
  auto pool = makePool(privateAllowed());
  auto filters = std::vector<nostr::Filter>{profileFilter(alice.publicHex)};
  for (int i = 0; i < 3; i++) {
    auto sub = pool->subscribe(withSeconds(20), {relay.url()}, filters);
    EXPECT_EQ(readAll(*sub).size(), 1u);
  }
  // connections() counts every connection since the relay started, reqs() every request: three
  // subscriptions went over one connection.
  EXPECT_EQ(relay.connections(), 1);
  EXPECT_EQ(relay.reqs(), 3);

  relay.dropConnections();
  // The loss is noticed when the read fails; a later subscription opens a new connection.
  ASSERT_TRUE(waitUntil([&] {
    // An attempt made before the loss is noticed may go to the dead connection and read nothing,
    // so it is repeated until the event comes through.
    auto sub = pool->subscribe(withSeconds(20), {relay.url()}, filters);
    return readAll(*sub).size() == 1;
  }));
  EXPECT_EQ(relay.connections(), 2);
}

TEST(PoolTest, IdleConnectionIsClosedAndReopenedOnDemand) {
  const auto alice = nostr::generateKeyPair();
  TestRelay relay;
  relay.add(signedEvent(alice, 0, "{}"));
  PoolOptions options = privateAllowed();
  options.idleTimeout = 20ms;
  auto pool = makePool(options);
  auto filters = std::vector<nostr::Filter>{profileFilter(alice.publicHex)};
  for (int i = 1; i <= 2; i++) {
    auto sub = pool->subscribe(withSeconds(20), {relay.url()}, filters);
    EXPECT_EQ(readAll(*sub).size(), 1u);
    // The connection counts as idle only once no subscription uses it, so this one is dropped
    // before waiting.
    sub.reset();
    ASSERT_TRUE(waitUntil([&] { return relay.openConnections() == 0; }));
    // The total grows by one per round, so the second round really opened a new connection.
    EXPECT_EQ(relay.connections(), i);
  }
}

TEST(PoolTest, NonPublicAddressesOnlyForTrustedRelays) {
  const auto alice = nostr::generateKeyPair();
  TestRelay relay;
  relay.add(signedEvent(alice, 0, "{}"));
  auto filters = std::vector<nostr::Filter>{profileFilter(alice.publicHex)};

  struct Case {
    std::string_view name;
    PoolOptions options;
    size_t events;
  };
  PoolOptions trusted;
  trusted.trustedUrls = {relay.url() + "/"};  // trusted by its normal form
  const Case cases[] = {
      {"loopback refused", PoolOptions{}, 0},
      {"trusted relay", trusted, 1},
      {"private addresses allowed", privateAllowed(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay is shared by the cases and its counter only grows, so each case looks at the
    // difference. A new pool per case keeps an earlier connection from being reused.
    int before = relay.connections();
    auto pool = makePool(c.options);
    auto sub = pool->subscribe(withSeconds(20), {relay.url()}, filters);
    EXPECT_EQ(readAll(*sub).size(), c.events);
    // With one stored event, events and connections agree: 0 and 0 when refused, 1 and 1 when let
    // through. The refusal thus comes before the relay sees a connection.
    EXPECT_EQ(relay.connections() - before, static_cast<int>(c.events));
  }
}

TEST(PoolTest, TlsVerifiesCertificateAndHostName) {
  const auto alice = nostr::generateKeyPair();
  // The process id keeps test runs going on at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() /
             ("tiervale-pool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "ip");
  std::filesystem::create_directories(dir / "dns");
  const auto forIp = TestCertificate::make(dir / "ip", "IP:127.0.0.1");
  const auto forOtherName = TestCertificate::make(dir / "dns", "DNS:relay.example.com");
  auto filters = std::vector<nostr::Filter>{profileFilter(alice.publicHex)};

  struct Case {
    std::string_view name;
    const TestCertificate* served;
    std::string caFile;  // empty: the system store
    size_t events;
  };
  // Each certificate serves as its own CA file. The relay is reached by its IP address, so the one
  // made for a DNS name fails although its issuer is trusted. A CA file that can't be read must
  // refuse the connection, not fall back to other trust.
  const Case cases[] = {
      {"trusted CA, matching address", &forIp, forIp.certFile, 1},
      {"certificate not from a trusted CA", &forIp, "", 0},
      {"trusted CA, other host name", &forOtherName, forOtherName.certFile, 0},
      {"unreadable CA file", &forIp, (dir / "missing.pem").string(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay({.tls = c.served});
    relay.add(signedEvent(alice, 0, "{}"));
    PoolOptions options = privateAllowed();
    options.caFile = c.caFile;
    auto pool = makePool(options);
    auto sub = pool->subscribe(withSeconds(20), {relay.url()}, filters);
    EXPECT_EQ(readAll(*sub).size(), c.events);
    // A refused handshake leaves the relay's connection count at 0.
    EXPECT_EQ(relay.connections(), static_cast<int>(c.events));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tiervale::client
