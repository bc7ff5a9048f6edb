// NIP-01 kind classes.
#pragma once

#include <cstdint>

namespace tiervale::nostr {

constexpr bool isDeletionKind(int64_t k) { return k == 5; }
// A gift wrap (NIP-59): signed by a one-time key, addressed by its "p" tag.
inline constexpr int64_t kGiftWrapKind = 1059;
constexpr bool isReplaceableKind(int64_t k) { return k == 0 || k == 3 || (k >= 10000 && k < 20000); }
constexpr bool isEphemeralKind(int64_t k) { return k >= 20000 && k < 30000; }
constexpr bool isAddressableKind(int64_t k) { return k >= 30000 && k < 40000; }

}  // namespace tiervale::nostr
