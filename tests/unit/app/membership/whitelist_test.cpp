#include "app/membership/whitelist.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/membership/atomic_file.h"
#include "nostr/crypto.h"
#include "notehold/test_support.h"

namespace tiervale::app {
namespace {

namespace fs = std::filesystem;
using notehold::testing::TempDir;

// A valid public key, the same for the same n.
std::string key(int n) { return *nostr::publicKeyOf(fmt::format("{:064x}", n)); }

// Taking unsigned char keeps std::toupper defined for every byte. In a hex key only the letters a
// to f change.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Builds the expected text with the membership file's own encoder, so tests can compare whole
// files without knowing how the keys sort.
std::string fileOf(const std::map<std::string, std::string>& members) {
  Members m(members.begin(), members.end());
  return encodeMembers(m);
}

class WhitelistTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.path() + "/users.json"; }

  std::string fileText() const {
    std::ifstream in(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Writes the file by hand and loads it.
  Whitelist& load(const std::string& text) {
    std::ofstream(path(), std::ios::binary) << text;
    return loadExisting();
  }
  Whitelist& load(const std::map<std::string, std::string>& members) { return load(fileOf(members)); }

  // Replaces the whitelist held by the fixture, so a reference from an earlier load must not be
  // used afterwards. The file stays, and is read again.
  Whitelist& loadExisting() {
    wl_ = std::make_unique<Whitelist>(path(), root_);
    util::Status s = wl_->loadWhitelist();
    EXPECT_TRUE(s.ok()) << s.message();
    return *wl_;
  }

  // The tree used by the permission tables: root -> a -> b -> c, root -> d -> e.
  Whitelist& loadTree() {
    return load({{root_, ""}, {a_, root_}, {b_, a_}, {c_, b_}, {d_, root_}, {e_, d_}});
  }

  TempDir dir_;
  const std::string root_ = key(1), a_ = key(2), b_ = key(3), c_ = key(4), d_ = key(5),
                    e_ = key(6), outsider_ = key(7);
  std::unique_ptr<Whitelist> wl_;
};

TEST_F(WhitelistTest, AMissingFileIsCreatedWithTheRootAlone) {
  // Fixed for this call because the mode of a newly made file depends on it: 0666 without 022 is
  // 0644.
  mode_t oldMask = ::umask(022);
  Whitelist& wl = loadExisting();
  ::umask(oldMask);
  EXPECT_EQ(fileText(), "{\"" + root_ + "\":\"\"}");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  EXPECT_EQ(wl.memberCount(), 1u);
  EXPECT_TRUE(wl.isPublicKeyInWhitelist(root_));
  // The root is stored with an empty inviter, so asking for the invitees of "" finds it.
  EXPECT_EQ(wl.invitedBy(""), std::vector<std::string>{root_});
}

TEST_F(WhitelistTest, LoadTakesTheFileAsItIs) {
  // No root, an unchecked key, a duplicate: all taken as written.
  Whitelist& wl = load(R"({ "not a key" : "x", ")" + a_ + R"(": "y", ")" + a_ + R"(": "z" })");
  EXPECT_FALSE(wl.isPublicKeyInWhitelist(root_));
  EXPECT_TRUE(wl.isPublicKeyInWhitelist("not a key"));
  EXPECT_EQ(wl.invitedBy("z"), std::vector<std::string>{a_});
  // Being named as root to the constructor gives no rights by itself: the key must also be in the
  // loaded map.
  EXPECT_EQ(wl.addToWhitelist(b_, root_).message(),
            "pubkey " + root_ + " doesn't have permission to invite");

  for (const std::string text : {"null", "{}"}) {
    SCOPED_TRACE(text);
    Whitelist& empty = load(text);
    EXPECT_EQ(empty.memberCount(), 0u);
    EXPECT_EQ(empty.addToWhitelist(b_, root_).message(),
              "pubkey " + root_ + " doesn't have permission to invite");
  }
}

TEST_F(WhitelistTest, LoadRefusesWhatItCannotRead) {
  struct Case {
    std::string_view name;
    std::function<void()> setUp;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"an array", [&] { std::ofstream(path()) << "[]"; },
       "decode " + path() + ": not a JSON object of strings"},
      {"a number as inviter", [&] { std::ofstream(path()) << R"({"a":3})"; },
       "decode " + path() + ": the inviter of \"a\" is not a string"},
      {"not JSON", [&] { std::ofstream(path()) << "{"; }, "decode " + path() + ": invalid JSON: "},
      {"a directory in the way", [&] { fs::create_directory(path()); },
       "read " + path() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears away what the case before left, as one of them puts a directory where the file
    // belongs.
    fs::remove_all(path());
    c.setUp();
    Whitelist wl(path(), root_);
    util::Status s = wl.loadWhitelist();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message().substr(0, c.wantPrefix.size()), c.wantPrefix) << s.message();
  }
}

TEST_F(WhitelistTest, AddChecksInOrderAndChangesNothingOnRefusal) {
  Whitelist& wl = loadTree();
  const std::string before = fileText();
  struct Case {
    std::string_view name;
    std::string pubkey, inviter, want;
  };
  // The inviter is judged before the key: the first case breaks both rules and is told about the
  // inviter. A key must have exactly 64 hex digits and also be a point on the curve, which the x =
  // 5 case is not. The message repeats the key as it was given.
  const std::vector<Case> cases = {
      {"inviter not a member, key invalid too", "nonsense", outsider_,
       "pubkey " + outsider_ + " doesn't have permission to invite"},
      {"not logged in", key(8), "", "pubkey  doesn't have permission to invite"},
      {"64 hex digits and one more character", key(8) + "0", a_, "pubkey invalid: " + key(8) + "0"},
      {"63 hex digits", key(8).substr(1), a_, "pubkey invalid: " + key(8).substr(1)},
      {"not on the curve (x = 5)", std::string(63, '0') + "5", a_,
       "pubkey invalid: " + std::string(63, '0') + "5"},
      {"npub form", "npub1" + key(8).substr(5), a_, "pubkey invalid: npub1" + key(8).substr(5)},
      {"already a member, under another inviter", c_, d_, "pubkey already in whitelist: " + c_},
      {"the root", root_, a_, "pubkey already in whitelist: " + root_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wl.addToWhitelist(c.pubkey, c.inviter).message(), c.want);
  }
  // Comparing the file as well as the count shows that no refusal caused a write with other
  // content.
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(wl.memberCount(), 6u);
}

TEST_F(WhitelistTest, OneKeyIsOneMemberInEverySpelling) {
  Whitelist& wl = loadTree();
  const std::string k = key(8);
  ASSERT_OK(wl.addToWhitelist(upper(k), a_));
  // The refusal names the key in lower case, whichever spelling was used for the first or the
  // second attempt.
  EXPECT_EQ(wl.addToWhitelist(k, e_).message(), "pubkey already in whitelist: " + k);
  EXPECT_EQ(wl.addToWhitelist(upper(k), upper(d_)).message(), "pubkey already in whitelist: " + k);
  EXPECT_EQ(wl.memberCount(), 7u);
  EXPECT_EQ(fileText(), fileOf({{root_, ""}, {a_, root_}, {b_, a_}, {c_, b_}, {d_, root_},
                                {e_, d_}, {k, a_}}))
      << "written in lower case";
  // Every operation takes either spelling.
  EXPECT_TRUE(wl.isPublicKeyInWhitelist(k));
  EXPECT_TRUE(wl.isPublicKeyInWhitelist(upper(k)));
  EXPECT_TRUE(wl.isAncestorOf(upper(root_), upper(k)));
  std::vector<std::string> invitees = wl.invitedBy(upper(a_));
  EXPECT_EQ(std::set<std::string>(invitees.begin(), invitees.end()), (std::set<std::string>{b_, k}));
  // b_ from the tree and k, which was added with the inviter in lower case, both count for the
  // upper-case spelling.
  EXPECT_TRUE(wl.hasInvitedAtLeast(upper(a_), 2));
  // The quota counts the member once, however the inviter spells itself.
  EXPECT_TRUE(wl.addToWhitelist(key(9), upper(a_), 2).is(ErrQuotaUsedUp));
  ASSERT_OK(wl.addToWhitelist(key(9), upper(d_)));
  EXPECT_TRUE(wl.isAncestorOf(d_, key(9)));

  // A removal in either spelling removes the one member.
  ASSERT_OK(wl.removeFromWhitelist(upper(k), upper(a_)));
  EXPECT_FALSE(wl.isPublicKeyInWhitelist(k));
  EXPECT_FALSE(wl.isPublicKeyInWhitelist(upper(k)));

  // The root given to the constructor is folded too. The count is 6 from the tree, plus 2 added,
  // minus 1 removed.
  Whitelist again(path(), upper(root_));
  ASSERT_OK(again.loadWhitelist());
  EXPECT_EQ(again.memberCount(), 7u);
  EXPECT_TRUE(again.isAncestorOf(root_, key(9)));
}

TEST_F(WhitelistTest, AFileInMixedCaseIsReadAsOneMemberPerKey) {
  // Written before keys were held in lower case: the root invited V in lower case and B
  // invited it again in upper case; V's own invitee names its inviter in upper case.
  const std::string v = key(8), w = key(9);
  // Five entries for four members: the second spelling of V, which names B as inviter, is set
  // aside. V stays under the root, and W follows it because its inviter is folded to the same key.
  Whitelist& wl = load("{\"" + root_ + "\":\"\",\"" + upper(b_) + "\":\"" + upper(root_) + "\",\"" + v +
                       "\":\"" + root_ + "\",\"" + upper(v) + "\":\"" + upper(b_) + "\",\"" + w + "\":\"" +
                       upper(v) + "\"}");
  EXPECT_EQ(wl.memberCount(), 4u);
  EXPECT_TRUE(wl.isAncestorOf(root_, b_));
  EXPECT_TRUE(wl.isAncestorOf(root_, v)) << "the first entry in the file wins";
  EXPECT_FALSE(wl.isAncestorOf(b_, v));
  EXPECT_TRUE(wl.isAncestorOf(v, w)) << "the subtree hangs on the one member";

  ASSERT_OK(wl.removeFromWhitelist(upper(v), root_));
  EXPECT_FALSE(wl.isPublicKeyInWhitelist(upper(v)));
  // Had W's inviter kept its upper-case spelling, the cascade from V would have missed it and left
  // it behind without a parent.
  EXPECT_FALSE(wl.isPublicKeyInWhitelist(w));
  EXPECT_EQ(fileText(), fileOf({{root_, ""}, {b_, root_}})) << "written back in lower case";
}

TEST_F(WhitelistTest, QuotaInsideTheAddHoldsUnderConcurrentInvitations) {
  Whitelist& wl = load({{root_, ""}, {a_, root_}});
  std::atomic<int> added = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; i++)
    threads.emplace_back([&, i] {
      // Counting the invitees and adding the new one must happen as one step. Otherwise several
      // threads could each see 2 of 3 places taken and all go ahead.
      util::Status st = wl.addToWhitelist(key(100 + i), a_, 3);
      if (st.ok()) added++;
      else if (st.is(ErrQuotaUsedUp)) refused++;
    });
  for (auto& t : threads) t.join();
  // Which three get in is left open; only the split of 3 and 13 is fixed. Any other error would be
  // counted in neither and make the sums fail.
  EXPECT_EQ(added.load(), 3);
  EXPECT_EQ(refused.load(), 13);
  EXPECT_EQ(wl.invitedBy(a_).size(), 3u);

