/*
 * Builds the index keys under which an event is saved, found and deleted. Numbers go in
 * big-endian, so LMDB's byte-wise order is also numeric order. Tag keys are made in two steps:
 * getTagIndexPrefix picks the index and leaves four zero bytes, and getIndexKeysForEvent writes
 * the timestamp into them.
 */
#include "notehold/lmdb/helpers.h"

#include <cstring>
#include <unordered_set>

#include "nostr/expiration.h"
#include "notehold/binary/big_endian.h"
#include "notehold/store.h"
#include "util/hex.h"

namespace tiervale::notehold::lmdb {
namespace {

constexpr size_t kMaxIndexedValue = 100;

// prefix followed by the 4-byte timestamp.
std::string timestamped(std::string_view prefix, uint32_t ts) {
  std::string key(prefix);
  key.resize(prefix.size() + 4);
  binary::putU32(reinterpret_cast<uint8_t*>(key.data() + prefix.size()), ts);
  return key;
}

// The kind as two big-endian bytes: 30023 is 0x7547 and gives 0x75 0x47.
std::string kindBytes(int64_t kind) {
  std::string b(2, '\0');
  binary::putU16(reinterpret_cast<uint8_t*>(b.data()), static_cast<uint16_t>(kind));
  return b;
}

}  // namespace

std::string shortKey(std::string_view hex) {
  std::string out(8, '\0');
  util::hexDecodePrefix(hex.substr(0, 16), reinterpret_cast<uint8_t*>(out.data()), 8);
  return out;
}

TagIndexPrefix getTagIndexPrefix(const Layout& layout, std::string_view value) {
  if (AddrTagElements addr = GetAddrTagElements(value); addr.pubkey.size() == 32) {
    // Ten bytes come before the identifier (a zero, the kind byte, 8 of the public key) and four
    // after it: identifier "abc" gives a 17-byte key with its timestamp at offset 13.
    TagIndexPrefix p{layout.indexTagAddr, std::string(addr.identifier.size() + 14, '\0'),
                     addr.identifier.size() + 10};
    // Byte 1 keeps only the kind's high byte: kinds that differ in the low byte share keys.
    p.key[1] = static_cast<char>(addr.kind >> 8);
    std::memcpy(p.key.data() + 2, addr.pubkey.data(), 8);
    addr.identifier.copy(p.key.data() + 10, addr.identifier.size());
    return p;
  }
  // One byte more than a 32-byte value needs, so that a longer one shows: 66 hex digits decode to
  // 33 bytes and go to the plain tag index.
  uint8_t decoded[33];
  if (util::hexDecodePrefix(value, decoded, sizeof decoded) == 32) {
    TagIndexPrefix p{layout.indexTag32, std::string(12, '\0'), 8};
    std::memcpy(p.key.data(), decoded, 8);
    return p;
  }
  TagIndexPrefix p{layout.indexTag, std::string(value.size() + 4, '\0'), value.size()};
  value.copy(p.key.data(), value.size());
  return p;
}

std::string getExpirationKey(const nostr::Event& event) {
  std::optional<int64_t> at = nostr::expirationOf(event);
  // An empty result means no entry; it can't be mistaken for a key, which has four bytes.
  if (!at || *at > 4294967295) return {};
  return timestamped({}, static_cast<uint32_t>(*at < 0 ? 0 : *at));
}

bool isIndexableTag(std::string_view letter, std::string_view value) {
  return letter.size() == 1 && !value.empty() && value.size() <= kMaxIndexedValue;
}

std::vector<IndexKey> getIndexKeysForEvent(const Layout& layout, const nostr::Event& e) {
  const auto ts = static_cast<uint32_t>(e.created_at);
  const std::string pubkey = shortKey(e.pubkey);
  const std::string kind = kindBytes(e.kind);
  std::vector<IndexKey> keys;
  keys.reserve(18);
  keys.push_back({layout.indexId, shortKey(e.id)});
  keys.push_back({layout.indexPubkey, timestamped(pubkey, ts)});
  keys.push_back({layout.indexKind, timestamped(kind, ts)});
  keys.push_back({layout.indexPubkeyKind, timestamped(pubkey + kind, ts)});
  std::unordered_set<std::string_view> seen;
  for (const nostr::Tag& tag : e.tags) {
    if (tag.size() < 2) continue;
    const std::string& value = tag[1];
    // The value is noted before the letter is checked, so ["alt","x"] followed by ["t","x"] gives
    // no entry for either. Swapping the two checks would change the list, and deletes would then
    // look for entries that saving did not write.
    bool first = seen.insert(value).second;
    if (!first || !isIndexableTag(tag[0], value)) continue;
    TagIndexPrefix p = getTagIndexPrefix(layout, value);
    binary::putU32(reinterpret_cast<uint8_t*>(p.key.data() + p.offset), ts);
    keys.push_back({p.dbi, std::move(p.key)});
  }
  keys.push_back({layout.indexCreatedAt, timestamped({}, ts)});
  return keys;
}

}  // namespace tiervale::notehold::lmdb
