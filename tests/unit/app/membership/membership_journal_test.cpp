// The membership journal and the start that finishes what it holds: each case leaves the
// files as a crash at one point of a change leaves them, starts again from those files,
// and checks that the change is finished whole.
#include "app/membership/membership_journal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/membership/membership_actions.h"
#include "app/membership/membership_events.h"
#include "app/moderation/member_events.h"
#include "nostr/crypto.h"
#include "util/unix_time.h"
#include "notehold/test_support.h"
#include "signed_event.h"

namespace tiervale::app {
namespace {

TEST(MembershipJournalTest, KeepsWhatItRecordsAcrossALoadAndRefusesWhatItDidNotWrite) {
  notehold::testing::TempDir dir;
  const std::string path = membershipJournalPath(dir.path() + "/users.json");
  MembershipJournal journal(path);
  ASSERT_OK(journal.load());  // missing: empty
  Intent ban;
  ban.action = IntentAction::Ban;
  ban.by = std::string(64, 'A');
  ban.pubkey = std::string(64, 'b');
  ban.keys = {std::string(64, 'b'), std::string(64, 'c')};
  ban.reason = "spam \"and\" \\ more";
  ban.at = 1700000000;
  auto id = journal.record(ban);
  ASSERT_TRUE(id.ok());
  Intent join;
  join.action = IntentAction::Join;
  join.code = "xyz";
  join.liftBan = true;
  ASSERT_TRUE(journal.record(join).ok());

  MembershipJournal again(path);
  ASSERT_OK(again.load());
  auto pending = again.pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, *id);
  EXPECT_EQ(pending[0].action, IntentAction::Ban);
  EXPECT_EQ(pending[0].by, std::string(64, 'a')) << "keys in lower case";
  EXPECT_EQ(pending[0].keys, ban.keys);
  EXPECT_EQ(pending[0].reason, ban.reason);
  EXPECT_EQ(pending[0].at, ban.at);
  EXPECT_TRUE(pending[1].liftBan);
  EXPECT_EQ(pending[1].code, "xyz");

  // Finished: gone, and who removed which key kept, the latest record of a key winning.
  ASSERT_OK(again.finish(*id, {{ban.pubkey, "r1", 1}, {std::string(64, 'c'), "r1", 1}}));
  ASSERT_OK(again.finish("none", {{ban.pubkey, "r2", 2}}, {std::string(64, 'c')}));
  EXPECT_EQ(again.pending().size(), 1u);
  EXPECT_EQ(again.removalOf(ban.pubkey)->by, "r2");
  EXPECT_FALSE(again.removalOf(std::string(64, 'c'))) << "a member again";

