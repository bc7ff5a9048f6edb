/*
 * Checks an AUTH event against one connection's challenge, the relay's domain and the clock,
 * leaving the signature check for last.
 */
#include "relay/websocket/auth.h"

#include <algorithm>

#include "nostr/crypto.h"
#include "relay/http/service_url.h"

namespace tiervale::relay {

bool validAuthEvent(const nostr::Event& event, std::string_view challenge,
                    std::string_view domain, std::chrono::system_clock::time_point now) {
  if (event.kind != 22242) return false;
  bool challenged = std::any_of(event.tags.begin(), event.tags.end(), [&](const nostr::Tag& t) {
    // One matching tag suffices, even among other challenge tags; the size test guards the
    // indexing.
    return t.size() >= 2 && t[0] == "challenge" && t[1] == challenge;
  });
  if (!challenged) return false;
  const nostr::Tag* relayTag = nostr::firstTag(event, "relay");
  if (!relayTag || !namesRelay((*relayTag)[1], domain)) return false;
  // With now at 1000 seconds, created_at from 400 to 1600 is accepted, both ends included.
  int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Compared without subtracting, so that extreme created_at values cannot overflow.
  if (event.created_at < nowSeconds - kAuthWindowSeconds ||
      event.created_at > nowSeconds + kAuthWindowSeconds)
    return false;
  return nostr::verifyCanonicalSignature(event) == nostr::SigCheck::Ok;
}

}  // namespace tiervale::relay