  // The root is exempt; the quota comes before every other check.
  ASSERT_OK(wl.addToWhitelist(key(200), root_, 0));
  // The key is invalid as well, but the used-up quota is what gets reported.
  util::Status st = wl.addToWhitelist("not a key", a_, 3);
  EXPECT_TRUE(st.is(ErrQuotaUsedUp)) << st.message();
}

TEST_F(WhitelistTest, QuotaCountsCurrentDirectInvitees) {
  // a_ has three direct invitees, b_ has one, and the root has only a_, although five members
  // stand below it.
  Whitelist& wl = load({{root_, ""}, {a_, root_}, {b_, a_}, {c_, a_}, {d_, a_}, {e_, b_}});
  struct Case {
    std::string_view name;
    std::string inviter;
    int64_t n;
    bool want;
  };
  // A quota of zero or less is reached by having no invitees at all, so the answer is yes even for
  // a key that is not a member.
  const std::vector<Case> cases = {
      {"three invitees at quota 3", a_, 3, true},
      {"grandchildren do not count", root_, 2, false},
      {"one invitee at quota 3", b_, 3, false},
      {"one invitee at quota 1", b_, 1, true},
      {"quota 0 refuses everyone", outsider_, 0, true},
      {"negative quota refuses everyone", c_, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wl.hasInvitedAtLeast(c.inviter, c.n), c.want);
  }

  // The root is not d_'s inviter but stands above it, and that is enough to remove it. a_ goes
  // from 3 invitees to 2.
  ASSERT_OK(wl.removeFromWhitelist(d_, root_));
  EXPECT_FALSE(wl.hasInvitedAtLeast(a_, 3)) << "a removal frees a place";
  ASSERT_OK(wl.addToWhitelist(key(9), a_));
  EXPECT_TRUE(wl.hasInvitedAtLeast(a_, 3));

  // The quota is the caller's to apply (the root is exempt): adding never counts.
  for (int i = 10; i < 15; i++) ASSERT_OK(wl.addToWhitelist(key(i), root_));
  // a_ and the five just added.
  EXPECT_EQ(wl.invitedBy(root_).size(), 6u);

  // The exception to the zero quota rule above: without any members the answer is no, even at 0.
  EXPECT_FALSE(load("{}").hasInvitedAtLeast(a_, 0)) << "an empty map answers no";
}

