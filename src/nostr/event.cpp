/*
 * Scans tags linearly; the pointer returned refers into event.tags and lasts only while they stay
 * unchanged.
 */
#include "nostr/event.h"

namespace tiervale::nostr {

const Tag* firstTag(const Event& event, std::string_view key) {
  for (const Tag& t : event.tags)
    if (t.size() >= 2 && t[0] == key) return &t;
  return nullptr;
}

}  // namespace tiervale::nostr
