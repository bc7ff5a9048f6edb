/*
 * Checks which nip98 cookies getLoggedUser turns into a public key and which it answers with an
 * empty string. The cases sign events with a fresh key, change one thing about them, wrap them in
 * a cookie header and read them at the fixed time kNow, so no result depends on the real clock.
 * The first table covers signature, kind, domain and cookie syntax, the second the age limits, and
 * the last test the decoding of a plus sign.
 */
#include "app/web/login.h"

#include <gtest/gtest.h>

#include "app/web/web_fixture.h"
#include "nostr/crypto.h"
#include "nostr/json_write.h"

namespace tiervale::app {
namespace {

using testing::encodeURIComponent;
using testing::kDomain;
using testing::loginCookie;

using Clock = std::chrono::system_clock;

// The server's clock in these tests: a minute after the events below are made.
constexpr int64_t kMade = 1700000000;
// An event made with the default time is therefore 60 seconds old when it is read.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(kMade + 60));

// LoginMaxAge keeps the default from Settings here; ALoginExpires sets it for each case.
Settings loginSettings() {
  Settings s;
  s.Domain = kDomain;
  return s;
}

std::string loggedUser(const std::string& cookieHeader, const Settings& s = loginSettings()) {
  return getLoggedUser(testing::request("GET", "/", cookieHeader), s, kNow);
}

// Signing comes after the fields are filled in, so a kind, time or tag passed here still has a
// valid signature. A refusal of such an event must come from the rule under test, not from broken
// signing.
nostr::Event signedWith(const nostr::KeyPair& key, nostr::Tags tags, int64_t kind = kLoginKind,
                        int64_t createdAt = kMade, std::string content = "") {
  return ::tiervale::testing::signedEvent(key, kind, std::move(content), std::move(tags), createdAt);
}

TEST(WebLoginTest, AcceptsAndRefusesLoginEvents) {
  const nostr::KeyPair key = nostr::generateKeyPair();
  const nostr::Event valid = signedWith(key, {{"domain", kDomain}});
  const std::string validJson = nostr::eventToJson(valid);

  // These copies are changed after signing. The signature covers a hash of the key, time, kind,
  // tags and content, so new content breaks it. The id field is not part of that hash, which is
  // why a wrong or absent id is still accepted below.
  nostr::Event wrongId = valid;
  wrongId.id = std::string(64, '0');
  std::string noIdJson = validJson;
  // The comma's index serves as the count: erasing that many characters from index 1 takes the
  // comma too and leaves {"pubkey"... as valid JSON.
  noIdJson.erase(1, validJson.find(",\"pubkey\""));  // drops "id":"...",
  nostr::Event tampered = valid;
  tampered.content = "changed";
  nostr::Event badSig = valid;
  badSig.sig = std::string(128, 'f');
  nostr::Event shortKey = valid;
  // Leaves 62 hex digits where a public key has 64.
  shortKey.pubkey = valid.pubkey.substr(2);

  struct Case {
    std::string_view name;
    std::string cookie;
    bool accepted;
  };
  // The domain must match exactly, letter case and port included, and the first domain tag with a
  // value settles it. Among cookies the same idea holds: the backslash makes the first nip98
  // unreadable, so the second is used, whereas a readable one with a bad event ends the search.
  const std::vector<Case> cases = {
      {"valid", loginCookie(valid), true},
      {"no cookie", "", false},
      {"other cookies only", "a=1; nip=2", false},
      {"wrong id field still accepted", loginCookie(wrongId), true},
      {"absent id field still accepted", "nip98=" + encodeURIComponent(noIdJson), true},
      {"signed years ago", loginCookie(signedWith(key, {{"domain", kDomain}}, kLoginKind, 1)), false},
      {"first domain tag decides",
       loginCookie(signedWith(key, {{"domain", "other.test"}, {"domain", kDomain}})), false},
      {"lone domain element skipped",
       loginCookie(signedWith(key, {{"domain"}, {"domain", kDomain}})), true},
      {"further elements after the value",
       loginCookie(signedWith(key, {{"domain", kDomain, "extra"}})), true},
      {"no domain tag", loginCookie(signedWith(key, {{"d", kDomain}})), false},
      {"domain differs in case", loginCookie(signedWith(key, {{"domain", "RELAY.test:3334"}})), false},
      {"domain without port", loginCookie(signedWith(key, {{"domain", "relay.test"}})), false},
      {"kind 1", loginCookie(signedWith(key, {{"domain", kDomain}}, 1)), false},
      {"tampered content", loginCookie(tampered), false},
      {"bad signature", loginCookie(badSig), false},
      {"malformed key", loginCookie(shortKey), false},
      {"quoted value", "nip98=\"" + encodeURIComponent(validJson) + "\"", true},
      {"not JSON", "nip98=hello", false},
      {"JSON but not an event", "nip98=" + encodeURIComponent("[1,2]"), false},
      {"broken percent escape", loginCookie(valid) + "%2", false},
      {"invalid byte makes the cookie absent, the next one decides",
       "nip98=\\bad; " + loginCookie(valid), true},
      {"first well-formed cookie decides though it fails",
       "nip98=" + encodeURIComponent(nostr::eventToJson(tampered)) + "; " + loginCookie(valid), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loggedUser(c.cookie), c.accepted ? key.publicHex : "");
  }
}

TEST(WebLoginTest, ALoginExpires) {
  const nostr::KeyPair key = nostr::generateKeyPair();
  const int64_t now = kMade + 60;
  const int64_t week = 7 * 24 * 3600;
  struct Case {
    std::string_view name;
    int64_t createdAt;
    int64_t maxAge;
    bool accepted;
  };
  // Both limits are inclusive: with a week of 604800 seconds, that age passes and 604801 fails,
  // and 600 seconds ahead passes while 601 fails. The extreme rows guard the arithmetic: now -
  // INT64_MIN and 1 + INT64_MAX do not fit in int64_t, so a check written as either plain sum
  // would overflow.
  const std::vector<Case> cases = {
      {"exactly the default age", now - week, week, true},
      {"a second older than that", now - week - 1, week, false},
      {"a shorter age set", now - 3600, 3599, false},
      {"within a shorter age", now - 3599, 3599, true},
      {"10 minutes ahead", now + 600, week, true},
      {"10 minutes and a second ahead", now + 601, week, false},
      {"dated 2100", 4102444800, week, false},
      {"dated 1970", 0, week, false},
      {"the smallest created_at", INT64_MIN, week, false},
      {"the largest created_at", INT64_MAX, week, false},
      {"the largest age", 1, INT64_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = loginSettings();
    s.LoginMaxAge = c.maxAge;
    EXPECT_EQ(loggedUser(loginCookie(signedWith(key, {{"domain", kDomain}}, kLoginKind, c.createdAt)), s),
              c.accepted ? key.publicHex : "");
  }
}

TEST(WebLoginTest, RawPlusReadsAsSpace) {
  const nostr::KeyPair key = nostr::generateKeyPair();
  nostr::Event ev = signedWith(key, {{"domain", kDomain}}, kLoginKind, kMade, "a+b");
  std::string encoded = encodeURIComponent(nostr::eventToJson(ev));
  // The untouched cookie has to pass first; otherwise the refusal at the end would not prove
  // anything about the plus sign.
  EXPECT_EQ(loggedUser("nip98=" + encoded), key.publicHex);
  // The key, signature and domain hold no plus, so the first %2B is the one in the content.
  size_t plus = encoded.find("%2B");
  ASSERT_NE(plus, std::string::npos);
  encoded.replace(plus, 3, "+");  // now the content reads "a b", which was not signed
  EXPECT_EQ(loggedUser("nip98=" + encoded), "");
}

}  // namespace
}  // namespace tiervale::app
