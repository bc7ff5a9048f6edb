// The stored record: the byte form of an event kept in the "raw" database.
//
// Changing this changes stored data. Offsets from the start (L = content length):
//
//   0        32  id, raw bytes
//   32       32  pubkey, raw bytes
//   64       64  sig, raw bytes
//   128       4  created_at, u32
//   132       2  kind, u16
//   134       2  L, u16
//   136       L  content bytes, no terminator
//   136+L     2  T, number of tags, u16
//   138+L   ...  T tags; a tag is N (u8, number of items) and N items; an item is
//                M (u16), M bytes and one filler byte (written 0, skipped when read)
//
// All numbers big-endian. No magic, version or checksum: the database version covers the
// format. The tag section (T and the tags) is at most kMaxTagSection bytes.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/event.h"
#include "util/status.h"

namespace tiervale::notehold::binary {

inline constexpr size_t kHeaderSize = 136;
inline constexpr size_t kMaxTagSection = 65536;

// The record of an event, or the first limit it breaks, checked in this order:
// created_at (0..4294967295), kind (0..65535), content (<= 65535 bytes), number of tags
// (<= 65535), then tag by tag its item count (<= 255) and item by item its length
// (<= 65535 bytes); last, the tag section as a whole (<= 65536 bytes). The id, pubkey and
// sig texts are not validated: what is not hex decodes as zero bytes.
util::Result<std::string> Marshal(const nostr::Event& event);

// Replaces the seven fields of event with the record's (extraMembers is cleared). The
// event owns copies of everything, so it outlives the record's memory. Only a record
// Marshal could have written decodes: one that ends before a field it announces, has a
// filler byte that is not 0, bytes after the last tag or a tag section over
// kMaxTagSection gives "failed to decode binary: ..." and leaves event partly filled
// (callers discard it).
util::Status Unmarshal(std::string_view record, nostr::Event& event);

// The fixed fields of a record, as views into it (raw bytes, not hex), for the writer's
// checks that must not decode whole records. Nothing when the record is shorter than its
// header.
struct RecordHeader {
  std::string_view id;      // 32 bytes
  std::string_view pubkey;  // 32 bytes
  uint32_t createdAt = 0;
  uint16_t kind = 0;
};
std::optional<RecordHeader> ReadHeader(std::string_view record);

// Calls fn(key, value) for each tag of the record with at least two items, in tag order,
// until fn returns true; returns whether it did. A record that ends early stops the walk
// (false). The views point into the record.
bool FindTag(std::string_view record,
             const std::function<bool(std::string_view key, std::string_view value)>& fn);

}  // namespace tiervale::notehold::binary
