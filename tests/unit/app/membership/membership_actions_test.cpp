/*
 * Runs membership actions against a real whitelist, code file and event store, and checks what
 * each change leaves behind: the tree itself, signed events stored and broadcast, and log lines.
 * The fixture wires the whitelist and the codes into one MembershipActions and collects its
 * broadcasts in sent_. Invitations, removals and joins go through that object, while the member
 * list test fills the whitelist directly to control which members have a stored event. Joins are
 * also raced, because a code's check and its use must hold together.
 */
#include "app/membership/membership_actions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "app/membership/membership_events.h"
#include "app/membership/membership_protocol.h"
#include "nostr/crypto.h"
#include "nostr/json_write.h"
#include "notehold/test_support.h"

namespace tiervale::app {
namespace {

using JO = JoinResult::Outcome;

// The secret key is n itself, written as 64 hex digits, so a number names the same member in every
// run. Zero is no valid secret key and must not be passed.
std::string key(int n) { return *nostr::publicKeyOf(fmt::format("{:064x}", n)); }

class MembershipActionsTest : public notehold::testing::StoreTest {
 protected:
  // The base class goes first, as the directory and the store come from it. Whitelist and codes
  // are loaded before the actions are built on them. The limit of 2 invites is small enough for
  // the join test to use up.
  void SetUp() override {
    StoreTest::SetUp();
    settings_.MaxInvitesPerPerson = 2;
    logFile_ = std::tmpfile();
    whitelist_ = std::make_unique<Whitelist>(dir_.path() + "/users.json", root_);
    ASSERT_OK(whitelist_->loadWhitelist());
    codes_ = std::make_unique<InviteCodes>(inviteCodesPath(dir_.path() + "/users.json"), 3600);
    ASSERT_OK(codes_->load());
    actions_ = std::make_unique<MembershipActions>(*whitelist_, *codes_, relayKey_, settings_, db_,
                                                   util::Logger(logFile_, false));
    actions_->setBroadcast([this](const nostr::Event& e) { sent_.push_back(e); });
  }
  void TearDown() override { std::fclose(logFile_); }

  // Reading through to the end also puts the position back where the next log line belongs, so the
  // log can be read in the middle of a test.
  std::string log() const {
    std::fflush(logFile_);
    std::rewind(logFile_);
    std::string out;
    for (int c; (c = std::fgetc(logFile_)) != EOF;) out += static_cast<char>(c);
    return out;
  }
  // The p tags of the relay's stored events of a kind.
  std::vector<std::string> storedAbout(int64_t kind) {
    nostr::Filter f;
    f.kinds = std::vector<int64_t>{kind};
    f.authors = std::vector<std::string>{relayKey_.publicHex};
    std::vector<std::string> out;
    for (const nostr::Event& e : query(f)) out.push_back(nostr::firstTag(e, "p")->at(1));
    // Sorted so that a comparison does not depend on the order the query returns.
    std::sort(out.begin(), out.end());
    return out;
  }

