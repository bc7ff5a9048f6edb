// NIP-19 bech32 entities; the relay uses only npub.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tiervale::nostr {

// npub of a 64-hex-digit key (either case); nullopt when the text is not 64 hex digits.
std::optional<std::string> encodeNpub(std::string_view pubkeyHex);

// A bech32 text with a valid checksum and prefix "npub" carrying 32 bytes: the key as
// 64 lowercase hex digits. Written all in lower case (or, as bech32 allows, all in
// capitals). Anything else (other prefixes, bad checksum, other lengths, mixed case,
// over 90 characters): nullopt. The key itself is not checked for being on the curve;
// see isValidPublicKey.
//
// Thread-safety: pure functions.
std::optional<std::string> decodeNpub(std::string_view text);

}  // namespace tiervale::nostr
