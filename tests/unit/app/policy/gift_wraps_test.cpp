#include "app/policy/gift_wraps.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "nostr/crypto.h"
#include "notehold/test_support.h"
#include "signed_event.h"

namespace tiervale::app {
namespace {

using notehold::testing::TempDir;
using testing::signedEvent;

const util::Context kCtx = util::Context::background();

class GiftWrapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Path = dir_.path() + "/db";
    ASSERT_OK(db_.Init());
    const std::string path = dir_.path() + "/users.json";
    std::ofstream(path) << fmt::format(R"({{"{}":"","{}":"{}","{}":"{}"}})", root_.publicHex, a_.publicHex,
                                       root_.publicHex, b_.publicHex, root_.publicHex);
    wl_ = std::make_unique<Whitelist>(path, root_.publicHex);
    ASSERT_OK(wl_->loadWhitelist());
    readers_ = std::make_unique<MemberReaders>(*wl_, std::vector<std::string>{replica_.publicHex});
  }

  // A wrap signed by a one-time key, as NIP-59 makes them.
  nostr::Event wrap(nostr::Tags tags, std::string content = "sealed") {
    return signedEvent(nostr::generateKeyPair(), 1059, std::move(content), std::move(tags));
  }
  nostr::Event wrapFor(const nostr::KeyPair& to) { return wrap({{"p", to.publicHex}}); }

  TempDir dir_;
  notehold::LMDBBackend db_;
  const nostr::KeyPair root_ = nostr::generateKeyPair(), a_ = nostr::generateKeyPair(),
                       b_ = nostr::generateKeyPair(), outsider_ = nostr::generateKeyPair(),
                       replica_ = nostr::generateKeyPair();
  std::unique_ptr<Whitelist> wl_;
  std::unique_ptr<MemberReaders> readers_;
};