TEST_F(WhitelistTest, AncestorsAreProperAndWalksEndOnCycles) {
  Whitelist& wl = loadTree();
  struct Case {
    std::string_view name;
    std::string ancestor, target;
    bool want;
  };
  // The question is whether the first key is met on the way up from the second one's inviter. The
  // start itself does not count, so nobody is their own ancestor in this tree.
  const std::vector<Case> cases = {
      {"root of a leaf", root_, c_, true},
      {"grandparent", a_, c_, true},
      {"parent", b_, c_, true},
      {"child of parent", c_, b_, false},
      {"oneself", b_, b_, false},
      {"sibling's child", d_, c_, false},
      {"the root is nobody's", a_, root_, false},
      {"root of itself", root_, root_, false},
      {"not logged in", "", c_, false},
      {"target not a member", root_, outsider_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wl.isAncestorOf(c.ancestor, c.target), c.want);
  }

  // Hand-made cycles: x <-> y, and p -> q -> r -> p.
  const std::string x = key(20), y = key(21), p = key(22), q = key(23), r = key(24);
  Whitelist& cyclic = load({{root_, ""}, {x, y}, {y, x}, {p, r}, {q, p}, {r, q}});
  // From x the way up is y, then x again, and it never reaches a key without an inviter. The walk
  // has to notice the repeat and answer no, or this call would not return.
  EXPECT_FALSE(cyclic.isAncestorOf(root_, x));
  EXPECT_FALSE(cyclic.isAncestorOf(outsider_, r));
  // On a cycle each key is above the other, and the answer is yes because y is found before the
  // walk comes round.
  EXPECT_TRUE(cyclic.isAncestorOf(y, x));
  EXPECT_TRUE(cyclic.isAncestorOf(p, r)) << "p is on r's way up, r -> q -> p";
}

