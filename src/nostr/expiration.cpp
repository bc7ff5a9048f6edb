/*
 * Reads an event's expiration from tag text as a number and compares it with a given time or the
 * clock; an event without a readable one does not count as expired.
 */
#include "nostr/expiration.h"
#include "util/unix_time.h"

#include <charconv>

namespace tiervale::nostr {

std::optional<int64_t> expirationOf(const Event& event) {
  const Tag* tag = firstTag(event, "expiration");
  if (tag == nullptr) return std::nullopt;
  return expirationFromText((*tag)[1]);
}

std::optional<int64_t> expirationFromText(std::string_view text) {
  int64_t at = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), at);
  // from_chars stops at the first character it cannot use: "12x" yields 12 with end before the x,
  // so end must be compared too.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return at;
}

bool expiredAt(const Event& event, int64_t now) {
  std::optional<int64_t> at = expirationOf(event);
  return at && *at <= now;
}

bool expiredNow(const Event& event) { return expiredNow(expirationOf(event)); }

bool expiredNow(std::optional<int64_t> at) {
  if (!at) return false;
  return *at <= util::unixNow();
}

}  // namespace tiervale::nostr
