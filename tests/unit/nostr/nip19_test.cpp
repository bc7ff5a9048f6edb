/*
 * Checks the conversion between a public key in hex and its npub text in bech32, in both
 * directions. encodeNpub and decodeNpub give an optional that is empty when the input is refused.
 * Pairs from a real client cover the good cases, and altered copies of one of them, together with
 * a list from the data file, cover the refusals.
 */
#include "nostr/nip19.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "nostr/test_vectors.h"

namespace tiervale::nostr {
namespace {

// The lambda takes an unsigned char because toupper is undefined for negative values.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(Nip19, RealClientVectors) {
  ASSERT_FALSE(testing::vectors().npubs.empty());
  for (const auto& v : testing::vectors().npubs) {
    SCOPED_TRACE(v.npub);
    EXPECT_EQ(encodeNpub(v.hex), v.npub);
    // Capital hex digits are accepted, but decoding gives lower case.
    EXPECT_EQ(encodeNpub(upper(v.hex)), v.npub);
    EXPECT_EQ(decodeNpub(v.npub), v.hex);
    EXPECT_EQ(decodeNpub(upper(v.npub)), v.hex) << "all capitals is valid bech32";
  }
}

TEST(Nip19, EncodeRefusesNonKeys) {
  for (std::string_view text : {"", "abc", "0000000000000000000000000000000000000000000000000000000000000000"
                                           "00", "g000000000000000000000000000000000000000000000000000000000000000"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encodeNpub(text), std::nullopt);
  }
}

TEST(Nip19, DecodeRefuses) {
  const std::string good = testing::vectors().npubs.at(3).npub;
  // Swaps in q or p, both letters of the bech32 alphabet, so just the checksum can catch the
  // change.
  auto flip = [](std::string s, size_t i) {
    s[i] = s[i] == 'q' ? 'p' : 'q';
    return s;
  };
  std::string mixed = good;
  mixed[10] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[10])));
  // Character 10 may be a digit, which has no capital form; then the first letter is raised
  // instead.
  if (mixed == good) mixed[0] = 'N';
  struct Case {
    std::string_view name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"mixed case", mixed},
      {"checksum character changed", flip(good, good.size() - 1)},
      {"data character changed", flip(good, 10)},
      {"character dropped", good.substr(0, 20) + good.substr(21)},
      {"no separator", "npub"},
      {"separator only", "npub1"},
      {"character outside the alphabet", good.substr(0, 10) + "b" + good.substr(11)},
      {"prefix changed", "nsec" + good.substr(4)},
      {"hex key", testing::vectors().npubs.at(3).hex},
      {"blank inside", good.substr(0, 10) + " " + good.substr(10)},
      {"too long", good + std::string(40, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeNpub(c.text), std::nullopt);
  }
  // These have a correct checksum, so they reach the checks on prefix and key length behind it.
  ASSERT_FALSE(testing::vectors().notNpubs.empty());
  for (const auto& c : testing::vectors().notNpubs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeNpub(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace tiervale::nostr
