#include "util/base64.h"

#include <openssl/evp.h>

#include <cctype>

namespace tiervale::util {

std::optional<std::string> base64Decode(std::string_view text) {
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string_view bare = text.substr(0, text.size() - padding);
  if (bare.size() % 4 == 1 || (padding > 0 && (bare.size() + padding) % 4 != 0)) return std::nullopt;
  for (char c : bare)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return std::nullopt;
  std::string padded(bare);
  padded.append((4 - bare.size() % 4) % 4, '=');
  std::string out(padded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()),
                          static_cast<int>(padded.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes the padding stands for too.
  size_t missing = padded.size() - bare.size();
  out.resize(static_cast<size_t>(n) - missing);
  return out;
}

}  // namespace tiervale::util