  const std::string root_ = key(1), a_ = key(2), b_ = key(3), c_ = key(4);
  // Generated anew for each test, unlike the members' keys, so nothing may expect a fixed relay
  // key.
  const RelayKey relayKey_ = [] {
    nostr::KeyPair k = nostr::generateKeyPair();
    return RelayKey{k.secretHex, k.publicHex};
  }();
  Settings settings_;
  std::FILE* logFile_ = nullptr;
  std::unique_ptr<Whitelist> whitelist_;
  std::unique_ptr<InviteCodes> codes_;
  std::unique_ptr<MembershipActions> actions_;
  std::vector<nostr::Event> sent_;
};

TEST_F(MembershipActionsTest, EveryChangeIsStoredSentAndLoggedOnce) {
  ASSERT_OK(actions_->invite(root_, a_, kDoorWeb));
  ASSERT_OK(actions_->invite(a_, b_, kDoorWeb));
  ASSERT_OK(actions_->invite(b_, c_, kDoorWeb));
  EXPECT_FALSE(actions_->invite(c_, a_, kDoorWeb).ok());
  EXPECT_TRUE(actions_->invite(root_, relayKey_.publicHex, kDoorWeb).is(ErrRelayKeyIsNoMember));
  ASSERT_OK(actions_->remove(root_, b_, kDoorWeb));
  auto sorted = [](std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  EXPECT_EQ(storedAbout(kMemberAddedKind), sorted({a_, b_, c_}));
  EXPECT_EQ(storedAbout(kMemberRemovedKind), sorted({b_, c_})) << "one for each key removed";
  // Three invitations and one removal that took b_ and c_ with it give 3 + 2 events. The two
  // refused invitations give none.
  ASSERT_EQ(sent_.size(), 5u);
  for (const nostr::Event& e : sent_) {
    EXPECT_EQ(e.pubkey, relayKey_.publicHex);
    EXPECT_EQ(nostr::verifySignature(e), nostr::SigCheck::Ok);
    // In Nostr a lone "-" tag marks an event as protected.
    EXPECT_EQ(e.tags.front(), nostr::Tag{"-"});
  }
  // With a member list to send, it follows the change's own events, once per change.
  actions_->setMemberList([this] { return memberListEvent(relayKey_, whitelist_->members(), 512000, 0).event; });
  // a_ has no invitees left to move, so its leaving adds one removal event and one list: 5 + 2 =
  // 7.
  ASSERT_OK(actions_->leave(a_, kDoorRelay));
  ASSERT_EQ(sent_.size(), 7u);
  EXPECT_EQ(sent_[5].kind, kMemberRemovedKind);
  EXPECT_EQ(sent_[6].kind, kMemberListKind);
  EXPECT_EQ(sent_[6].tags.size(), 2u) << "the root alone is left";
  const std::string text = log();
  EXPECT_NE(text.find(fmt::format("INF member invited by={} pubkey={} via=web", a_, b_)), std::string::npos) << text;
  EXPECT_NE(text.find("INF invitation refused error=pubkey already in whitelist"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("INF member removed by={} pubkey={} removed=2 via=web", root_, b_)),
            std::string::npos) << text;
}

TEST_F(MembershipActionsTest, AJoinIsJudgedAtTheMomentOfTheClaim) {
  ASSERT_OK(actions_->invite(root_, a_, kDoorWeb));
  ASSERT_OK(actions_->invite(root_, b_, kDoorWeb));
  // a_ has invited nobody yet and may invite 2, so it gets two different codes. Codes in hand do
  // not count as invitations; only a newcomer who gets in does.
  const std::string first = *actions_->issueCode(a_, kDoorRelay);
  const std::string second = *actions_->issueCode(a_, kDoorRelay);
  const std::string fromB = *actions_->issueCode(b_, kDoorRelay);
  EXPECT_EQ(actions_->checkCode(first).inviter, a_);

  struct Step {
    std::string_view name;
    std::function<void()> before;
    std::string newcomer, code;
    JO outcome;
  };
  const std::string x = key(10), y = key(11), z = key(12);
  // The steps build on each other and must stay in this order. The first makes x an invitee of a_,
  // and the second fails without using up its code. The fourth adds z directly, which brings a_ to
  // 2 of 2, so the code that was good a moment ago no longer admits y. The last removes the
  // inviter after its code was made.
  const Step steps[] = {
      {"a code of a member", [] {}, x, first, JO::Welcome},
      {"the newcomer again", [] {}, x, second, JO::AlreadyMember},
      {"a used code", [] {}, y, first, JO::InvalidCode},
      {"the inviter has used up its invites since", [&] { ASSERT_OK(actions_->invite(a_, z, kDoorWeb)); }, y,
       second, JO::NoLongerValid},
      {"the inviter was removed", [&] { ASSERT_OK(actions_->remove(root_, b_, kDoorWeb)); }, y, fromB,
       JO::NoLongerValid},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    JoinResult r = actions_->join(s.newcomer, s.code, kDoorRelay);
    EXPECT_EQ(r.outcome, s.outcome) << joinReplyText(r, "r");
  }
  EXPECT_EQ(actions_->checkCode(second).outcome, JO::NoLongerValid);
  EXPECT_EQ(actions_->checkCode(second).inviter, "") << "who made it is not shown";
  // A member without invites left and a stranger get different errors; y is still a stranger, as
  // each of its joins failed.
  EXPECT_TRUE(actions_->issueCode(a_, kDoorRelay).status().is(ErrNoInvitesLeft));
  EXPECT_TRUE(actions_->issueCode(y, kDoorRelay).status().is(ErrNotMember));
  // No value means no limit, which is not the same as 0 left.
  EXPECT_EQ(actions_->invitesLeft(root_), std::nullopt);
  EXPECT_EQ(whitelist_->invitedBy(a_).size(), 2u);
}

TEST_F(MembershipActionsTest, OneCodeAdmitsOneNewcomerHoweverManyClaimAtOnce) {
  // The actions were built with a limit of 2, so this reaches them only if they read the settings
  // when they act.
  settings_.MaxInvitesPerPerson = 100;
  ASSERT_OK(actions_->invite(root_, a_, kDoorWeb));
  const std::string code = *actions_->issueCode(a_, kDoorRelay);
  std::atomic<int> welcomed{0};
  std::vector<std::thread> claims;
  for (int i = 0; i < 8; i++)
    claims.emplace_back([&, i] {
      if (actions_->join(key(100 + i), code, kDoorRelay).outcome == JO::Welcome) ++welcomed;
    });
  for (std::thread& t : claims) t.join();
  // Eight different newcomers hold the same code. If checking the code and using it were separate
  // steps, two threads could both find it unused.
  EXPECT_EQ(welcomed.load(), 1);
  EXPECT_EQ(whitelist_->invitedBy(a_).size(), 1u);

  // One newcomer with two codes at once: in once, and the other code is left unused.
  const std::string one = *actions_->issueCode(a_, kDoorRelay), two = *actions_->issueCode(a_, kDoorRelay);
  JoinResult viaOne, viaTwo;
  std::thread first([&] { viaOne = actions_->join(key(200), one, kDoorRelay); });
  std::thread second([&] { viaTwo = actions_->join(key(200), two, kDoorRelay); });
  first.join();
  second.join();
  // Either thread may win, so the two outcomes are compared as a set.
  EXPECT_EQ(std::set<JO>({viaOne.outcome, viaTwo.outcome}), std::set<JO>({JO::Welcome, JO::AlreadyMember}));
  // The losing join was refused because the key was already a member, and that must not use up its
  // code.
  EXPECT_EQ(actions_->checkCode(viaOne.outcome == JO::Welcome ? two : one).outcome, JO::Welcome);
}

TEST_F(MembershipActionsTest, AListTooLongForAMessageLeavesOutTheLatestInvited) {
  // Members invited at known times (their 8000s), and one from before the relay kept any.
  const std::string early = key(20), middle = key(21), late = key(22), unrecorded = key(23);
  // Added past the actions, so no event is stored for any of them. The loop below then saves one
  // for three of the four, one second apart.
  for (const std::string& k : {early, middle, late, unrecorded}) ASSERT_OK(whitelist_->addToWhitelist(k, root_));
  int64_t t = 1'700'000'000;
  for (const std::string& k : {early, middle, late}) save(memberAddedEvent(relayKey_, k, t++));
  relay::QueryHook queryAll = [this](const util::Context& ctx, const nostr::Filter& f) {
    return db_.QueryAllEvents(ctx, f);
  };
  auto listedIn = [](const MemberList& list) {
    std::vector<std::string> out;
    for (const nostr::Tag& tag : list.event.tags)
      if (tag[0] == "member") out.push_back(tag[1]);
    return out;
  };

  MemberList whole = currentMemberList(*actions_, queryAll, util::Context::background(), 512000, t);
  EXPECT_EQ(whole.leftOut, 0u);
  // The root and the four members added above.
  EXPECT_EQ(listedIn(whole).size(), 5u);
  EXPECT_EQ(nostr::verifySignature(whole.event), nostr::SigCheck::Ok);

  // Room for three member tags: the root, the unrecorded one, the earliest.
  const size_t empty = nostr::eventToJson(memberListEvent(relayKey_, {}, 512000, t).event).size();
  // The empty tag text is 14 bytes and a key adds 64, so a member costs 78 bytes and three cost
  // 234. The message envelope around the event is counted too.
  const size_t bound = empty + kMessageEnvelopeBytes + 3 * (std::string(",[\"member\",\"\"]").size() + 64);
  MemberList cut = currentMemberList(*actions_, queryAll, util::Context::background(), bound, t);
  EXPECT_EQ(cut.leftOut, 2u);
  // A member without a recorded time ranks before those with one, right after the root.
  EXPECT_EQ(listedIn(cut), (std::vector<std::string>{root_, unrecorded, early}));
  EXPECT_LE(nostr::eventToJson(cut.event).size() + kMessageEnvelopeBytes, bound);
  // One byte less and the third tag no longer fits: two of five stay.
  EXPECT_EQ(currentMemberList(*actions_, queryAll, util::Context::background(), bound - 1, t).leftOut, 3u);
}

}  // namespace
}  // namespace tiervale::app
