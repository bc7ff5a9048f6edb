/*
 * Converts a public key between 64 hex digits and its bech32 npub text. Both ways regroup the key
 * between 8-bit bytes and 5-bit values, one character each, and run polymod over the expanded
 * prefix followed by those values. Encoding picks six final values that make the run end in 1;
 * decoding accepts only a text whose run does.
 */
#include "nostr/nip19.h"

#include <cstdint>
#include <vector>

#include "util/hex.h"

namespace tiervale::nostr {
namespace {

// A character's position is its 5-bit value. The digit 1 is not among them, so it can serve as the
// separator.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::string_view kNpubPrefix = "npub";
// BIP-173's limit on the whole text; an npub is 63 characters.
constexpr size_t kMaxBech32Length = 90;

uint32_t polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    // chk stays within 30 bits, so top holds the five bits about to be shifted out; each set bit
    // folds one generator constant back in. The input values must be below 32.
    uint8_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; i++)
      if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

// High bits of each character, a zero, then the low five bits: "npub" becomes 3 3 3 3 0 14 16 21
// 2.
std::vector<uint8_t> expandPrefix(std::string_view hrp) {
  std::vector<uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

// Regroups bits from `from`-bit to `to`-bit values. With pad, a last partial group is
// filled with zeros; without, leftover bits must be fewer than `from` and all zero.
bool convertBits(const std::vector<uint8_t>& in, int from, int to, bool pad,
                 std::vector<uint8_t>& out) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  for (uint8_t v : in) {
    // Old bits may fall off the top of acc unharmed: only the lowest `bits` bits are still
    // waiting, at most 12 with the sizes used here.
    acc = acc << from | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back((acc >> bits) & maxv);
    }
  }
  if (pad) {
    if (bits) out.push_back((acc << (to - bits)) & maxv);
    return true;
  }
  // A key's 52 values carry 260 bits: 32 bytes and 4 spare bits, which must be zero so that a key
  // has a single spelling.
  return bits < from && ((acc << (to - bits)) & maxv) == 0;
}

}  // namespace

std::optional<std::string> encodeNpub(std::string_view pubkeyHex) {
  if (!util::isHex(pubkeyHex, 64)) return std::nullopt;
  std::vector<uint8_t> bytes(32);
  (void)util::hexDecodePrefix(pubkeyHex, bytes.data(), bytes.size());
  std::vector<uint8_t> data;
  convertBits(bytes, 8, 5, true, data);

  std::vector<uint8_t> values = expandPrefix(kNpubPrefix);
  values.insert(values.end(), data.begin(), data.end());
  // Six zeros hold the checksum's place while it is computed; the xor with 1 then makes the
  // finished text's run end in 1.
  values.insert(values.end(), 6, 0);
  uint32_t mod = polymod(values) ^ 1;

  std::string out(kNpubPrefix);
  out += '1';
  for (uint8_t d : data) out += kCharset[d];
  for (int i = 0; i < 6; i++) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

std::optional<std::string> decodeNpub(std::string_view text) {
  if (text.size() > kMaxBech32Length) return std::nullopt;
  bool lower = false, upper = false;
  std::string s;
  for (char c : text) {
    // Bytes with the high bit set fail here whether char is signed (negative) or not (above 126).
    if (c < 33 || c > 126) return std::nullopt;
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') {
      upper = true;
      c = static_cast<char>(c - 'A' + 'a');
    }
    s += c;
  }
  if (lower && upper) return std::nullopt;

  size_t sep = s.rfind('1');
  // The demand for six characters after the separator keeps the later removal of the checksum from
  // going below zero.
  if (sep == std::string::npos || s.substr(0, sep) != kNpubPrefix || s.size() - sep - 1 < 6)
    return std::nullopt;
  std::vector<uint8_t> values = expandPrefix(kNpubPrefix);
  std::vector<uint8_t> data;
  for (size_t i = sep + 1; i < s.size(); i++) {
    size_t v = kCharset.find(s[i]);
    if (v == std::string_view::npos) return std::nullopt;
    values.push_back(static_cast<uint8_t>(v));
    data.push_back(static_cast<uint8_t>(v));
  }
  if (polymod(values) != 1) return std::nullopt;
  data.resize(data.size() - 6);

  std::vector<uint8_t> bytes;
  if (!convertBits(data, 5, 8, false, bytes) || bytes.size() != 32) return std::nullopt;
  return util::hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tiervale::nostr
