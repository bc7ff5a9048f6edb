#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include "app/policy/relay_policy.h"
#include "nostr/crypto.h"
#include "notehold/test_support.h"
#include "signed_event.h"

namespace tiervale::app {
namespace {

using notehold::testing::hexId;
using notehold::testing::makeEvent;
using notehold::testing::TempDir;
using Kinds = std::vector<int64_t>;
using Keys = std::vector<std::string>;

// Turns a small number into a repeatable public key by using it, padded to 64 hex digits, as the
// secret key: 10 becomes 62 zeros and "0a". The same n gives the same key in each test. Zero is no
// valid secret key, so n starts at 1, which is the root here.
std::string key(int n) { return *nostr::publicKeyOf(fmt::format("{:064x}", n)); }

const util::Context kCtx = util::Context::background();

nostr::Tags repeated(const nostr::Tag& tag, size_t n) { return nostr::Tags(n, tag); }

// A membership file of the root and n - 1 members it invited, loaded.
std::unique_ptr<Whitelist> community(const std::string& path, int n) {
  // The file maps each member's key to its inviter's, and the root's to an empty string. For n = 3
  // it holds three entries: key(1) with "", then key(2) and key(3), both with key(1).
  std::string json = "{\"" + key(1) + "\":\"\"";
  for (int i = 2; i <= n; i++) json += ",\"" + key(i) + "\":\"" + key(1) + "\"";
  json += "}";
  // The stream is a temporary, closed and flushed at the end of this statement; the load below
  // would otherwise risk reading an incomplete file.
  std::ofstream(path) << json;
  auto wl = std::make_unique<Whitelist>(path, key(1));
  util::Status s = wl->loadWhitelist();
  EXPECT_TRUE(s.ok()) << s.message();
  return wl;
}

// Gives each test an open store holding one event, written by the member key(3), and a community
// of three: key(1) as root, key(2) and key(3) as its invitees. key(50) stands outside it. Members
// are destroyed in reverse order, so dir_ must stay declared before db_: the directory then
// outlives the store that has its files there.
class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Path = dir_.path() + "/db";
    ASSERT_OK(db_.Init());
    ASSERT_OK(db_.SaveEvent(kCtx, stored_));
    wl_ = community(dir_.path() + "/users.json", 3);
  }

  // Builds an event without id or signature, which is enough because the rules are called directly
  // and nothing here is saved. The author is the member key(2) unless another key is passed.
  nostr::Event event(int64_t kind, nostr::Tags tags = {}, std::string pubkey = key(2),
                     size_t contentBytes = 0) {
    nostr::Event e;
    e.pubkey = std::move(pubkey);
    e.kind = kind;
    e.tags = std::move(tags);
    e.content = std::string(contentBytes, 'x');
    e.created_at = 1700000000;
    return e;
  }

  TempDir dir_;
  notehold::LMDBBackend db_;
  const nostr::Event stored_ = makeEvent(1, 1690000000, 1, {}, key(3));
  std::unique_ptr<Whitelist> wl_;
  const std::string member_ = key(2), outsider_ = key(50);
};

