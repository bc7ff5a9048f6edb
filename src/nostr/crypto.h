// Event ids (SHA-256 of the NIP-01 serialisation) and BIP-340 signatures over
// secp256k1.
//
// Thread-safety: all functions may be called from any thread (one shared, read-only
// verification context).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/event.h"

namespace tiervale::nostr {

// SHA-256 of serializeForId(event).
std::array<uint8_t, 32> eventHash(const Event& event);
// The same as 64 lowercase hex digits.
std::string computeId(const Event& event);

enum class SigCheck {
  Ok,
  Malformed,  // pubkey not hex of a valid x-only key, or sig not hex of 64 bytes whose
              // r is below the field prime and s below the group order
  Invalid,    // well formed, but does not verify
};
// Verifies event.sig over eventHash(event) with event.pubkey; event.id is not consulted.
// Hex of either case is accepted for the key and the signature (the key's spelling still
// counts in the hashed text).
SigCheck verifySignature(const Event& event);
SigCheck verifySignature(std::string_view pubkeyHex, std::string_view sigHex,
                         const std::array<uint8_t, 32>& hash);
// verifySignature with the spelling NIP-01 fixes: a key or signature that is not
// lower-case hex is Malformed. For events a relay takes in (published, or offered for
// AUTH): an event is stored and served with its key in lower case, so one signed over
// another spelling would reach readers with an id that no longer verifies, and a key
// spelt two ways would be two members.
SigCheck verifyCanonicalSignature(const Event& event);

// 64 hex digits (either case) encoding a BIP-340 x-only public key: x below the field
// prime and x^3 + 7 a square.
bool isValidPublicKey(std::string_view hex);

// Key generation and signing, for tools, tests and the demo configuration.
struct KeyPair {
  std::string secretHex;  // 64 hex digits
  std::string publicHex;  // 64 hex digits, x-only
};
// A fresh key from the system's cryptographic random source (OpenSSL); the process
// aborts if that source fails, rather than hand out a guessable key.
KeyPair generateKeyPair();
// Public key of a secret key; nullopt when the secret is not a valid key.
std::optional<std::string> publicKeyOf(std::string_view secretHex);
// Sets pubkey, id and sig of the event from the secret key (64 hex digits, either case),
// with fresh auxiliary randomness. Returns false, leaving the event unchanged, on a bad
// key.
bool signEvent(Event& event, std::string_view secretHex);

}  // namespace tiervale::nostr
