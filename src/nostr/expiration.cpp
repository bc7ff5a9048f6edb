#include "nostr/expiration.h"

#include <charconv>
#include <chrono>

namespace tiervale::nostr {

std::optional<int64_t> expirationOf(const Event& event) {
  const Tag* tag = firstTag(event, "expiration");
  if (tag == nullptr) return std::nullopt;
  const std::string& text = (*tag)[1];
  int64_t at = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), at);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return at;
}

bool expiredAt(const Event& event, int64_t now) {
  std::optional<int64_t> at = expirationOf(event);
  return at && *at <= now;
}

bool expiredNow(const Event& event) {
  std::optional<int64_t> at = expirationOf(event);
  if (!at) return false;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return *at <= now.count();
}

}  // namespace tiervale::nostr
