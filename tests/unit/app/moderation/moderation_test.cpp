// Moderation over a real store and membership file: who has authority over whom, the
// actions on reports at the edges of that authority, bans, and the deletion of a removed
// member's events in rounds.
#include <gtest/gtest.h>

#include <future>

#include "app/moderation/event_bans.h"
#include "app/moderation/member_events.h"
#include "app/moderation/report_actions.h"
#include "app/web/web_fixture.h"

// Evaluates the expression once and keeps the status in a local, so that a failure can print both
// its text and its message. ASSERT_TRUE returns from the enclosing function, so this works only
// where the return type is void; the do-while makes it a single statement.
#define ASSERT_OK_STATUS(expr)                             \
  do {                                                     \
    const ::tiervale::util::Status _s = (expr);            \
    ASSERT_TRUE(_s.ok()) << #expr << ": " << _s.message(); \
  } while (0)

namespace tiervale::app {
namespace {

using ::tiervale::testing::signedEvent;

// root -> a -> b, a -> c (b's sibling), root -> d (a's sibling).
class ModerationTest : public testing::WebTest {
 protected:
  // Each entry pairs a member with its inviter, and the root's inviter is empty. outsider_ gets a
  // key but no entry, so it can sign events without being a member. The keys made here are new for
  // each test, so expectations must be built from the fields.
  void SetUp() override {
    WebTest::SetUp();
    for (nostr::KeyPair* k : {&a_, &b_, &c_, &d_, &outsider_}) *k = nostr::generateKeyPair();
    loadMembers({{root_.publicHex, ""},
                 {a_.publicHex, root_.publicHex},
                 {b_.publicHex, a_.publicHex},
                 {c_.publicHex, a_.publicHex},
                 {d_.publicHex, root_.publicHex}});
  }

  // Uses EXPECT because a function that returns a value cannot hold a fatal assertion; a failed
  // save is recorded and the test goes on. Returning the event lets a caller sign, save and take
  // the id in one expression.
  nostr::Event store(const nostr::Event& e) {
    util::Status s = db_.SaveEvent(util::Context::background(), e);
    EXPECT_TRUE(s.ok()) << s.message();
    return e;
  }
  nostr::Event note(const nostr::KeyPair& k, const std::string& text) {
    // The clock advances on each call, so two notes with the same author and text still differ in
    // created_at and hence in id. The first event of a test is dated 1700000001.
    return store(signedEvent(k, 1, text, {}, 1700000000 + ++clock_));
  }
  nostr::Event reportOf(const nostr::KeyPair& reporter, nostr::Tags tags, int64_t kind = kReportKindNip56) {
    return store(signedEvent(reporter, kind, "look", std::move(tags), 1700000000 + ++clock_));
  }
  bool stored(const std::string& id) {
    auto e = storedEventById(db_, util::Context::background(), id);
    EXPECT_TRUE(e.ok());
    return e.ok() && e->has_value();
  }
  size_t countLines(const std::string& what) {
    std::string log = logText();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
    return n;
  }