TEST_F(WhitelistTest, RemovalNeedsAProperAncestor) {
  Whitelist& wl = loadTree();
  const std::string before = fileText();
  struct Case {
    std::string_view name;
    std::string target, deleter;
  };
  const std::vector<Case> cases = {
      {"the root by itself", root_, root_},
      {"the root by a member", root_, a_},
      {"oneself", b_, b_},
      {"one's own inviter", a_, b_},
      {"a cousin", e_, b_},
      {"not logged in", c_, ""},
      {"not a member", outsider_, root_},
      {"by an outsider", c_, outsider_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One message for all eight cases, so the reply does not tell whether the target is a member
    // at all.
    EXPECT_EQ(wl.removeFromWhitelist(c.target, c.deleter).message(),
              "insufficient permissions to delete this");
  }
  EXPECT_EQ(fileText(), before);
}

TEST_F(WhitelistTest, RemovalTakesTheWholeSubtreeAndNothingElse) {
  // A chain far deeper than any recursion would like, with side branches, beside a
  // sibling subtree that must stay.
  std::map<std::string, std::string> members = {{root_, ""}, {a_, root_}, {d_, root_}, {e_, d_}};
  std::string parent = a_;
  // Each round adds a link and a leaf hanging from it, 6000 entries in all. The names are no valid
  // keys, which works because loading takes keys unchecked.
  for (int i = 0; i < 3000; i++) {
    std::string k = fmt::format("chain{:05}", i);
    members[k] = parent;
    members[k + "-leaf"] = k;
    parent = k;
  }
  Whitelist& wl = load(members);
  // Removing the first link has to take all 6000 entries and leave the four others, a_ among them,
  // though it invited that link.
  ASSERT_OK(wl.removeFromWhitelist("chain00000", a_));
  EXPECT_EQ(fileText(), fileOf({{root_, ""}, {a_, root_}, {d_, root_}, {e_, d_}}));
  EXPECT_EQ(wl.memberCount(), 4u);

  ASSERT_OK(wl.removeFromWhitelist(d_, root_));
  EXPECT_EQ(fileText(), fileOf({{root_, ""}, {a_, root_}}));
}

TEST_F(WhitelistTest, RemovalEndsOnACycleBelowTheTarget) {
  const std::string x = key(20), y = key(21);
  // Neither x nor y hangs from the root, so the root could not remove them; only the two
  // themselves stand above each other.
  Whitelist& wl = load({{root_, ""}, {a_, root_}, {x, y}, {y, x}});
  ASSERT_OK(wl.removeFromWhitelist(x, y));  // y invited x, and x invited y
  // The cascade goes from x to y and would come back to x. It has to skip what it has already
  // taken, and here it also removes the member who asked for the removal.
  EXPECT_EQ(fileText(), fileOf({{root_, ""}, {a_, root_}}));
}

TEST_F(WhitelistTest, ARemovedMemberCanBeInvitedAgain) {
  Whitelist& wl = loadTree();
  ASSERT_OK(wl.removeFromWhitelist(b_, root_));
  EXPECT_FALSE(wl.isPublicKeyInWhitelist(b_));
  EXPECT_FALSE(wl.isPublicKeyInWhitelist(c_));
  // The new place counts, not the old one: b_ now hangs from e_ under d_, so a_ has lost its
  // rights over it.
  ASSERT_OK(wl.addToWhitelist(b_, e_));
  EXPECT_EQ(wl.invitedBy(e_), std::vector<std::string>{b_});
  EXPECT_TRUE(wl.isAncestorOf(d_, b_));
  EXPECT_FALSE(wl.isAncestorOf(a_, b_));
  EXPECT_FALSE(wl.isPublicKeyInWhitelist(c_)) << "the old subtree does not come back";
}

TEST_F(WhitelistTest, RemovalReportsEveryKeyItRemoved) {
  Whitelist& wl = loadTree();
  std::vector<std::string> removed;
  ASSERT_OK(wl.removeFromWhitelist(upper(a_), root_, &removed));
  // The target itself comes first, in lower case although it was asked for in upper case. The
  // order of the others is not promised, hence the sort.
  EXPECT_EQ(removed.front(), a_);
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {a_, b_, c_};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
}

TEST_F(WhitelistTest, LeavingMovesTheInviteesUpWithTheirSubtrees) {
  Whitelist& wl = loadTree();  // root -> a -> b -> c, root -> d -> e
  auto moved = wl.leaveWhitelist(upper(b_));
  ASSERT_OK(moved.status());
  // Only direct invitees are reported as moved. Anyone further below would keep their inviter.
  EXPECT_EQ(*moved, std::vector<std::string>{c_});
  // Unlike a removal, leaving takes out one entry: c_ now names a_, the inviter of the one who
  // left.
  EXPECT_EQ(fileText(), fileOf({{root_, ""}, {a_, root_}, {c_, a_}, {d_, root_}, {e_, d_}}));
  EXPECT_TRUE(wl.isAncestorOf(a_, c_)) << "the leaver's inviter keeps its rights below";

  struct Case {
    std::string_view name;
    std::string key;
    // A pointer, so that each case can name one of the shared error constants and the test can ask
    // for that very error, not for its text.
    const util::Status* error;
  };
  const Case refused[] = {
      {"the root", root_, &ErrRootCannotLeave},
      {"the leaver again", b_, &ErrNotMember},
      {"an outsider", outsider_, &ErrNotMember},
      {"the empty key", "", &ErrNotMember},
  };
  const std::string before = fileText();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(wl.leaveWhitelist(c.key).status().is(*c.error));
  }
  EXPECT_EQ(fileText(), before);
  ASSERT_OK(wl.leaveWhitelist(e_).status());  // a leaf: nobody moves
  // Five were left after b_ had gone, and e_ makes it four.
  EXPECT_EQ(wl.memberCount(), 4u);
}

