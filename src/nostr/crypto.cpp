#include "nostr/crypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstdlib>
#include <cstring>

#include "nostr/json_write.h"
#include "util/hex.h"

namespace tiervale::nostr {
namespace {

// Created and randomised once; afterwards only read, which libsecp256k1 allows from any
// number of threads at once.
const secp256k1_context* context() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    // Randomisation only hardens signing against side channels; an unseeded context
    // still signs and verifies correctly.
    bool seeded = RAND_bytes(seed, sizeof seed) == 1 && secp256k1_context_randomize(c, seed) == 1;
    (void)seeded;
    OPENSSL_cleanse(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

// Big-endian field prime p and group order n of secp256k1: a signature (r, s) is well
// formed only with r < p and s < n.
constexpr uint8_t kFieldPrime[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
constexpr uint8_t kGroupOrder[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// Exactly n bytes of hex (either case) into out.
bool decodeHexExact(std::string_view hex, uint8_t* out, size_t n) {
  return util::isHex(hex, 2 * n) && util::hexDecodePrefix(hex, out, n) == n;
}

bool parseXonly(std::string_view hex, secp256k1_xonly_pubkey& key) {
  uint8_t raw[32];
  return decodeHexExact(hex, raw, 32) && secp256k1_xonly_pubkey_parse(context(), &key, raw) == 1;
}

// A keypair from a secret key in hex; false for text that is not 64 hex digits or a key
// outside 1..n-1. The secret bytes are wiped before returning.
bool parseKeypair(std::string_view secretHex, secp256k1_keypair& keypair) {
  uint8_t secret[32];
  bool ok = decodeHexExact(secretHex, secret, 32) &&
            secp256k1_keypair_create(context(), &keypair, secret) == 1;
  OPENSSL_cleanse(secret, sizeof secret);
  return ok;
}

// Cannot fail for a keypair made by secp256k1_keypair_create.
std::string publicHexOf(const secp256k1_keypair& keypair) {
  secp256k1_xonly_pubkey xonly;
  uint8_t raw[32];
  if (secp256k1_keypair_xonly_pub(context(), &xonly, nullptr, &keypair) != 1 ||
      secp256k1_xonly_pubkey_serialize(context(), raw, &xonly) != 1)
    return {};
  return util::hexEncode(std::string_view(reinterpret_cast<const char*>(raw), 32));
}

void randomBytes(uint8_t* out, size_t n) {
  // Without a working random source no key or nonce can be trusted; carrying on would
  // hand out predictable keys.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
}

}  // namespace

std::array<uint8_t, 32> eventHash(const Event& event) {
  std::string serialized = serializeForId(event);
  std::array<uint8_t, 32> hash;
  SHA256(reinterpret_cast<const unsigned char*>(serialized.data()), serialized.size(),
         hash.data());
  return hash;
}

std::string computeId(const Event& event) {
  std::array<uint8_t, 32> hash = eventHash(event);
  std::string out(64, '\0');
  util::hexEncodeTo(hash.data(), hash.size(), out.data());
  return out;
}

SigCheck verifySignature(const Event& event) {
  return verifySignature(event.pubkey, event.sig, eventHash(event));
}

SigCheck verifySignature(std::string_view pubkeyHex, std::string_view sigHex,
                         const std::array<uint8_t, 32>& hash) {
  secp256k1_xonly_pubkey key;
  if (!parseXonly(pubkeyHex, key)) return SigCheck::Malformed;
  uint8_t sig[64];
  if (!decodeHexExact(sigHex, sig, 64)) return SigCheck::Malformed;
  if (std::memcmp(sig, kFieldPrime, 32) >= 0 || std::memcmp(sig + 32, kGroupOrder, 32) >= 0)
    return SigCheck::Malformed;
  return secp256k1_schnorrsig_verify(context(), sig, hash.data(), hash.size(), &key) == 1
             ? SigCheck::Ok
             : SigCheck::Invalid;
}

SigCheck verifyCanonicalSignature(const Event& event) {
  if (!util::isLowerHex(event.pubkey, 64) || !util::isLowerHex(event.sig, 128))
    return SigCheck::Malformed;
  return verifySignature(event);
}

bool isValidPublicKey(std::string_view hex) {
  secp256k1_xonly_pubkey key;
  return parseXonly(hex, key);
}

KeyPair generateKeyPair() {
  for (;;) {
    uint8_t secret[32];
    randomBytes(secret, sizeof secret);
    std::string secretHex =
        util::hexEncode(std::string_view(reinterpret_cast<const char*>(secret), 32));
    OPENSSL_cleanse(secret, sizeof secret);
    secp256k1_keypair keypair;
    // Out of range (zero or at least n) with probability about 2^-128: draw again.
    if (!parseKeypair(secretHex, keypair)) continue;
    std::string publicHex = publicHexOf(keypair);
    OPENSSL_cleanse(&keypair, sizeof keypair);
    return KeyPair{std::move(secretHex), std::move(publicHex)};
  }
}

std::optional<std::string> publicKeyOf(std::string_view secretHex) {
  secp256k1_keypair keypair;
  if (!parseKeypair(secretHex, keypair)) return std::nullopt;
  std::string publicHex = publicHexOf(keypair);
  OPENSSL_cleanse(&keypair, sizeof keypair);
  return publicHex;
}

bool signEvent(Event& event, std::string_view secretHex) {
  secp256k1_keypair keypair;
  if (!parseKeypair(secretHex, keypair)) return false;
  event.pubkey = publicHexOf(keypair);
  std::array<uint8_t, 32> hash = eventHash(event);
  uint8_t aux[32], sig[64];
  randomBytes(aux, sizeof aux);
  int signedOk = secp256k1_schnorrsig_sign32(context(), sig, hash.data(), &keypair, aux);
  OPENSSL_cleanse(&keypair, sizeof keypair);
  if (signedOk != 1) return false;
  event.id.assign(64, '\0');
  util::hexEncodeTo(hash.data(), hash.size(), event.id.data());
  event.sig = util::hexEncode(std::string_view(reinterpret_cast<const char*>(sig), 64));
  return true;
}

}  // namespace tiervale::nostr