TEST_F(GiftWrapsTest, AdmittedFromAnyKeyForOneMemberRecipient) {
  auto rule = admitGiftWrapsForMembers(*wl_);
  struct Case {
    std::string_view name;
    nostr::Event event;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {"for a member", wrapFor(a_), std::nullopt},
      {"for a member, with a relay hint", wrap({{"p", a_.publicHex, "wss://x"}}), std::nullopt},
      {"for an outsider", wrapFor(outsider_), kWrapNotForMember},
      {"no recipient", wrap({}), kWrapNoRecipient},
      {"a p tag without a value is none", wrap({{"p"}}), kWrapNoRecipient},
      {"two recipients", wrap({{"p", a_.publicHex}, {"p", b_.publicHex}}), kWrapSeveralRecipients},
      {"over 64 KiB", wrap({{"p", a_.publicHex}}, std::string(kMaxGiftWrapBytes, 'x')), kWrapTooLarge},
      {"not a wrap", signedEvent(outsider_, 1, "note"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay::RuleResult r = rule(kCtx, c.event);
    EXPECT_EQ(r.reject, c.refusal.has_value());
    if (c.refusal) {
      EXPECT_EQ(r.message, *c.refusal);
    }
  }
}

TEST_F(GiftWrapsTest, ReadOnlyByTheRecipientWhileAMember) {
  relay::EventAudience audience = giftWrapAudience(*readers_, *wl_);
  const nostr::Event forA = wrapFor(a_);
  EXPECT_TRUE(audience.restricts(forA));
  EXPECT_FALSE(audience.restricts(signedEvent(a_, 1, "note", {{"p", b_.publicHex}})));
  EXPECT_TRUE(audience.mayRead(forA, a_.publicHex));
  EXPECT_FALSE(audience.mayRead(forA, b_.publicHex));
  EXPECT_FALSE(audience.mayRead(forA, ""));
  EXPECT_TRUE(audience.mayRead(forA, replica_.publicHex)) << "a replica keeps the inboxes";
  // Stored before its recipient left (or through a sync): served to no one.
  EXPECT_FALSE(audience.mayRead(wrapFor(outsider_), outsider_.publicHex));
  EXPECT_FALSE(audience.mayRead(wrap({{"p", a_.publicHex}, {"p", b_.publicHex}}), a_.publicHex));
  ASSERT_OK(wl_->removeFromWhitelist(a_.publicHex, root_.publicHex));
  EXPECT_FALSE(audience.mayRead(forA, a_.publicHex));
  EXPECT_FALSE(audience.mayRead(forA, replica_.publicHex));
}

TEST(NarrowWrapsToReader, Cases) {
  const std::string me(64, 'a'), other(64, 'b'), replica(64, 'c');
  TempDir dir;
  std::ofstream(dir.path() + "/users.json") << "{\"" << me << "\":\"\"}";
  Whitelist wl(dir.path() + "/users.json", me);
  ASSERT_OK(wl.loadWhitelist());
  const MemberReaders readers(wl, {replica});
  relay::ReaderFilterRule narrow = narrowWrapsToReader(readers);
  auto filter = [](std::vector<int64_t> kinds, std::vector<std::string> p = {}) {
    nostr::Filter f;
    f.kinds = std::move(kinds);
    if (!p.empty()) f.tags["p"] = std::move(p);
    return f;
  };
  struct Case {
    std::string_view name;
    nostr::Filter sent;
    std::string reader;
    bool refused;
    nostr::Filter want;  // when not refused
  } cases[] = {
      {"wraps before AUTH", filter({1059}), "", true, {}},
      {"wraps among other kinds before AUTH", filter({1, 1059}), "", true, {}},
      {"the reader's inbox", filter({1059}), me, false, filter({1059}, {me})},
      {"another key's inbox: nothing, and no error", filter({1059}, {other}), me, false,
       [&] { auto f = filter({1059}, {other}); f.limit = -1; return f; }()},
      {"the reader among other keys", filter({1059}, {other, me}), me, false, filter({1059}, {me})},
      {"a kind whose low 16 bits are 1059", filter({1059 + 65536}), me, false, filter({1059 + 65536}, {me})},
      {"other kinds beside wraps: left to the audience", filter({1, 1059}), me, false, filter({1, 1059})},
      {"no wraps asked for", filter({1}), "", false, filter({1})},
      {"no kinds", nostr::Filter{}, "", false, nostr::Filter{}},
      {"a replica key reads every inbox", filter({1059}, {other}), replica, false, filter({1059}, {other})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nostr::Filter f = c.sent;
    relay::RuleResult r = narrow(kCtx, f, c.reader);
    EXPECT_EQ(r.reject, c.refused);
    if (c.refused) {
      EXPECT_EQ(r.message, kWrapsNeedAuth);
    } else {
      EXPECT_EQ(f, c.want);
    }
  }
}

TEST_F(GiftWrapsTest, InboxBoundCountsStoredWrapsAndSeesDeletions) {
  auto rule = limitInbox(db_, 3);
  std::vector<nostr::Event> forA;
  for (int i = 0; i < 3; i++) {
    forA.push_back(wrapFor(a_));
    ASSERT_OK(db_.SaveEvent(kCtx, forA.back()));
  }
  relay::RuleResult full = rule(kCtx, wrapFor(a_));
  EXPECT_TRUE(full.reject);
  EXPECT_EQ(full.message, kInboxFull);
  EXPECT_FALSE(rule(kCtx, signedEvent(a_, 1, "not a wrap")).reject);

  // Counted once, then by what the rule admits; read again at the bound, so a deleted
  // wrap makes room.
  for (int i = 0; i < 2; i++) ASSERT_OK(db_.SaveEvent(kCtx, wrapFor(b_)));
  nostr::Event third = wrapFor(b_);
  ASSERT_FALSE(rule(kCtx, third).reject);
  ASSERT_OK(db_.SaveEvent(kCtx, third));
  ASSERT_OK(db_.DeleteEvent(kCtx, third));
  EXPECT_FALSE(rule(kCtx, wrapFor(b_)).reject);
  EXPECT_FALSE(limitInbox(db_, 0)(kCtx, wrapFor(a_)).reject) << "0: no bound";
}

TEST_F(GiftWrapsTest, RateByAddressInPlaceOfTheConnections) {
  auto rate = rateGiftWraps(0.001, 2);
  EXPECT_FALSE(rate(signedEvent(a_, 1, "note"), "10.0.0.1")) << "notes keep the connection's rate";
  for (int i = 0; i < 2; i++) {
    std::optional<relay::RuleResult> r = rate(wrapFor(a_), "10.0.0.1");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->reject);
  }
  std::optional<relay::RuleResult> third = rate(wrapFor(a_), "10.0.0.1");
  ASSERT_TRUE(third && third->reject);
  EXPECT_EQ(third->message, kWrapRate);
  EXPECT_FALSE(rate(wrapFor(a_), "10.0.0.2")->reject) << "another address has its own bucket";
  EXPECT_FALSE(rateGiftWraps(0, 300)(wrapFor(a_), "10.0.0.1")) << "0: the connection's rate";
}

TEST_F(GiftWrapsTest, MemberDeletesOnlyWrapsAddressedToIt) {
  auto rule = deleteOwnInboxWraps(*wl_);
  const nostr::Event forA = wrapFor(a_);
  EXPECT_TRUE(rule(kCtx, signedEvent(a_, 5, "", {{"e", forA.id}}), forA));
  EXPECT_FALSE(rule(kCtx, signedEvent(b_, 5, "", {{"e", forA.id}}), forA));
  EXPECT_FALSE(rule(kCtx, signedEvent(a_, 5), signedEvent(b_, 1, "note", {{"p", a_.publicHex}})));
  const nostr::Event forOutsider = wrapFor(outsider_);
  EXPECT_FALSE(rule(kCtx, signedEvent(outsider_, 5), forOutsider)) << "only members";
}

}  // namespace
}  // namespace tiervale::app