TEST_F(WhitelistTest, TheEmptyKeyIsNeverAMember) {
  // Only a hand-edited file holds one; it must not let a visitor who is not logged in act.
  Whitelist& wl = load({{root_, ""}, {"", a_}, {a_, root_}});
  EXPECT_FALSE(wl.isPublicKeyInWhitelist(""));
  // A visitor who is not logged in arrives as "", so an entry under that name would otherwise hand
  // out a member's rights.
  EXPECT_EQ(wl.addToWhitelist(key(8), "").message(), "pubkey  doesn't have permission to invite");
  EXPECT_EQ(wl.removeFromWhitelist(a_, "").message(), "insufficient permissions to delete this");
  // The root's entry names "" as its inviter, and here "" hangs from a_. A cascade that treated ""
  // as a member would run from a_ to "" to the root and empty the tree. Instead a_ and "" go, and
  // the root stays.
  ASSERT_OK(wl.removeFromWhitelist(a_, root_));
  EXPECT_TRUE(wl.isPublicKeyInWhitelist(root_)) << "the cascade does not climb through \"\"";
  EXPECT_EQ(fileText(), fileOf({{root_, ""}}));
}

TEST_F(WhitelistTest, AChangeWhoseWriteFailsIsUndone) {
  Whitelist& wl = loadTree();
  const std::string before = fileText();
  // Tests run as root, which may write anywhere, but no file can be created where a
  // non-empty directory stands.
  fs::create_directory(path() + ".tmp");
  std::ofstream(path() + ".tmp/x") << "";
  // The path goes to the log alone: the answer says the relay cannot store now.
  const std::string failed = ErrCannotStoreNow.message();
  EXPECT_EQ(wl.addToWhitelist(key(8), a_).message(), failed);
  EXPECT_FALSE(wl.isPublicKeyInWhitelist(key(8)));
  EXPECT_FALSE(wl.hasInvitedAtLeast(a_, 2)) << "nor does it take a place of the quota";
  EXPECT_EQ(wl.removeFromWhitelist(b_, a_).message(), failed);
  EXPECT_EQ(wl.leaveWhitelist(b_).status().message(), failed);
  EXPECT_EQ(wl.invitedBy(b_), std::vector<std::string>{c_}) << "the invitees stay where they were";
  for (const std::string& k : {b_, c_}) {
    EXPECT_TRUE(wl.isPublicKeyInWhitelist(k));
    EXPECT_TRUE(wl.isAncestorOf(a_, k)) << "back where it was";
  }
  EXPECT_EQ(wl.memberCount(), 6u);
  EXPECT_EQ(fileText(), before);

  fs::remove_all(path() + ".tmp");
  ASSERT_OK(wl.addToWhitelist(key(9), a_));
  EXPECT_EQ(fileText(), fileOf({{root_, ""}, {a_, root_}, {b_, a_}, {c_, b_}, {d_, root_}, {e_, d_},
                                {key(9), a_}}))
      << "the next write carries only what was accepted";
}

