/*
 * Checks which signed events validAuthEvent accepts as proof of a key, given a challenge, the
 * relay's domain and the current time. Each test starts from an event that authEvent makes valid
 * and then spoils one thing. Spoiling it before signing tests the field rules; spoiling it
 * afterwards tests how the id and signature are treated.
 */
#include "relay/websocket/auth.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "nostr/crypto.h"

namespace tiervale::relay {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kChallenge = "0123456789abcdef";
constexpr std::string_view kDomain = "127.0.0.1:3334";
// Equal to the created_at that authEvent sets, so an offset in a case is exactly the event's age.
// 600 seconds either way is still accepted, 601 is not.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));

// The change is applied before signing, so each case carries a good signature and a refusal comes
// from the changed field alone. The static key pair is made once and shared by the calls. Changes
// rely on tags[0] being the relay and tags[1] the challenge.
nostr::Event authEvent(const std::function<void(nostr::Event&)>& change) {
  static const nostr::KeyPair key = nostr::generateKeyPair();
  nostr::Event e;
  e.kind = 22242;
  e.created_at = 1'700'000'000;
  e.tags = {{"relay", "ws://127.0.0.1:3334"}, {"challenge", std::string(kChallenge)}};
  change(e);
  EXPECT_TRUE(nostr::signEvent(e, key.secretHex));
  return e;
}

TEST(ValidAuthEvent, Cases) {
  struct Case {
    std::string_view name;
    std::function<void(nostr::Event&)> change;
    bool want;
  };
  // With INT64_MIN as created_at, a plain now - created_at would overflow a signed 64-bit integer,
  // so the age check has to cope with that.
  const Case cases[] = {
      {"valid", [](nostr::Event&) {}, true},
      {"relay with trailing slash", [](nostr::Event& e) { e.tags[0][1] += "/"; }, true},
      {"600 s old", [](nostr::Event& e) { e.created_at -= 600; }, true},
      {"600 s ahead", [](nostr::Event& e) { e.created_at += 600; }, true},
      {"601 s old", [](nostr::Event& e) { e.created_at -= 601; }, false},
      {"601 s ahead", [](nostr::Event& e) { e.created_at += 601; }, false},
      {"extreme created_at", [](nostr::Event& e) { e.created_at = INT64_MIN; }, false},
      {"wrong kind", [](nostr::Event& e) { e.kind = 1; }, false},
      {"other challenge", [](nostr::Event& e) { e.tags[1][1] = "fedcba9876543210"; }, false},
      {"challenge cut short", [](nostr::Event& e) { e.tags[1][1] = "0123"; }, false},
      {"challenge with more after it",
       [](nostr::Event& e) { e.tags[1][1] = std::string(kChallenge) + "zz"; }, false},
      {"challenge in capitals", [](nostr::Event& e) { e.tags[1][1] = "0123456789ABCDEF"; }, false},
      {"no relay tag", [](nostr::Event& e) { e.tags.erase(e.tags.begin()); }, false},
      {"other relay", [](nostr::Event& e) { e.tags[0][1] = "ws://127.0.0.1:9999"; }, false},
      {"wss for the same domain", [](nostr::Event& e) { e.tags[0][1] = "wss://127.0.0.1:3334"; },
       true},
      {"relay with a path", [](nostr::Event& e) { e.tags[0][1] += "/nostr"; }, false},
      {"first relay tag decides",
       [](nostr::Event& e) { e.tags.insert(e.tags.begin(), {"relay", "ws://elsewhere"}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validAuthEvent(authEvent(c.change), kChallenge, kDomain, kNow), c.want);
  }
}

TEST(ValidAuthEvent, SignatureCheckedButIdNot) {
  nostr::Event e = authEvent([](nostr::Event&) {});
  // Set after signing, so the id no longer fits the event. Acceptance shows that the signature is
  // checked against the event's fields, not this id.
  e.id = std::string(64, '0');
  EXPECT_TRUE(validAuthEvent(e, kChallenge, kDomain, kNow));
  // Picks a different digit that is still hex, so the signature stays well formed and fails only
  // on its value.
  e.sig[0] = e.sig[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(validAuthEvent(e, kChallenge, kDomain, kNow));
}

TEST(ValidAuthEvent, SignatureInCapitalsProvesNothing) {
  // The same bytes, but the proven key must be spelt as members are.
  nostr::Event e = authEvent([](nostr::Event&) {});
  for (char& c : e.sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(nostr::verifySignature(e), nostr::SigCheck::Ok);
  EXPECT_FALSE(validAuthEvent(e, kChallenge, kDomain, kNow));
}

}  // namespace
}  // namespace tiervale::relay
