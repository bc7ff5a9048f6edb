#include "app/membership/invite_codes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "notehold/test_support.h"

namespace tiervale::app {
namespace {

using notehold::testing::TempDir;

constexpr int64_t kAge = 100;
constexpr int64_t kT = 1'700'000'000;
const std::string kA(64, 'a'), kB(64, 'b');

class InviteCodesTest : public ::testing::Test {
 protected:
  std::string path() const { return inviteCodesPath(dir_.path() + "/users.json"); }
  // Destroys the object of an earlier open(), so a reference from that call must not be used
  // afterwards.
  InviteCodes& open() {
    codes_ = std::make_unique<InviteCodes>(path(), kAge);
    util::Status st = codes_->load();
    EXPECT_TRUE(st.ok()) << st.message();
    return *codes_;
  }
  std::string fileText() const {
    std::ifstream in(path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
  std::unique_ptr<InviteCodes> codes_;
};

// A default status is success, so this lets every claimant in.
util::Status admitAll(const InviteCode&) { return {}; }

TEST_F(InviteCodesTest, CodesAreLongRandomAndUrlSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string code = newInviteCode();
    // The alphabet below has 64 characters, 6 bits each: 32 * 6 = 192.
    EXPECT_EQ(code.size(), 32u);  // 192 bits
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(InviteCodesTest, AMemberHoldsAtMostWhatItMayAndIsHandedItsOldestAgain) {
  InviteCodes& codes = open();
  auto first = codes.issue(kA, 2, kT);
  auto second = codes.issue(kA, 2, kT + 1);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  // At the bound the caller gets an old code back, not an error.
  EXPECT_EQ(*codes.issue(kA, 2, kT + 2), *first);
  EXPECT_NE(*codes.issue(kB, 2, kT + 2), *first) << "another inviter's are not counted";
  EXPECT_NE(*codes.issue(kA, std::nullopt, kT + 2), *first) << "no bound: always a fresh one";
  // Once the oldest has expired it no longer counts as held.
  auto later = codes.issue(kA, 2, kT + kAge + 1);
  // At kT + 101 the codes from kT and kT + 1 have both run out. Only the unbounded one from kT + 2
  // is still held, one below the bound of 2, so a new code is made.
  EXPECT_NE(*later, *first);
  EXPECT_NE(*later, *second);
}

TEST_F(InviteCodesTest, AClaimUsesTheCodeOnlyWhenAdmitted) {
  InviteCodes& codes = open();
  const std::string code = *codes.issue(kA, 3, kT);
  EXPECT_TRUE(codes.claim("unknown", kT, admitAll).is(ErrUnknownCode));
  const util::Status refused = util::Status::error("not now");
  EXPECT_TRUE(codes.claim(code, kT, [&](const InviteCode& c) {
    EXPECT_EQ(c.inviter, kA);
    return refused;
  }).is(refused));
  EXPECT_TRUE(codes.find(code).has_value()) << "a refused admission keeps the code";
  // Expiry is inclusive: kT + 100 is already too late. The refusal leaves the code in place, which
  // is why the claim at the earlier time kT + 1 still succeeds.
  EXPECT_TRUE(codes.claim(code, kT + kAge, admitAll).is(ErrExpiredCode));
  EXPECT_TRUE(codes.claim(code, kT + 1, admitAll).ok());
  EXPECT_TRUE(codes.claim(code, kT + 2, admitAll).is(ErrUnknownCode)) << "single use";
  EXPECT_FALSE(codes.find(code).has_value());
}

TEST_F(InviteCodesTest, AMemberWithdrawsOnlyItsOwnValidCodes) {
  InviteCodes& codes = open();
  std::string a1 = *codes.issue(kA, std::nullopt, kT);
  std::string a2 = *codes.issue(kA, std::nullopt, kT + 1);
  std::string b1 = *codes.issue(kB, std::nullopt, kT);
  EXPECT_EQ(codes.held(kA, kT + 1).size(), 2u);
  EXPECT_TRUE(codes.held(kA, kT + kAge).size() == 1 && codes.held(kA, kT + kAge)[0].code == a2);

  EXPECT_TRUE(codes.withdraw(kA, b1, kT + 2).is(ErrUnknownCode));  // another's code stays
  ASSERT_TRUE(codes.withdraw(kA, a1, kT + 2).ok());
  EXPECT_TRUE(codes.withdraw(kA, a1, kT + 2).is(ErrUnknownCode));
  EXPECT_TRUE(codes.claim(a1, kT + 3, admitAll).is(ErrUnknownCode));

  // The withdrawal is in the file: a restart does not bring the code back.
  InviteCodes& reopened = open();
  ASSERT_EQ(reopened.held(kA, kT + 3).size(), 1u);
  EXPECT_EQ(reopened.held(kA, kT + 3)[0].code, a2);
  EXPECT_TRUE(reopened.find(b1).has_value());
}

TEST_F(InviteCodesTest, CodesSurviveAReloadInAPrivateFile) {
  // The file stands there first with a wider mode, so the 0600 found later must come from the
  // write.
  std::ofstream(path()) << "[]";
  ::chmod(path().c_str(), 0644);
  InviteCodes& codes = open();
  const std::string used = *codes.issue(kA, 3, kT);
  const std::string kept = *codes.issue(kA, 3, kT + 1);
  ASSERT_TRUE(codes.claim(used, kT + 2, admitAll).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600) << "made the owner's alone, whatever it was";
  EXPECT_EQ(fileText(), "[{\"code\":\"" + kept + "\",\"inviter\":\"" + kA + "\",\"created_at\":" +
                            std::to_string(kT + 1) + ",\"expires_at\":" + std::to_string(kT + 1 + kAge) + "}]");

  InviteCodes& again = open();
  EXPECT_TRUE(again.claim(used, kT + 3, admitAll).is(ErrUnknownCode));
  EXPECT_EQ(again.find(kept)->inviter, kA);
  // An expired code is kept one more age, to be told apart from one never made, then dropped.
  (void)again.issue(kB, 3, kT + 1 + 2 * kAge - 1);
  // Made at kT + 1, the code expires at kT + 101 and its extra age ends at kT + 201. Issuing at kT
  // + 200 therefore keeps it, and issuing at kT + 201 drops it.
  EXPECT_TRUE(again.find(kept).has_value());
  (void)again.issue(kB, 3, kT + 1 + 2 * kAge);
  EXPECT_FALSE(again.find(kept).has_value());
}

TEST_F(InviteCodesTest, ContentItDidNotWriteIsRefused) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"{", "invalid JSON"},
      {"{}", "not an array of codes"},
      {"[{\"code\":\"x\"}]", "not an array of codes"},
      {"[{\"code\":\"x\",\"inviter\":\"a\",\"created_at\":\"1\",\"expires_at\":2}]", "not an array of codes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(path()) << c.text;
    InviteCodes codes(path(), kAge);
    util::Status st = codes.load();
    // Finding the text at position 0 makes this a prefix test.
    EXPECT_EQ(st.message().rfind("decode " + path() + ": " + std::string(c.error), 0), 0u) << st.message();
  }
}

}  // namespace
}  // namespace tiervale::app
