#include "util/printable.h"

#include <fmt/format.h>

namespace tiervale::util {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 (overlong forms, surrogates and code
// points past U+10FFFF are not valid).
size_t utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 ? 2 : 0;
  if (b > 0xf4 || n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++)
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  unsigned char second = byte(i + 1);
  if (b == 0xe0 && second < 0xa0) return 0;   // overlong
  if (b == 0xed && second >= 0xa0) return 0;  // surrogate
  if (b == 0xf0 && second < 0x90) return 0;   // overlong
  if (b == 0xf4 && second >= 0x90) return 0;  // past U+10FFFF
  return n;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f) {
      out += text[i++];
      continue;
    }
    size_t n = b < 0x80 ? 0 : utf8Length(text, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", b);
      i++;
    } else if (b == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tiervale::util