  nostr::KeyPair a_, b_, c_, d_, outsider_;
  int64_t clock_ = 0;
};

TEST_F(ModerationTest, AuthorityFollowsTheTree) {
  // The same key spelt in capitals; toupper leaves its digits alone. Two rows below need it to be
  // taken for a_: it has authority over b_, but none over itself.
  std::string upperA = a_.publicHex;
  for (char& ch : upperA) ch = static_cast<char>(std::toupper(ch));
  struct Case {
    std::string_view name;
    std::string identity, key;
    bool authority;
  };
  const Case cases[] = {
      {"root over a child", root_.publicHex, a_.publicHex, true},
      {"root over a grandchild", root_.publicHex, b_.publicHex, true},
      {"root over an outsider", root_.publicHex, outsider_.publicHex, true},
      {"root over itself", root_.publicHex, root_.publicHex, false},
      {"ancestor", a_.publicHex, b_.publicHex, true},
      {"child over its inviter", b_.publicHex, a_.publicHex, false},
      {"sibling", b_.publicHex, c_.publicHex, false},
      {"other branch", d_.publicHex, b_.publicHex, false},
      {"itself", b_.publicHex, b_.publicHex, false},
      {"itself in capitals", upperA, a_.publicHex, false},
      {"ancestor in capitals", upperA, b_.publicHex, true},
      {"member over an outsider", a_.publicHex, outsider_.publicHex, false},
      {"visitor", "", b_.publicHex, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasAuthorityOver(moderator(), c.identity, c.key), c.authority);
  }
}

TEST_F(ModerationTest, DeletingAReportedEventAtTheEdgesOfAuthority) {
  struct Case {
    std::string_view name;
    std::string by;
    bool allowed;
  };
  const Case cases[] = {
      {"visitor", "", false},
      {"the reported member itself", b_.publicHex, false},
      {"sibling", c_.publicHex, false},
      {"other branch", d_.publicHex, false},
      {"ancestor", a_.publicHex, true},
      {"root", root_.publicHex, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own note and report, since an allowed deletion removes both and bans the
    // note's id. The reporter is an outsider throughout, so it is the caller's place in the tree
    // relative to b_, the note's author, that decides.
    nostr::Event spam = note(b_, std::string("spam for ") + std::string(c.name));
    nostr::Event report = reportOf(outsider_, {{"e", spam.id, "spam"}, {"p", b_.publicHex}});
    util::Status s = deleteReportedEvent(moderator(), c.by, report.id);
    EXPECT_EQ(s.ok(), c.allowed) << s.message();
    EXPECT_EQ(stored(spam.id), !c.allowed);
    EXPECT_EQ(stored(report.id), !c.allowed);
    if (!c.allowed) {
      EXPECT_TRUE(s.is(ErrNoAuthority));
      EXPECT_TRUE(isNotAllowed(s));
      continue;
    }
    // Banned: the event cannot come back, through the store itself.
    EXPECT_TRUE(db_.SaveEvent(util::Context::background(), spam).is(notehold::ErrBannedEvent));
    auto ban = db_.GetBan(notehold::BanType::Event, spam.id);
    ASSERT_TRUE(ban.ok() && ban->has_value());
    EXPECT_EQ((*ban)->subject, b_.publicHex);
    EXPECT_EQ((*ban)->by, c.by);
    // The word after the colon is the third element of the report's e tag.
    EXPECT_EQ((*ban)->reason, "reported: spam");
  }
  // The ancestor and root rows succeed, hence two lines; a refused deletion must not log one.
  EXPECT_EQ(countLines("moderation: reported event deleted"), 2u);
}

TEST_F(ModerationTest, ActionsThatDoNotFitTheirReport) {
  nostr::Event memberReport = reportOf(outsider_, {{"p", b_.publicHex, "spam"}});
  nostr::Event ofOutsider = reportOf(a_, {{"e", note(b_, "x").id}}, kReportKindLabel);
  struct Case {
    std::string_view name;
    util::Status got;
    util::Status want;
  };
  // The actions run while this table is being filled, from top to bottom, and the loop only
  // compares their results. The member report has to survive the first row, a refused deletion,
  // for the last row to be judged on authority.
  const Case cases[] = {
      {"delete on a member report", deleteReportedEvent(moderator(), root_.publicHex, memberReport.id),
       ErrNotAnEventReport},
      {"a report id that is no report", dismissReport(moderator(), root_.publicHex, note(b_, "y").id),
       ErrNoSuchReport},
      {"an id that is no event", dismissReport(moderator(), root_.publicHex, std::string(64, 'f')),
       ErrNoSuchReport},
      {"not hex", dismissReport(moderator(), root_.publicHex, "nope"), ErrNoSuchReport},
      {"remove by a sibling", removeReportedMember(moderator(), c_.publicHex, memberReport.id, true).status(),
       ErrNoAuthority},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.got.is(c.want)) << c.got.message();
  }
  EXPECT_TRUE(stored(memberReport.id));
  EXPECT_TRUE(stored(ofOutsider.id));
  EXPECT_TRUE(whitelist_->isPublicKeyInWhitelist(b_.publicHex));
}

TEST_F(ModerationTest, DismissDeletesTheReportAlone) {
  nostr::Event spam = note(b_, "spam");
  nostr::Event report = reportOf(outsider_, {{"e", spam.id}});
  EXPECT_TRUE(dismissReport(moderator(), c_.publicHex, report.id).is(ErrNoAuthority));
  // a_ invited b_, the author of the reported note, and so may dismiss the report; c_ is only a
  // sibling of b_.
  ASSERT_OK_STATUS(dismissReport(moderator(), a_.publicHex, report.id));
  EXPECT_FALSE(stored(report.id));
  EXPECT_TRUE(stored(spam.id));
  EXPECT_TRUE(db_.ListBans(notehold::BanType::Event)->empty());
  EXPECT_TRUE(dismissReport(moderator(), a_.publicHex, report.id).is(ErrNoSuchReport));
  EXPECT_EQ(countLines("moderation: report dismissed"), 1u);
}

TEST_F(ModerationTest, BansOfIdsTheStoreLacksAreTheRootsAlone) {
  const std::string unknown(64, 'e');
  EXPECT_TRUE(banEvent(moderator(), a_.publicHex, unknown, "").status().is(ErrRootOnly));
  auto banned = banEvent(moderator(), root_.publicHex, unknown, "seen elsewhere");
  ASSERT_TRUE(banned.ok()) << banned.status().message();
  EXPECT_FALSE(*banned);  // nothing was stored to delete
  // Lifting: the recorded author is unknown, so only the root.
  EXPECT_TRUE(unbanEvent(moderator(), a_.publicHex, unknown).is(ErrNoAuthority));
  EXPECT_TRUE(unbanEvent(moderator(), root_.publicHex, unknown).ok());
  EXPECT_TRUE(unbanEvent(moderator(), root_.publicHex, unknown).is(notehold::ErrNoSuchBan));

  // A stored event's ban an ancestor of its author may lift.
  nostr::Event spam = note(b_, "spam");
  EXPECT_TRUE(banEvent(moderator(), c_.publicHex, spam.id, "").status().is(ErrNoAuthority));
  // The refusal of c_ comes first, while the note is still stored. This ban deletes the note, so
  // its author can no longer be read from the event itself; that a_ may still lift the ban and c_
  // may not shows that authority then rests on the author recorded with the ban.
  ASSERT_TRUE(banEvent(moderator(), a_.publicHex, spam.id, "").ok());
  EXPECT_FALSE(stored(spam.id));
  EXPECT_TRUE(unbanEvent(moderator(), c_.publicHex, spam.id).is(ErrNoAuthority));
  EXPECT_TRUE(unbanEvent(moderator(), a_.publicHex, spam.id).ok());
  store(spam);  // may be published again
}

TEST_F(ModerationTest, ARemovalClearsTheReportsAboutTheRemovedKeysEvenWithoutTheirEvents) {
  nostr::Event spam = note(b_, "spam");
  nostr::Event ofEvent = reportOf(outsider_, {{"e", spam.id}, {"p", b_.publicHex}});
  nostr::Event ofMember = reportOf(outsider_, {{"p", b_.publicHex}});
  nostr::Event ofAnother = reportOf(outsider_, {{"p", c_.publicHex}});
  auto removal = removeMember(moderator(), a_.publicHex, b_.publicHex, false);
  ASSERT_TRUE(removal.ok()) << removal.status().message();
  EXPECT_EQ(removal->reportsCleared, 2u);
  EXPECT_TRUE(stored(spam.id));  // its events stay, unasked
  EXPECT_FALSE(stored(ofEvent.id));
  EXPECT_FALSE(stored(ofMember.id));
  EXPECT_TRUE(stored(ofAnother.id));
}

TEST_F(ModerationTest, RemovalDeletesEveryEventOfTheSubtreeInRounds) {
  // More than two rounds for a, some for its invitees, none touched elsewhere.
  const size_t kMany = 2 * kDeleteBatch + 37;
  std::vector<std::future<util::Status>> saves;
  auto saveAsync = [&](const nostr::KeyPair& k, int64_t at) {
    // The promise is shared because the callback may run after this lambda has returned; the copy
    // it captures keeps the promise alive until the status is set.
    auto done = std::make_shared<std::promise<util::Status>>();
    saves.push_back(done->get_future());
    db_.SaveEventAsync(signedEvent(k, 1, "n", {}, at), [done](util::Status s) { done->set_value(s); });
  };
  // Consecutive timestamps give the otherwise equal notes of a_ different ids. b_ and d_ can reuse
  // the same times, because the author's key goes into the id too.
  for (size_t i = 0; i < kMany; i++) saveAsync(a_, 1600000000 + static_cast<int64_t>(i));
  for (int i = 0; i < 5; i++) saveAsync(b_, 1600000000 + i);
  for (int i = 0; i < 3; i++) saveAsync(d_, 1600000000 + i);
  // The removal must not start before the saves are done: a note landing after it would upset the
  // counts below.
  for (auto& f : saves) ASSERT_OK_STATUS(f.get());

  auto removal = removeMember(moderator(), root_.publicHex, a_.publicHex, true);
  ASSERT_TRUE(removal.ok()) << removal.status().message();
  EXPECT_EQ(removal->removed.front(), a_.publicHex);
  // a_ goes together with its invitees b_ and c_, which makes three. c_ wrote nothing, so the
  // deleted events are the kMany of a_ and the five of b_.
  EXPECT_EQ(removal->removed.size(), 3u);
  ASSERT_OK_STATUS(removal->events.error);
  EXPECT_EQ(removal->events.deleted, kMany + 5);
  auto count = [&](const nostr::KeyPair& k) {
    nostr::Filter f;
    f.authors = std::vector<std::string>{k.publicHex};
    f.limit = 100000;
    auto s = db_.QueryAllEvents(util::Context::background(), f);
    size_t n = 0;
    for (nostr::Event e; (*s)->next(e);) n++;
    return n;
  };
  EXPECT_EQ(count(a_), 0u);
  EXPECT_EQ(count(b_), 0u);
  EXPECT_EQ(count(d_), 3u);
  std::string log = logText();
  EXPECT_NE(log.find("moderation: member removed"), std::string::npos) << log;
  EXPECT_NE(log.find("deleted=" + std::to_string(kMany + 5)), std::string::npos) << log;
  EXPECT_NE(log.find("removed=3"), std::string::npos) << log;

  // Unticked: the removal alone, as before.
  auto plain = removeMember(moderator(), root_.publicHex, d_.publicHex, false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->events.deleted, 0u);
  EXPECT_EQ(count(d_), 3u);
  // One line from each removal, with or without the deletion of events.
  EXPECT_EQ(countLines("moderation: member removed"), 2u);
}

}  // namespace
}  // namespace tiervale::app
