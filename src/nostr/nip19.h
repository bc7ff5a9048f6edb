// NIP-19 bech32 entities; the relay uses only npub.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tiervale::nostr {

// npub of a 64-hex-digit key (either case); nullopt when the text is not 64 hex digits.
std::optional<std::string> encodeNpub(std::string_view pubkeyHex);

// A bech32 text with a valid checksum and prefix "npub" carrying 32 bytes: the key as
// 64 lowercase hex digits. Anything else (other prefixes, bad checksum, wrong length,
// mixed case): nullopt.
std::optional<std::string> decodeNpub(std::string_view text);

}  // namespace tiervale::nostr
