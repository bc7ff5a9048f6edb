// Events signed for tests: the given fields, with pubkey, id and sig from the key.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "nostr/crypto.h"
#include "nostr/event.h"

namespace tiervale::testing {

inline nostr::Event signedEvent(const nostr::KeyPair& key, int64_t kind, std::string content = "",
                                nostr::Tags tags = {}, int64_t createdAt = 1700000000) {
  nostr::Event e;
  e.created_at = createdAt;
  e.kind = kind;
  e.content = std::move(content);
  e.tags = std::move(tags);
  EXPECT_TRUE(nostr::signEvent(e, key.secretHex));
  return e;
}

}  // namespace tiervale::testing
