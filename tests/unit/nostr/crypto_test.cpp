/*
 * Checks ids, signatures and keys against signed events from the shared test vectors and against
 * events signed on the spot. Most tests copy one good event, change a single thing and compare the
 * verdict: Ok, Invalid for well-formed input that does not verify, or Malformed for input that
 * cannot be a key or signature. Others cover the range of public and secret keys, signing with
 * fresh keys, and use from several threads at once.
 */
#include "nostr/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <thread>

#include "nostr/json_read.h"
#include "nostr/test_vectors.h"

namespace tiervale::nostr {
namespace {

// The unsigned char matters: toupper is undefined for negative values, which a plain char can
// hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// secp256k1's field prime and group order, big-endian hex.
const std::string kP = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
// Both numbers are the first value out of range: a key's x and a signature's r must be below kP,
// and s and a secret key below kN.
const std::string kN = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// ASSERT cannot be used in a function that returns a value, so a failed parse is recorded here and
// an empty event is returned.
Event vectorEvent(const testing::SignedVector& v) {
  auto e = parseEvent(v.json);
  EXPECT_TRUE(e.ok()) << e.status().message();
  return e.ok() ? *e : Event{};
}

TEST(Crypto, RealClientEventsHaveTheirIdsAndVerify) {
  // Without this an empty vector list would let the test pass with nothing checked.
  ASSERT_FALSE(testing::vectors().events.empty());
  for (const auto& v : testing::vectors().events) {
    SCOPED_TRACE(v.name);
    Event e = vectorEvent(v);
    EXPECT_EQ(computeId(e), v.id);
    EXPECT_EQ(verifySignature(e), SigCheck::Ok);
    EXPECT_EQ(publicKeyOf(v.secret), v.pubkey);
    // A secret in capitals gives the same bytes, and the public key still comes out in lower case.
    EXPECT_EQ(publicKeyOf(upper(v.secret)), v.pubkey);
  }
}

TEST(Crypto, TamperedEventsAreTold) {
  const auto& vs = testing::vectors().events;
  // The second vector supplies a key that is valid but did not sign the first event.
  ASSERT_GE(vs.size(), 2u);
  const Event base = vectorEvent(vs[0]);
  const std::string otherKey = vs[1].pubkey;
  struct Case {
    std::string_view name;
    std::function<void(Event&)> change;
    SigCheck want;
  };
  // The hash is computed from the event's fields, which is why a wrong id does no harm. A
  // signature is 128 digits, r in the first 64 and s in the last 64, so the rows with kP and kN
  // each replace one half. Index 127 is the last digit of s; it becomes 1 if it was 0 and 0
  // otherwise, so it changes in any case.
  const std::vector<Case> cases = {
      {"unchanged", [](Event&) {}, SigCheck::Ok},
      {"id is not consulted", [](Event& e) { e.id = "00"; }, SigCheck::Ok},
      // The key is part of the hashed text, so its spelling counts there.
      {"pubkey in capitals", [](Event& e) { e.pubkey = upper(e.pubkey); }, SigCheck::Invalid},
      {"sig in capitals", [](Event& e) { e.sig = upper(e.sig); }, SigCheck::Ok},
      {"content changed", [](Event& e) { e.content += "!"; }, SigCheck::Invalid},
      {"created_at changed", [](Event& e) { e.created_at++; }, SigCheck::Invalid},
      {"tag added", [](Event& e) { e.tags.push_back({"t", "x"}); }, SigCheck::Invalid},
      {"another valid key", [&](Event& e) { e.pubkey = otherKey; }, SigCheck::Invalid},
      {"sig bit flipped", [](Event& e) { e.sig[127] = e.sig[127] == '0' ? '1' : '0'; }, SigCheck::Invalid},
      {"sig 127 digits", [](Event& e) { e.sig.pop_back(); }, SigCheck::Malformed},
      {"sig 129 digits", [](Event& e) { e.sig += "0"; }, SigCheck::Malformed},
      {"sig not hex", [](Event& e) { e.sig[0] = 'g'; }, SigCheck::Malformed},
      {"sig empty", [](Event& e) { e.sig.clear(); }, SigCheck::Malformed},
      {"sig r at field prime", [](Event& e) { e.sig = kP + e.sig.substr(64); }, SigCheck::Malformed},
      {"sig s at group order", [](Event& e) { e.sig = e.sig.substr(0, 64) + kN; }, SigCheck::Malformed},
      {"pubkey 63 digits", [](Event& e) { e.pubkey.pop_back(); }, SigCheck::Malformed},
      {"pubkey not hex", [](Event& e) { e.pubkey[63] = 'z'; }, SigCheck::Malformed},
      {"pubkey off the curve", [](Event& e) { e.pubkey = std::string(63, '0') + "5"; }, SigCheck::Malformed},
      {"pubkey at field prime", [](Event& e) { e.pubkey = kP; }, SigCheck::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so the changes do not add up.
    Event e = base;
    c.change(e);
    EXPECT_EQ(verifySignature(e), c.want);
  }
  // Here the hash is taken from the lower-case spelling and only the key argument is in capitals.
  // It verifies, so the capitals row above fails because of the hashed text, not the key.
  EXPECT_EQ(verifySignature(upper(base.pubkey), base.sig, eventHash(base)), SigCheck::Ok)
      << "a key in capitals is the same key";
}

TEST(Crypto, CanonicalSignaturesAreLowerCaseHex) {
  // Upper-case hex verifies as bytes, but an event the relay takes in must be spelt as
  // NIP-01 fixes it: the relay serves the key in lower case, and a key in two spellings
  // would be two members.
  const Event base = vectorEvent(testing::vectors().events.at(0));
  struct Case {
    std::string_view name;
    std::function<void(Event&)> change;
    SigCheck want;
  };
  // The rows with capitals are the difference from verifySignature: they are Malformed here though
  // the bytes are the same. Changed content stays Invalid, so the stricter spelling rule does not
  // hide a failed check.
  const std::vector<Case> cases = {
      {"lower case", [](Event&) {}, SigCheck::Ok},
      {"sig in capitals", [](Event& e) { e.sig = upper(e.sig); }, SigCheck::Malformed},
      {"one capital in the sig",
       [](Event& e) {
         // Picks the first letter in the signature, since digits have no capital form; one capital
         // is enough to be refused.
         char& c = e.sig[e.sig.find_first_of("abcdef")];
         c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       SigCheck::Malformed},
      {"pubkey in capitals", [](Event& e) { e.pubkey = upper(e.pubkey); }, SigCheck::Malformed},
      {"wrong content still invalid", [](Event& e) { e.content += "!"; }, SigCheck::Invalid},
      {"sig 127 digits", [](Event& e) { e.sig.pop_back(); }, SigCheck::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event e = base;
    c.change(e);
    EXPECT_EQ(verifyCanonicalSignature(e), c.want);
  }
}

TEST(Crypto, IsValidPublicKey) {
  struct Case {
    std::string_view name;
    std::string hex;
    bool valid;
  };
  const std::string real = testing::vectors().events.at(0).pubkey;
  // A key is the x of a point on y² = x³ + 7 modulo kP. For x = 1 the right side is 8, which has a
  // square root there; for x = 0 it is 7 and for x = 5 it is 132, which have none. From kP up, x
  // is out of range whatever the curve says.
  const std::vector<Case> cases = {
      {"real key", real, true},
      {"real key in capitals", upper(real), true},
      {"x = 1 is on the curve", std::string(63, '0') + "1", true},
      {"x = 0 is not", std::string(64, '0'), false},
      {"x = 5 is not", std::string(63, '0') + "5", false},
      {"x = p", kP, false},
      {"all f", std::string(64, 'f'), false},
      {"63 digits", real.substr(1), false},
      {"65 digits", real + "0", false},
      {"not hex", "x" + real.substr(1), false},
      {"empty", "", false},
      {"npub form", "npub1" + real.substr(5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidPublicKey(c.hex), c.valid);
  }
}

TEST(Crypto, SignAndGenerate) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; i++) {
    KeyPair kp = generateKeyPair();
    // insert() reports whether the key was new, so two equal keys among the four fail the test.
    EXPECT_TRUE(seen.insert(kp.secretHex).second);
    EXPECT_EQ(publicKeyOf(kp.secretHex), kp.publicHex);
    Event e;
    e.created_at = 1700000000 + i;
    e.kind = 1;
    e.tags = {{"t", "x\"<"}};
    // Quotes, line breaks and U+2028 are where JSON writers differ, and the id is a hash of the
    // serialised text.
    e.content = "signed here\n\u2028";
    // Signing fills in pubkey, id and sig from the other fields, so those have to be set first.
    ASSERT_TRUE(signEvent(e, kp.secretHex));
    EXPECT_EQ(e.pubkey, kp.publicHex);
    EXPECT_EQ(e.id, computeId(e));
    EXPECT_EQ(e.sig.size(), 128u);
    EXPECT_EQ(verifySignature(e), SigCheck::Ok);
  }
}

TEST(Crypto, BadSecretKeys) {
  // A secret must be 64 hex digits and lie between 1 and kN - 1. The "zz" one has the right
  // length, so only its digits are wrong.
  for (const std::string& secret :
       {std::string(64, '0'), kN, std::string(64, 'f'), std::string(63, '1'), "zz" + std::string(62, '1'),
        std::string()}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(publicKeyOf(secret), std::nullopt);
    Event e;
    e.content = "untouched";
    EXPECT_FALSE(signEvent(e, secret));
    // A refused key must leave no half-signed event behind.
    EXPECT_TRUE(e.pubkey.empty() && e.id.empty() && e.sig.empty());
  }
}

// The shared context is made on first use, possibly by several threads at once.
TEST(Crypto, UsedFromManyThreads) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counts need no lock; they are read after all
  // threads have joined.
  std::vector<int> verified(8, 0);
  for (int t = 0; t < 8; t++)
    threads.emplace_back([t, &verified] {
      KeyPair kp = generateKeyPair();
      for (int i = 0; i < 20; i++) {
        Event e;
        e.created_at = i;
        e.content = std::to_string(t);
        if (signEvent(e, kp.secretHex) && verifySignature(e) == SigCheck::Ok) verified[t]++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(verified, std::vector<int>(8, 20));
}

}  // namespace
}  // namespace tiervale::nostr