  for (const char* text : {"[]", "{\"pending\":[{\"id\":1}],\"removed\":[]}", "not json"}) {
    std::ofstream(path) << text;
    EXPECT_FALSE(MembershipJournal(path).load().ok()) << text;
  }
}

TEST(MembershipJournalTest, KeepsTheLatestRemovalsOnly) {
  notehold::testing::TempDir dir;
  MembershipJournal journal(membershipJournalPath(dir.path() + "/users.json"));
  std::vector<RemovalRecord> many;
  for (size_t i = 0; i < kRemovalsKept + 5; i++) many.push_back({fmt::format("{:064x}", i), "r", 1});
  ASSERT_OK(journal.finish("", many));
  EXPECT_FALSE(journal.removalOf(fmt::format("{:064x}", 4)));
  EXPECT_TRUE(journal.removalOf(fmt::format("{:064x}", 5)));
}

std::string key(int n) { return *nostr::publicKeyOf(fmt::format("{:064x}", n)); }

// A relay's membership objects over one directory, made again for each start.
class ResumeTest : public notehold::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    logFile_ = std::tmpfile();
    settings_.MaxInvitesPerPerson = 5;
    start();
  }
  std::string usersPath() const { return dir_.path() + "/users.json"; }
  void start() {
    actions_.reset();
    whitelist_ = std::make_unique<Whitelist>(usersPath(), root_);
    ASSERT_OK(whitelist_->loadWhitelist());
    codes_ = std::make_unique<InviteCodes>(inviteCodesPath(usersPath()), 3600);
    ASSERT_OK(codes_->load());
    journal_ = std::make_unique<MembershipJournal>(membershipJournalPath(usersPath()));
    ASSERT_OK(journal_->load());
    actions_ = std::make_unique<MembershipActions>(*whitelist_, *codes_, relayKey_, settings_, db_,
                                                   util::Logger(logFile_, false));
    actions_->useBanList(db_);
    actions_->useJournal(*journal_);
    actions_->addRemovalStep(eventDeletionStep(db_));
  }
  size_t eventsOf(const std::string& k) {
    nostr::Filter f;
    f.authors = std::vector<std::string>{k};
    return query(f).size();
  }
  bool relaySaid(int64_t kind, const std::string& k) {
    nostr::Filter f;
    f.kinds = std::vector<int64_t>{kind};
    f.authors = std::vector<std::string>{relayKey_.publicHex};
    f.tags = {{"p", {k}}};
    return !query(f).empty();
  }
  void notes(const nostr::KeyPair& k, int n) {
    for (int i = 0; i < n; i++) save(testing::signedEvent(k, 1, fmt::format("note {}", i), {}, 1700000000 + i));
  }
  Intent intent(IntentAction action, const std::string& by, const std::string& pubkey) {
    Intent i;
    i.action = action;
    i.by = by;
    i.pubkey = pubkey;
    i.at = 1700000000;
    return i;
  }

  const std::string root_ = key(1);
  nostr::KeyPair a_, b_;
  const RelayKey relayKey_ = [] {
    nostr::KeyPair k = nostr::generateKeyPair();
    return RelayKey{k.secretHex, k.publicHex};
  }();
  void TearDown() override {
    actions_.reset();
    std::fclose(logFile_);
  }

  Settings settings_;
  std::FILE* logFile_ = nullptr;
  std::unique_ptr<Whitelist> whitelist_;
  std::unique_ptr<InviteCodes> codes_;
  std::unique_ptr<MembershipJournal> journal_;
  std::unique_ptr<MembershipActions> actions_;
};

