// Index keys. Every stored event has one entry per index below, valued with its serial
// (u32 big-endian). Changing any layout changes stored data. ts = created_at as u32:
//
//   id          id[0:8]                                    one value per key
//   pubkey      pubkey[0:8] ts                             sorted sets of serials
//   kind        kind(u16) ts
//   pubkeyKind  pubkey[0:8] kind(u16) ts
//   tag         value bytes ts                             (any other value)
//   tag32       decoded[0:8] ts                            (value decodes to 32 bytes)
//   tagaddr     0x00 kind>>8 addrPubkey[0:8] identifier ts (an address value)
//   created_at  ts
//   expiration  ts of the NIP-40 expiration (only for an event that expires at a time
//               from 0 to 4294967295; one before 0 is keyed 0)
//
// x[0:8] is the decoding of the first 16 hex digits. Under a fixed-length prefix keys sort
// by timestamp, and serials under one key sort by age of saving.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.h"
#include "notehold/lmdb/lib.h"

namespace tiervale::notehold::lmdb {

struct IndexKey {
  MDB_dbi dbi;
  std::string key;
};

// The 8 bytes of the first 16 hex digits of an id or public key (digits of either case;
// what is not hex decodes as zero, for texts that never passed verification).
std::string shortKey(std::string_view hex);

// Every index entry of the event, in order: id, pubkey, kind, pubkeyKind, the indexable
// tags in tag order, created_at. Depends on the event alone, so deleting computes the
// same list that saving wrote. A tag is indexable when it has two or more items, a
// one-byte letter, a value of 1 to 100 bytes, and no earlier tag of two or more items
// has the same value.
std::vector<IndexKey> getIndexKeysForEvent(const Layout& layout, const nostr::Event& event);

// The expiration index key of the event (nostr::expirationOf); empty when it has none: it
// does not expire, or only after 4294967295. Kept apart from getIndexKeysForEvent, whose
// entries a delete requires: an event that an older build saved has no such entry.
std::string getExpirationKey(const nostr::Event& event);

// Whether a tag of this letter and value can have an index entry: a one-byte letter and a
// value of 1 to 100 bytes (changing this changes stored data).
bool isIndexableTag(std::string_view letter, std::string_view value);

// The tag index of one value and its key with 4 bytes of room for the timestamp at offset:
// tagaddr for an address, tag32 for a value that decodes to 32 bytes, tag otherwise.
struct TagIndexPrefix {
  MDB_dbi dbi;
  std::string key;
  size_t offset;
};
TagIndexPrefix getTagIndexPrefix(const Layout& layout, std::string_view value);

}  // namespace tiervale::notehold::lmdb