TEST_F(WhitelistTest, ConcurrentChangesAreAllKeptAndWrittenWhole) {
  Whitelist& wl = loadTree();
  constexpr int kWriters = 6, kEach = 15;
  std::vector<std::vector<std::string>> keys(kWriters);
  // Each writer gets its own range, the first 100 to 114 and the second 115 to 129, so no add can
  // fail as a duplicate.
  for (int w = 0; w < kWriters; w++)
    for (int i = 0; i < kEach; i++) keys[w].push_back(key(100 + w * kEach + i));

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++)
    threads.emplace_back([&, w] {
      for (const std::string& k : keys[w]) {
        // Even writers invite through a_ and odd ones through the root, so the tree grows in two
        // places at once.
        if (!wl.addToWhitelist(k, w % 2 ? root_ : a_).ok()) failures++;
        // A writer must see its own add at once. The root stands above both inviters, so the
        // answer is yes in either case.
        if (!wl.isAncestorOf(root_, k)) failures++;
      }
    });
  // Keeps lookups running while the map changes. Their answers are not compared, as they depend on
  // timing; the point is that reading and writing overlap.
  std::thread reader([&] {
    while (!stop) {
      (void)wl.hasInvitedAtLeast(a_, 1000);
      (void)wl.invitedBy(root_);
      (void)wl.isAncestorOf(root_, c_);
    }
  });
  for (auto& t : threads) t.join();
  // Set only after the writers are done, so the reader covers their whole run. Without it the join
  // below would wait forever.
  stop = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  // 6 + 6 * 15 = 96. An add lost to another thread's change would lower the count.
  EXPECT_EQ(wl.memberCount(), 6u + kWriters * kEach);
  // Reads the file into a second object, which shows that the last write carried every thread's
  // members and not just its own.
  Whitelist reread(path(), root_);
  ASSERT_OK(reread.loadWhitelist());
  EXPECT_EQ(reread.memberCount(), wl.memberCount());
}

