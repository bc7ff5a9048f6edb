/*
 * Converts between bytes and hex text with no shared state. The whole-text decoder is built on the
 * prefix decoder: it sizes the output first and takes a short count as a sign of bad input.
 */
#include "util/hex.h"

namespace tiervale::util {

void hexEncodeTo(const uint8_t* bytes, size_t n, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    // The high four bits come first: byte 0xAF gives index 10, then 15, written as "af".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

std::string hexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  hexEncodeTo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  // The size is even by now, so fewer bytes than pairs can only mean a pair held a non-digit.
  if (hexDecodePrefix(text, reinterpret_cast<uint8_t*>(out.data()), out.size()) != out.size())
    return std::nullopt;
  return out;
}

size_t hexDecodePrefix(std::string_view text, uint8_t* out, size_t max) {
  size_t n = 0;
  // Testing i + 1 keeps both reads in range and leaves a lone last character alone: "abc" gives
  // the single byte 0xab.
  for (size_t i = 0; i + 1 < text.size() && n < max; i += 2) {
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return n;
}

std::string lowerHex(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isHex(std::string_view text, size_t n) {
  if (text.size() != n) return false;
  for (char c : text)
    if (hexDigit(c) < 0) return false;
  return true;
}

bool isLowerHex(std::string_view text, size_t n) {
  if (text.size() != n) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace tiervale::util
