// Hexadecimal text to bytes and back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tiervale::util {

// Lowercase hex of the bytes.
std::string hexEncode(std::string_view bytes);
void hexEncodeTo(const uint8_t* bytes, size_t n, char* out);  // writes 2n chars

// Value of one hex digit (either case), or -1.
inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whole-text decode: empty optional unless the text is an even number of hex digits.
std::optional<std::string> hexDecode(std::string_view text);

// Decodes pair by pair into out (at most max bytes), stopping at the first pair that is
// not two hex digits or at a last lone character. Returns the number of bytes written.
// To test for "exactly n bytes", pass max n + 1.
size_t hexDecodePrefix(std::string_view text, uint8_t* out, size_t max);

// The text with A-F in lower case, every other byte unchanged: the spelling of keys and
// ids in stored events, which keep them as bytes, and the one spelling of a member's key
// however it was typed.
std::string lowerHex(std::string_view text);

// True when text is exactly n hex digits (either case).
bool isHex(std::string_view text, size_t n);
// True when text is exactly n hex digits in lower case, the only spelling NIP-01 allows
// for ids, keys and signatures.
bool isLowerHex(std::string_view text, size_t n);

}  // namespace tiervale::util