TEST_F(ResumeTest, AStartFinishesAChangeCutAnywhere) {
  const std::string& a = a_.publicHex;
  const std::string& b = b_.publicHex;
  std::string newcomer;
  struct Case {
    std::string_view name;
    std::function<void()> crashedAt;  // the files as the crash left them
    std::function<void()> check;
  };
  std::string code;
  auto issueAndRecordJoin = [&] {
    ASSERT_OK(whitelist_->addToWhitelist(a, root_));
    code = *codes_->issue(a, std::nullopt, util::unixNow());
    Intent i = intent(IntentAction::Join, a, newcomer);
    i.code = code;
    ASSERT_TRUE(journal_->record(i).ok());
  };
  auto joined = [&] {
    EXPECT_EQ(whitelist_->invitedBy(a), std::vector<std::string>{newcomer});
    EXPECT_FALSE(codes_->find(code)) << "one code, one member";
    EXPECT_TRUE(relaySaid(kMemberAddedKind, newcomer));
  };
  auto treeWithEvents = [&] {
    ASSERT_OK(whitelist_->addToWhitelist(a, root_));
    ASSERT_OK(whitelist_->addToWhitelist(b, a));
    notes(a_, 1500);
    notes(b_, 3);
  };
  auto recordRemoval = [&](IntentAction action) {
    Intent i = intent(action, root_, a);
    i.keys = {a, b};
    i.deleteEvents = action == IntentAction::Remove;
    ASSERT_TRUE(journal_->record(i).ok());
  };
  auto goneWithEvents = [&] {
    EXPECT_FALSE(whitelist_->isPublicKeyInWhitelist(a));
    EXPECT_FALSE(whitelist_->isPublicKeyInWhitelist(b));
    EXPECT_EQ(eventsOf(a), 0u);
    EXPECT_EQ(eventsOf(b), 0u);
    EXPECT_TRUE(relaySaid(kMemberRemovedKind, a) && relaySaid(kMemberRemovedKind, b));
    EXPECT_EQ(journal_->removalOf(b)->by, root_) << "who removed it, for asking again";
  };
  const Case cases[] = {
      {"a join before the tree was written", issueAndRecordJoin, joined},
      {"a join before the codes were written",
       [&] {
         issueAndRecordJoin();
         ASSERT_OK(whitelist_->addToWhitelist(newcomer, a));
       },
       joined},
      {"a removal before the tree was written",
       [&] {
         treeWithEvents();
         recordRemoval(IntentAction::Remove);
       },
       goneWithEvents},
      {"a removal in its rounds of deletions",
       [&] {
         treeWithEvents();
         recordRemoval(IntentAction::Remove);
         ASSERT_OK(whitelist_->removeFromWhitelist(a, root_));
         EventDeletion some = deleteEventsOf(db_, {b});
         ASSERT_OK(some.error);
       },
       goneWithEvents},
      {"a ban before it was put",
       [&] {
         ASSERT_OK(whitelist_->addToWhitelist(a, root_));
         ASSERT_OK(whitelist_->addToWhitelist(b, a));
         Intent i = intent(IntentAction::Ban, root_, a);
         i.reason = "spam";
         ASSERT_TRUE(journal_->record(i).ok());
       },
       [&] {
         auto ban = db_.GetBan(notehold::BanType::Pubkey, a);
         ASSERT_TRUE(ban.ok() && *ban);
         EXPECT_EQ((*ban)->reason, "spam");
         EXPECT_FALSE(whitelist_->isPublicKeyInWhitelist(b));
         EXPECT_TRUE(relaySaid(kMemberRemovedKind, b));
       }},
      {"a leave before the tree was written",
       [&] {
         ASSERT_OK(whitelist_->addToWhitelist(a, root_));
         ASSERT_OK(whitelist_->addToWhitelist(b, a));
         ASSERT_TRUE(journal_->record(intent(IntentAction::Leave, "", a)).ok());
       },
       [&] {
         EXPECT_FALSE(whitelist_->isPublicKeyInWhitelist(a));
         EXPECT_EQ(whitelist_->invitedBy(root_), std::vector<std::string>{b}) << "its invitee moved up";
         EXPECT_TRUE(relaySaid(kMemberRemovedKind, a));
       }},
      {"a step that failed while the relay ran, the key invited again since",
       [&] {
         ASSERT_OK(whitelist_->addToWhitelist(a, root_));
         Intent i = intent(IntentAction::Remove, root_, a);
         i.keys = {a};
         i.treeDone = true;
         ASSERT_TRUE(journal_->record(i).ok());
       },
       [&] {
         EXPECT_TRUE(whitelist_->isPublicKeyInWhitelist(a)) << "the tree's part is not done again";
         EXPECT_TRUE(relaySaid(kMemberRemovedKind, a));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(usersPath());
    std::filesystem::remove(inviteCodesPath(usersPath()));
    std::filesystem::remove(membershipJournalPath(usersPath()));
    // Keys of its own, so that the relay's events of one case do not answer for another.
    a_ = nostr::generateKeyPair();
    b_ = nostr::generateKeyPair();
    newcomer = nostr::generateKeyPair().publicHex;
    start();
    c.crashedAt();
    start();
    actions_->resume();
    c.check();
    EXPECT_TRUE(journal_->pending().empty());
    start();
    EXPECT_TRUE(journal_->pending().empty()) << "finished in the file too";
  }
}

}  // namespace
}  // namespace tiervale::app