// A replica's mirror: the primary's list, flat under the root, never the file; every
// change refused with the primary's address.
TEST_F(WhitelistTest, MirrorHoldsThePrimarysListInMemoryAndRefusesChanges) {
  Whitelist wl(path(), root_);
  // Comes before the load, which then starts with the root alone in memory and creates no file,
  // unlike the first test's.
  wl.mirrorPrimary("https://primary.example.org");
  ASSERT_TRUE(wl.loadWhitelist().ok());
  EXPECT_TRUE(wl.isPublicKeyInWhitelist(root_));
  EXPECT_EQ(wl.memberCount(), 1u);

  // Of the four keys given, two are added: b_ is folded to lower case, the text that is no key is
  // dropped, and the root is there already.
  Whitelist::MirrorChange first = wl.mirrorMembers({a_, upper(b_), "not a key", root_});
  EXPECT_EQ(std::set<std::string>(first.added.begin(), first.added.end()), (std::set<std::string>{a_, b_}));
  EXPECT_TRUE(first.removed.empty());
  EXPECT_TRUE(wl.isPublicKeyInWhitelist(b_));
  EXPECT_EQ(wl.invitedBy(root_).size(), 2u) << "flat under the root";

  // A list replaces the one before it, and the returned change is the difference. b_ is in both
  // and goes unreported, c_ is new, and a_ is missing from it and so removed. The root is missing
  // too but is kept.
  Whitelist::MirrorChange second = wl.mirrorMembers({b_, c_});
  EXPECT_EQ(second.added, std::vector<std::string>{c_});
  EXPECT_EQ(second.removed, std::vector<std::string>{a_});
  EXPECT_FALSE(wl.isPublicKeyInWhitelist(a_));
  EXPECT_TRUE(wl.isPublicKeyInWhitelist(root_)) << "the root stays";

  const std::string refusal = "this relay is a read replica: the member tree is kept on the primary, "
                              "https://primary.example.org";
  // The root could normally do this, so the refusal comes from the mirror and not from a lack of
  // rights.
  EXPECT_EQ(wl.addToWhitelist(d_, root_).message(), refusal);
  EXPECT_EQ(wl.removeFromWhitelist(b_, root_).message(), refusal);
  EXPECT_EQ(wl.leaveWhitelist(b_).status().message(), refusal);
  EXPECT_TRUE(wl.isPublicKeyInWhitelist(b_));
  EXPECT_FALSE(fs::exists(path())) << "nothing written to the membership file";
}

}  // namespace
}  // namespace tiervale::app