TEST_F(RulesTest, LargeTagsMeasureOnlyTheValueOfOneLetterTags) {
  auto rule = rejectLargeTags(100);
  const std::string v100(100, 'x'), v101(101, 'x');
  struct Case {
    std::string_view name;
    nostr::Tags tags;
    bool reject;
  };
  // Lengths are counted in bytes, for keys as for values: "\xc3\xa9" is one character but two
  // bytes, so it is not a one-letter key and its 101-byte value passes. The limit itself is still
  // allowed, and one offending tag anywhere in the list is enough to refuse.
  const std::vector<Case> cases = {
      {"100 bytes", {{"t", v100}}, false},
      {"101 bytes", {{"t", v101}}, true},
      {"100 bytes of two-byte characters", {{"t", std::string(50, '\xc3') + std::string(50, '\xa9')}}, false},
      {"the second offender counts too", {{"t", "ok"}, {"e", v101}}, true},
      {"a longer key is not limited", {{"title", std::string(5000, 'x')}}, false},
      {"a two-byte key is not limited", {{"\xc3\xa9", v101}}, false},
      {"the third element is not limited", {{"t", "ok", std::string(5000, 'x')}}, false},
      {"a key alone", {{"t"}}, false},
      {"an empty tag", {{}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay::RuleResult r = rule(kCtx, event(1, c.tags));
    EXPECT_EQ(r.reject, c.reject);
    if (c.reject) { EXPECT_EQ(r.message, "event contains too large tags"); }
  }
}

TEST_F(RulesTest, IndexableTagCountsDependOnTheKind) {
  // The two lists work in opposite ways: the first names kinds the rule skips, the second, when
  // not empty, the only kinds it looks at. So 1001 tags on kind 1 break the limit of 8 but not the
  // one of 1000, and on kind 3 it is the other way round.
  auto most = rejectTooManyIndexableTags(8, {10002, 3}, {});
  auto lists = rejectTooManyIndexableTags(1000, {}, {10002, 3});
  nostr::Tags nineWithKeyAlone = repeated({"t", "x"}, 8);
  nineWithKeyAlone.push_back({"e"});
  // 28 tags in all, of which only the 8 with a one-letter key count, so the limit of 8 is just
  // met.
  nostr::Tags eightAndLongKeys = repeated({"t", "x"}, 8);
  for (int i = 0; i < 20; i++) eightAndLongKeys.push_back({"title", "x"});
  struct Case {
    std::string_view name;
    int64_t kind;
    nostr::Tags tags;
    bool mostRejects, listsRejects;
  };
  const std::vector<Case> cases = {
      {"8 on kind 1", 1, repeated({"t", "x"}, 8), false, false},
      {"9 on kind 1", 1, repeated({"t", "x"}, 9), true, false},
      {"a key alone counts", 1, nineWithKeyAlone, true, false},
      {"longer keys do not count", 1, eightAndLongKeys, false, false},
      {"1001 on kind 1", 1, repeated({"p", "x"}, 1001), true, false},
      {"1000 on kind 3", 3, repeated({"p", "x"}, 1000), false, false},
      {"1001 on kind 3", 3, repeated({"p", "x"}, 1001), false, true},
      {"1000 on kind 10002", 10002, repeated({"r", "x"}, 1000), false, false},
      {"1001 on kind 10002", 10002, repeated({"r", "x"}, 1001), false, true},
      {"9 on kind 10001", 10001, repeated({"e", "x"}, 9), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nostr::Event e = event(c.kind, c.tags);
    relay::RuleResult m = most(kCtx, e), l = lists(kCtx, e);
    EXPECT_EQ(m.reject, c.mostRejects);
    EXPECT_EQ(l.reject, c.listsRejects);
    for (const auto& r : {m, l})
      if (r.reject) { EXPECT_EQ(r.message, "too many indexable tags"); }
  }
}

TEST_F(RulesTest, OnlySupportedKindsAreAdmitted) {
  ASSERT_EQ(supportedKinds.size(), 35u);
  ASSERT_TRUE(std::is_sorted(supportedKinds.begin(), supportedKinds.end()));
  auto rule = rejectUnsupportedKinds(supportedKinds);
  for (uint16_t kind : supportedKinds) EXPECT_FALSE(rule(kCtx, event(kind)).reject) << kind;
  // The table holds 16-bit kinds while an event's kind has 64 bits, so the comparison must not cut
  // the kind down first. 65537 would become 1 and 65536 would become 0, both admitted, yet both
  // have to be refused.
  for (int64_t kind : {int64_t{2}, int64_t{7}, int64_t{1983}, int64_t{30023}, int64_t{40000},
                       int64_t{31926}, int64_t{-1}, int64_t{65536}, int64_t{65537},
                       std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    relay::RuleResult r = rule(kCtx, event(kind));
    EXPECT_TRUE(r.reject) << kind;
    EXPECT_EQ(r.message, "event kind not allowed");
  }
}

TEST_F(RulesTest, ExtraKindsWidenTheTableForEventsAndFilters) {
  const std::vector<uint16_t> kinds = admittedKinds({1, 7, 30023, 30024, 65535});
  EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end()));
  EXPECT_EQ(kinds.size(), supportedKinds.size() + 4) << "kind 1 was in the table already";
  EXPECT_EQ(admittedKinds({}), supportedKinds);

  auto rule = rejectUnsupportedKinds(kinds);
  for (int64_t kind : {0, 1, 7, 30023, 30024, 65535}) EXPECT_FALSE(rule(kCtx, event(kind)).reject) << kind;
  // 65536 + 7 has the low 16 bits of kind 7, which is admitted here, and must still be refused.
  for (int64_t kind : {2, 30025, 65536 + 7}) EXPECT_TRUE(rule(kCtx, event(kind)).reject) << kind;

  nostr::Filter f;
  f.kinds = Kinds{7, 2, 30023};
  // Only 2 is taken out; the kinds that stay keep the order in which the filter listed them.
  keepOnlySupportedKinds(kinds)(kCtx, f);
  EXPECT_EQ(f.kinds, (Kinds{7, 30023}));
}

TEST_F(RulesTest, OnlyMembersPublishButAnyoneReports) {
  auto rule = rejectEventsFromUsersNotInWhitelist(*wl_);
  struct Case {
    std::string_view name;
    std::string pubkey;
    int64_t kind;
    bool reject;
  };
  const std::vector<Case> cases = {
      {"member", member_, 1, false},
      {"root", key(1), 0, false},
      {"outsider", outsider_, 1, true},
      {"outsider's report", outsider_, 1985, false},
      {"outsider's NIP-56 report", outsider_, 1984, false},
      // One key is one member in any spelling; the relay refuses an event so spelt
      // before any rule sees it.
      {"member's key in capitals", [this] {
         std::string k = member_;
         std::transform(k.begin(), k.end(), k.begin(), ::toupper);
         return k;
       }(), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay::RuleResult r = rule(kCtx, event(c.kind, {}, c.pubkey));
    EXPECT_EQ(r.reject, c.reject);
    if (c.reject) { EXPECT_EQ(r.message, "not authorized"); }
  }
}

// Outsiders' deletion requests reach no subscriber, and are kept only when they delete.
TEST_F(RulesTest, OnlyMembersDeletionRequestsAreBroadcastAndAlwaysKept) {
  auto withhold = withholdOutsidersDeletions(*wl_);
  auto onlyWhenEffective = storeOutsidersDeletionsOnlyWhenEffective(*wl_);
  struct Case {
    std::string_view name;
    std::string pubkey;
    int64_t kind;
    bool withheld;
  };
  const std::vector<Case> cases = {
      {"member's deletion request", member_, 5, false},
      {"outsider's deletion request", outsider_, 5, true},
      {"outsider's report", outsider_, 1985, false},
      {"member's note", member_, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withhold(kCtx, event(c.kind, {}, c.pubkey)), c.withheld);
    // The second rule is asked about deletion requests alone. It answers true for an outsider,
    // whose request is kept only when it deletes something, and false for a member, whose request
    // is kept in any case.
    if (c.kind == 5) {
      EXPECT_EQ(onlyWhenEffective(kCtx, event(c.kind, {}, c.pubkey)), c.withheld);
    }
  }
}

TEST_F(RulesTest, MembersOnlyReadingNeedsAnAuthenticatedMember) {
  // A replica key, listed in upper case, reads without being a member.
  const std::string replica = key(9);
  std::string listed = replica;
  std::transform(listed.begin(), listed.end(), listed.begin(), ::toupper);
  MemberReaders readers(*wl_, {listed});
  auto rule = rejectReadersNotInWhitelist(readers);
  struct Case {
    std::string_view name;
    std::string key;
    std::string message;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {"not authenticated", "", "auth-required: this relay is for members only"},
      {"an outsider", outsider_, "restricted: you are not a member of this relay"},
      {"a member", member_, ""},
      {"the root", key(1), ""},
      {"a replica key", replica, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay::RuleResult r = rule(kCtx, c.key);
    EXPECT_EQ(r.reject, !c.message.empty());
    EXPECT_EQ(r.message, c.message);
  }
  // A member removed later is refused from then on.
  ASSERT_OK(wl_->removeFromWhitelist(member_, key(1)));
  EXPECT_TRUE(rule(kCtx, member_).reject);
  EXPECT_FALSE(wl_->isPublicKeyInWhitelist(replica)) << "a replica key is no member";

  relay::RelayConfig config;
  installMembersOnlyReading(config, readers);
  EXPECT_TRUE(config.authOnConnect);
  EXPECT_TRUE(config.info.authRequired);
  EXPECT_EQ(config.rejectReader.size(), 1u);
}

TEST_F(RulesTest, ReportsNeedAKnownTarget) {
  auto rule = validateAndFilterReports(*wl_, notehold::RelayWrapper{&db_});
  const std::string unknown = hexId(2);
  // The store finds ids by their first 16 hex digits.
  const std::string samePrefix = stored_.id.substr(0, 16) + std::string(48, 'a');
  const std::string unknownEvent = "we don't know anything about the target event";
  struct Case {
    std::string_view name;
    int64_t kind;
    nostr::Tags tags;
    std::optional<std::string> rejection;
  };
  // An e tag that carries a value decides alone, even when a p tag stands before it: a stored
  // event is accepted beside an outsider's p, and an unknown one is refused beside a member's. The
  // p tag counts only when e gives nothing to look up, and a report with neither value is invalid.
  const std::vector<Case> cases = {
      {"not a report", 1, {{"e", unknown}}, std::nullopt},
      {"a stored event", 1985, {{"e", stored_.id}}, std::nullopt},
      {"a stored event, outsider p ignored", 1985, {{"p", outsider_}, {"e", stored_.id}}, std::nullopt},
      {"an unknown event, member p ignored", 1985, {{"e", unknown}, {"p", member_}}, unknownEvent},
      {"only the first e counts", 1985, {{"e", unknown}, {"e", stored_.id}}, unknownEvent},
      {"a 63-character id", 1985, {{"e", stored_.id.substr(1)}}, unknownEvent},
      // Only the stored event itself is a known target, not one sharing its first 16 digits.
      {"an id sharing the stored prefix", 1985, {{"e", samePrefix}}, unknownEvent},
      {"a member", 1985, {{"p", member_}}, std::nullopt},
      {"an outsider", 1985, {{"p", outsider_}}, "target pubkey is not a user of this relay"},
      {"e without a value falls back to p", 1985, {{"e"}, {"p", member_}}, std::nullopt},
      {"e without a value and no p", 1985, {{"e"}}, "invalid report"},
      {"p without a value", 1985, {{"p"}, {"t", "spam"}}, "invalid report"},
      {"no tags", 1985, {}, "invalid report"},
  };
  // Both report kinds are validated alike.
  for (int64_t reportKind : {1984, 1985}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} as kind {}", c.name, reportKind));
      // Rows written with 1985 run once as each report kind, while the kind 1 row keeps its kind
      // in both rounds. The author is an outsider, so no case passes on account of a member's
      // authorship.
      relay::RuleResult r = rule(kCtx, event(c.kind == 1985 ? reportKind : c.kind, c.tags, outsider_));
      EXPECT_EQ(r.reject, c.rejection.has_value());
      EXPECT_EQ(r.message, c.rejection.value_or(""));
    }
  }
}

TEST_F(RulesTest, AReportLooksUpWithTheRequestContext) {
  auto rule = validateAndFilterReports(*wl_, notehold::RelayWrapper{&db_});
  // The report names a stored event and would be admitted under kCtx. Cancelling before the call
  // makes the lookup fail, which shows that the rule uses the context it is given. The failed
  // lookup is answered like an unknown target, so the report is refused rather than let through.
  util::Context gone = util::Context::withCancel(kCtx);
  gone.cancel();
  relay::RuleResult r = rule(gone, event(1985, {{"e", stored_.id}}, outsider_));
  EXPECT_TRUE(r.reject) << "a lookup cut short by a closed connection finds nothing";
  EXPECT_EQ(r.message, "we don't know anything about the target event");
}

TEST_F(RulesTest, KindsAreNarrowedByTheirLow16Bits) {
  // Unlike the rule for events, this one compares a filter's kinds by their low 16 bits, to match
  // what the store will look up. 65537 - 65536 = 1 is supported, so the entry stays, and stays
  // spelt 65537; 65543 - 65536 = 7 is not. When nothing is left the filter is dropped, since an
  // emptied list could be read as no restriction.
  auto overwrite = keepOnlySupportedKinds(supportedKinds);
  struct Case {
    std::string_view name;
    std::optional<Kinds> kinds;
    std::optional<Kinds> want;  // with dropped: nullopt when not looked at
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"narrowed", Kinds{1, 7, 30023}, Kinds{1}, false},
      {"order and duplicates kept", Kinds{7, 1985, 0, 1985}, Kinds{1985, 0, 1985}, false},
      {"65537 is kind 1 to the store", Kinds{65537}, Kinds{65537}, false},
      {"65543 is kind 7", Kinds{65543, 2}, std::nullopt, true},
      {"nothing supported", Kinds{7}, std::nullopt, true},
      {"an empty list", Kinds{}, Kinds{}, false},
      {"no list", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nostr::Filter f;
    f.kinds = c.kinds;
    f.limit = 5;
    overwrite(kCtx, f);
    // The limit starts at 5 so that a filter left alone can be told from a dropped one, which is
    // marked with -1.
    EXPECT_EQ(f.limit, c.dropped ? -1 : 5);
    if (!c.dropped || c.want) { EXPECT_EQ(f.kinds, c.want); }
  }
}

TEST_F(RulesTest, AuthorsAreNarrowedToMembersWhateverTheListsLength) {
  // Puts the outsiders, numbered from 100, before the members, numbered from 1. The members
  // therefore come last, and a rule that looked only at the start of a long list would miss them.
  // The ranges do not meet, as the largest community here has 10 members.
  auto listing = [](int members, int outsiders) {
    Keys k;
    for (int i = 0; i < outsiders; i++) k.push_back(key(100 + i));
    for (int i = 1; i <= members; i++) k.push_back(key(i));
    return k;
  };
  const std::string a = key(2), b = key(100), c3 = key(3);
  struct Case {
    std::string_view name;
    int communitySize;
    std::optional<Keys> authors;
    std::optional<Keys> want;  // with dropped: nullopt when not looked at
    bool dropped;
  };
  // In the row with repeats, the community is key(1) to key(3), so b, which is key(100), goes. c3
  // is met first and a second, and their later mentions are skipped, leaving c3, a. An empty list
  // and a missing one are both left as they are and not dropped.
  const std::vector<Case> cases = {
      {"10 members, 11 authors: narrowed", 10, listing(10, 1), listing(10, 0), false},
      {"9 members, 9 authors", 9, listing(9, 0), listing(9, 0), false},
      // A follow list of hundreds, one member among them, as home feeds ask.
      {"1 member among 400 outsiders", 3, listing(1, 400), listing(1, 0), false},
      {"2 members among 4000 outsiders", 2, listing(2, 4000), listing(2, 0), false},
      {"repeats taken out, first-listed order", 3, Keys{c3, b, a, c3, a}, Keys{c3, a}, false},
      {"1 member listed twice", 1, Keys{key(1), key(1)}, Keys{key(1)}, false},
      {"only outsiders", 3, Keys{b}, std::nullopt, true},
      {"only outsiders, many", 3, listing(0, 4000), std::nullopt, true},
      {"an empty list", 3, Keys{}, Keys{}, false},
      {"no list", 3, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes a community of the size the case asks for, replacing the file of the case before. It
    // has its own file name, so the fixture's users.json is not touched.
    auto wl = community(dir_.path() + "/community.json", c.communitySize);
    nostr::Filter f;
    f.authors = c.authors;
    f.limit = 5;
    removeAuthorsNotWhitelisted(*wl)(kCtx, f);
    EXPECT_EQ(f.limit, c.dropped ? -1 : 5);
    if (!c.dropped || c.want) { EXPECT_EQ(f.authors, c.want); }
  }
}

TEST_F(RulesTest, TheRelaysOwnEventsStayReadable) {
  // Its key is no member, and its kinds are not admitted from clients, but REQs read them.
  auto wl = community(dir_.path() + "/community.json", 1);
  const std::string self = nostr::generateKeyPair().publicHex;
  nostr::Filter f;
  f.authors = std::vector<std::string>{self, key(1), key(900)};
  f.kinds = std::vector<int64_t>{8000, 8001, 13534};
  // servedKinds adds to the table what clients may read but not publish: 8000 and 8001 stay and
  // 13534 goes. The authors are narrowed separately, where passing the relay's own key keeps it
  // beside the root, while key(900) is taken out. A limit still at 0 shows that neither step
  // dropped the filter.
  keepOnlySupportedKinds(servedKinds(supportedKinds))(kCtx, f);
  removeAuthorsNotWhitelisted(*wl, self)(kCtx, f);
  EXPECT_EQ(f.limit, 0);
  EXPECT_EQ(f.kinds, (std::vector<int64_t>{8000, 8001})) << "the list is generated, never read from the store";
  EXPECT_EQ(f.authors, (std::vector<std::string>{self, key(1)}));
  EXPECT_TRUE(rejectUnsupportedKinds(supportedKinds)(kCtx, ::tiervale::testing::signedEvent(nostr::generateKeyPair(), 8000)).reject);
}

TEST_F(RulesTest, SearchIsRefused) {
  nostr::Filter f;
  EXPECT_FALSE(rejectSearchQueries(kCtx, f).reject);
  f.search = "x";
  relay::RuleResult r = rejectSearchQueries(kCtx, f);
  EXPECT_TRUE(r.reject);
  EXPECT_EQ(r.message, "search is not supported");
}

// Consults the installed lists as the relay does: event rules until the first rejection;
// overwrites in order on a copy, then the filter rules unless the copy is dropped.
struct Installed {
  relay::RelayConfig config;

  // The refusal's message, "concealed: " before it for a concealed one; nullopt: admitted.
  std::optional<std::string> rejection(const nostr::Event& e, const std::string& from = "198.51.100.7") const {
    auto text = [](const relay::RuleResult& r) { return (r.concealed ? "concealed: " : "") + r.message; };
    // The three lists run in a fixed order: screening by sender, the rules that see the event
    // alone, then the remaining rules by sender. The first rejection ends the walk, so a rule that
    // counts, such as the report limit, counts only events that got as far as its list.
    for (const auto& rule : config.screenEventFromSender)
      if (relay::RuleResult r = rule(kCtx, e, from); r.reject) return text(r);
    for (const auto& rule : config.rejectEvent)
      if (relay::RuleResult r = rule(kCtx, e); r.reject) return text(r);
    for (const auto& rule : config.rejectEventFromSender)
      if (relay::RuleResult r = rule(kCtx, e, from); r.reject) return text(r);
    return std::nullopt;
  }
  // "dropped", a filter rule's message, or "" for a filter that reaches the store.
  std::string outcome(nostr::Filter f) const {
    // The filter was taken by value, so the overwrites change only this copy. The later ones run
    // even after an earlier one has dropped it, and must leave the negative limit in place.
    for (const auto& overwrite : config.overwriteFilter) overwrite(kCtx, f);
    if (f.limit < 0) return "dropped";
    for (const auto& rule : config.rejectFilter)
      if (relay::RuleResult r = rule(kCtx, f); r.reject) return r.message;
    return "";
  }
};

TEST_F(RulesTest, OutsidersReportsAreBoundedInSizeAndPerAddress) {
  // Both bounds are inclusive: 4096 bytes and 8 tags pass, 4097 or 9 do not. They hold for
  // outsiders' reports only, so a member may send 9 tags with 10000 bytes.
  auto size = rejectLargeOutsiderReports(*wl_);
  struct Case {
    std::string_view name;
    nostr::Event event;
    bool rejected;
  };
  const Case cases[] = {
      {"at the content bound", event(1985, {{"e", stored_.id}}, outsider_, 4096), false},
      {"over it", event(1985, {{"e", stored_.id}}, outsider_, 4097), true},
      {"eight tags", event(1985, repeated({"e", stored_.id}, 8), outsider_), false},
      {"nine", event(1985, repeated({"e", stored_.id}, 9), outsider_), true},
      {"a member's", event(1985, repeated({"e", stored_.id}, 9), member_, 10000), false},
      {"not a report", event(1, {}, outsider_, 10000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(size(kCtx, c.event).reject, c.rejected);
  }

  // Each rule object keeps counts by the address string passed to it. With a limit of 2, the third
  // report from "a" is refused, while "b" starts afresh. Members' reports and an outsider's
  // ordinary note pass even though the count for "a" is used up.
  auto perAddress = limitOutsiderReports(*wl_, 2);
  const nostr::Event report = event(1985, {{"e", stored_.id}}, outsider_);
  EXPECT_FALSE(perAddress(kCtx, report, "a").reject);
  EXPECT_FALSE(perAddress(kCtx, report, "a").reject);
  relay::RuleResult third = perAddress(kCtx, report, "a");
  EXPECT_TRUE(third.reject);
  EXPECT_EQ(third.message, "rate-limited: too many reports from your address, try again later");
  EXPECT_TRUE(perAddress(kCtx, event(5, {{"e", stored_.id}}, outsider_), "a").reject)
      << "an outsider's deletion request takes from the same count";
  EXPECT_FALSE(perAddress(kCtx, report, "b").reject) << "each address has its own count";
  EXPECT_FALSE(perAddress(kCtx, event(1985, {{"e", stored_.id}}, member_), "a").reject)
      << "members' reports are not counted";
  EXPECT_FALSE(perAddress(kCtx, event(1, {}, outsider_), "a").reject);
  // A limit of 0 switches the counting off instead of refusing everything.
  auto off = limitOutsiderReports(*wl_, 0);
  for (int i = 0; i < 50; i++) ASSERT_FALSE(off(kCtx, report, "a").reject);
}

TEST_F(RulesTest, InstalledInTheirOrder) {
  Installed relay;
  // The 0 is the report limit and the false leaves members-only reading off. The limiter is still
  // installed as the one rule by sender, but lets reports through; screening and concealment stay
  // empty.
  installPolicy(relay.config, *wl_, notehold::RelayWrapper{&db_}, 0, supportedKinds, false, util::Logger());
  ASSERT_EQ(relay.config.rejectEvent.size(), 7u);
  ASSERT_EQ(relay.config.rejectEventFromSender.size(), 1u);
  EXPECT_TRUE(relay.config.screenEventFromSender.empty());
  EXPECT_TRUE(relay.config.concealDeletionTargets.empty());
  ASSERT_EQ(relay.config.overwriteFilter.size(), 2u);
  ASSERT_EQ(relay.config.rejectFilter.size(), 1u);
  ASSERT_EQ(relay.config.withholdBroadcast.size(), 1u);
  ASSERT_EQ(relay.config.storeDeletionOnlyWhenEffective.size(), 1u);

  nostr::Tags nine = repeated({"t", "x"}, 9);
  nostr::Tags nineOneLarge = nine;
  // This list breaks two rules at once: nine tags are over 8, and the last value of 101 bytes is
  // over 100. The message returned therefore tells which rule ran first.
  nineOneLarge[8][1] = std::string(101, 'x');
  struct EventCase {
    std::string_view name;
    nostr::Event event;
    std::optional<std::string> rejection;
  };
  // Where a row breaks several rules, the expected message fixes their order. An outsider's kind 7
  // is refused for its kind and not for its author, and an outsider's report of 4097 bytes on an
  // outsider is refused for its size before its target is looked at.
  const std::vector<EventCase> events = {
      {"member's note", event(1, {}, member_), std::nullopt},
      {"large tags before their count", event(1, nineOneLarge, outsider_), "event contains too large tags"},
      {"tag count before membership", event(1, nine, outsider_), "too many indexable tags"},
      {"member's contact list", event(3, repeated({"p", "x"}, 1000), member_), std::nullopt},
      {"long contact list", event(3, repeated({"p", "x"}, 1001), member_), "too many indexable tags"},
      {"kind before membership", event(7, {}, outsider_), "event kind not allowed"},
      {"outsider's note", event(1, {}, outsider_), "not authorized"},
      {"outsider's report on a stored event", event(1985, {{"e", stored_.id}}, outsider_), std::nullopt},
      {"outsider's report on an outsider", event(1985, {{"p", outsider_}}, outsider_),
       "target pubkey is not a user of this relay"},
      {"outsider's long report before its target", event(1985, {{"p", outsider_}}, outsider_, 4097),
       "blocked: a report from outside the community may carry at most 4096 bytes of content and 8 tags"},
      {"member's long report", event(1985, {{"e", stored_.id}}, member_, 60000), std::nullopt},
  };
  for (const EventCase& c : events) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay.rejection(c.event), c.rejection);
  }

  auto filter = [](std::optional<Kinds> kinds, std::optional<Keys> authors, std::string search) {
    nostr::Filter f;
    f.kinds = std::move(kinds);
    f.authors = std::move(authors);
    f.search = std::move(search);
    return f;
  };
  struct FilterCase {
    std::string_view name;
    nostr::Filter filter;
    std::string want;
  };
  // Dropping wins over refusing, because the overwrites run before the search rule. A search that
  // names only outsiders, or only kind 7, thus ends as "dropped" and gets no message about search.
  // The last row checks that the authors step does not revive a filter already dropped by its
  // kinds.
  const std::vector<FilterCase> filters = {
      {"plain", filter(std::nullopt, std::nullopt, ""), ""},
      {"search", filter(Kinds{1}, Keys{member_}, "x"), "search is not supported"},
      {"search among outsiders only", filter(std::nullopt, Keys{outsider_}, "x"), "dropped"},
      {"search of unsupported kinds", filter(Kinds{7}, std::nullopt, "x"), "dropped"},
      {"dropped kinds stay dropped", filter(Kinds{7}, Keys{member_}, ""), "dropped"},
  };
  for (const FilterCase& c : filters) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay.outcome(c.filter), c.want);
  }
}

TEST_F(RulesTest, UnderMembersOnlyReadingOutsidersLearnNothingOfTargets) {
  std::FILE* logFile = std::tmpfile();
  ASSERT_NE(logFile, nullptr);
  const util::Logger log(logFile, false);
  Installed relay;
  // With members-only reading on and a limit of 4, the report limiter moves from the rules by
  // sender to the screening list, ahead of the other event rules. It then counts a report even if
  // a later check refuses it.
  installPolicy(relay.config, *wl_, notehold::RelayWrapper{&db_}, 4, supportedKinds, true, log);
  ASSERT_EQ(relay.config.screenEventFromSender.size(), 1u);
  EXPECT_TRUE(relay.config.rejectEventFromSender.empty());

  // Known and unknown targets alike: admitted or concealed, both answered OK true.
  const std::string unknown = hexId(2);
  struct Case {
    std::string_view name;
    nostr::Event event;
    std::optional<std::string> rejection;
  };
  const std::vector<Case> outsiders = {
      {"a stored event", event(1985, {{"e", stored_.id}}, outsider_), std::nullopt},
      {"an unknown event", event(1985, {{"e", unknown}}, outsider_),
       "concealed: we don't know anything about the target event"},
      {"a member", event(1985, {{"p", member_}}, outsider_), std::nullopt},
      {"a key that is no member", event(1985, {{"p", outsider_}}, outsider_),
       "concealed: target pubkey is not a user of this relay"},
  };
  // The four rows share one address on purpose: two are admitted and two concealed, and each takes
  // one of its 4 reports.
  for (const Case& c : outsiders) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay.rejection(c.event, "192.0.2.1"), c.rejection);
  }
  // Refused or concealed, each took from the bucket: the fifth report of any kind is refused.
  const std::string limited = "rate-limited: too many reports from your address, try again later";
  // This report has no tags and would be called invalid by the target check, but the address is
  // used up and the limiter comes first. The next two, on a stored and an unknown event, get the
  // same answer, so the refusal does not tell them apart.
  EXPECT_EQ(relay.rejection(event(1985, {}, outsider_), "192.0.2.1"), limited);
  EXPECT_EQ(relay.rejection(event(1985, {{"e", stored_.id}}, outsider_), "192.0.2.1"), limited);
  EXPECT_EQ(relay.rejection(event(1985, {{"e", unknown}}, outsider_), "192.0.2.1"), limited);
  // Refusals that say nothing of the target stay as they are.
  EXPECT_EQ(relay.rejection(event(1985, {}, outsider_), "192.0.2.2"), "invalid report");
  EXPECT_EQ(relay.rejection(event(1, {}, outsider_), "192.0.2.2"), "not authorized");
  // Members may read, so they are told.
  EXPECT_EQ(relay.rejection(event(1985, {{"e", unknown}}, member_), "192.0.2.2"),
            "we don't know anything about the target event");

  // The logger has been writing to this stream, and C requires a repositioning between writing and
  // reading. Going back to the start also makes the next read return the first line logged.
  std::rewind(logFile);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, logFile), nullptr);
  EXPECT_NE(std::string(line).find(" DBG report from an outsider not stored id="), std::string::npos) << line;
  std::fclose(logFile);

  ASSERT_EQ(relay.config.concealDeletionTargets.size(), 1u);
  const auto& conceal = relay.config.concealDeletionTargets[0];
  // The target is a stored event in both calls, so the answer depends on the author alone:
  // concealed from an outsider, not from a member.
  EXPECT_TRUE(conceal(kCtx, event(5, {{"e", stored_.id}}, outsider_)));
  EXPECT_FALSE(conceal(kCtx, event(5, {{"e", stored_.id}}, member_)));
}

}  // namespace
}  // namespace tiervale::app
