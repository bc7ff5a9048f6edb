/*
 * Packs an event into one binary record and reads it back, whole or in part. A record is a fixed
 * header (id, key, signature, time, kind, content length), the content, a tag count and the tags,
 * whose items each carry a two-byte length and a zero filler byte. Marshal lets recordLength check
 * the limits and compute the exact size, then writes without further checks. Unmarshal and FindTag
 * walk the record through a Reader, testing the bytes left before each take; ReadHeader and
 * FindTag build no event.
 */
#include "notehold/binary/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "notehold/binary/big_endian.h"
#include "util/hex.h"

namespace tiervale::notehold::binary {
namespace {

using util::Status;

// The largest values of the fields they guard: four bytes for the time, two for the kind and the
// 16-bit lengths, one for a tag's item count. Raising one without widening its field would make
// Marshal's casts cut values off.
constexpr int64_t kMaxCreatedAt = 4294967295;
constexpr int64_t kMaxKind = 65535;
constexpr size_t kMaxLength16 = 65535;
constexpr size_t kMaxTagItems = 255;

// Validates the event against the format's limits and returns the record's length.
util::Result<size_t> recordLength(const nostr::Event& e) {
  if (e.created_at < 0) return Status::error(fmt::format("created_at is negative: {}", e.created_at));
  if (e.created_at > kMaxCreatedAt)
    return Status::error(fmt::format("created_at is too big: {}, max is {}", e.created_at, kMaxCreatedAt));
  if (e.kind < 0) return Status::error(fmt::format("kind is negative: {}", e.kind));
  if (e.kind > kMaxKind)
    return Status::error(fmt::format("kind is too big: {}, max is {}", e.kind, kMaxKind));
  if (e.content.size() > kMaxLength16)
    return Status::error(
        fmt::format("content is too large: {}, max is {}", e.content.size(), kMaxLength16));
  if (e.tags.size() > kMaxLength16)
    return Status::error(
        fmt::format("can't encode too many tags: {}, max is {}", e.tags.size(), kMaxLength16));
  // Starts with the two bytes of the tag count, present even when there are no tags.
  size_t tagSection = 2;
  for (const nostr::Tag& tag : e.tags) {
    if (tag.size() > kMaxTagItems)
      return Status::error(fmt::format("can't encode a tag with so many items: {}, max is {}",
                                       tag.size(), kMaxTagItems));
    tagSection += 1;
    for (const std::string& item : tag) {
      if (item.size() > kMaxLength16)
        return Status::error(
            fmt::format("tag item is too large: {}, max is {}", item.size(), kMaxLength16));
      // Three extra bytes per item: two of length and the filler. A tag of "e" and a 64-character
      // id takes 1 + 4 + 67 = 72 bytes, so as the only tag it makes a section of 74. These sums
      // must match the steps Marshal takes, since they size its buffer.
      tagSection += item.size() + 3;
    }
  }
  if (tagSection > kMaxTagSection)
    return Status::error(fmt::format("tags are too large to encode: {} bytes, max is {}",
                                     tagSection, kMaxTagSection));
  return kHeaderSize + e.content.size() + tagSection;
}

// Sequential reads that fail, rather than run past the end, on a truncated record.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // pos_ stays within the data as long as each take is covered by a check, so the subtraction
  // cannot wrap, and a large n cannot overflow as pos_ + n might.
  bool has(size_t n) const { return data_.size() - pos_ >= n; }
  Status need(size_t n, std::string_view what) const {
    if (has(n)) return {};
    return Status::error(fmt::format(
        "failed to decode binary: unexpected end of record reading {} at offset {}: need {} "
        "bytes, {} left",
        what, pos_, n, data_.size() - pos_));
  }
  // Does no check of its own: has or need must have confirmed at least n bytes first. The pointer
  // refers to the record's own memory and is valid only as long as that is.
  const uint8_t* take(size_t n) {
    const auto* p = reinterpret_cast<const uint8_t*>(data_.data()) + pos_;
    pos_ += n;
    return p;
  }
  size_t pos() const { return pos_; }
  size_t left() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

util::Result<std::string> Marshal(const nostr::Event& e) {
  util::Result<size_t> length = recordLength(e);
  if (!length.ok()) return length.status();
  // Filled with zeros, which the filler bytes rely on, as the loop below steps over them without
  // writing.
  std::string out(*length, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  util::hexDecodePrefix(e.id, p, 32);
  util::hexDecodePrefix(e.pubkey, p + 32, 32);
  util::hexDecodePrefix(e.sig, p + 64, 64);
  putU32(p + 128, static_cast<uint32_t>(e.created_at));
  putU16(p + 132, static_cast<uint16_t>(e.kind));
  putU16(p + 134, static_cast<uint16_t>(e.content.size()));
  std::memcpy(p + kHeaderSize, e.content.data(), e.content.size());
  p += kHeaderSize + e.content.size();
  putU16(p, static_cast<uint16_t>(e.tags.size()));
  p += 2;
  for (const nostr::Tag& tag : e.tags) {
    *p++ = static_cast<uint8_t>(tag.size());
    for (const std::string& item : tag) {
      putU16(p, static_cast<uint16_t>(item.size()));
      std::memcpy(p + 2, item.data(), item.size());
      p += item.size() + 3;  // the filler byte stays 0
    }
  }
  return out;
}

// Fills e as it goes, so after an error e may hold a mix of new and earlier values and should not
// be used.
Status Unmarshal(std::string_view record, nostr::Event& e) {
  Reader r(record);
  // The two extra bytes are the tag count: the shortest record is the header and a count of 0, for
  // an event without content or tags.
  if (Status s = r.need(kHeaderSize + 2, "the header"); !s.ok()) return s;
  const uint8_t* head = r.take(kHeaderSize);
  // hexEncodeTo writes through a plain pointer, so the string must already have its full length,
  // two digits per byte.
  e.id.resize(64);
  util::hexEncodeTo(head, 32, e.id.data());
  e.pubkey.resize(64);
  util::hexEncodeTo(head + 32, 32, e.pubkey.data());
  e.sig.resize(128);
  util::hexEncodeTo(head + 64, 64, e.sig.data());
  e.created_at = getU32(head + 128);
  e.kind = getU16(head + 132);
  // The record does not hold these, so an event that is decoded into again must not keep those of
  // its previous use.
  e.extraMembers.clear();
  size_t contentLength = getU16(head + 134);
  // One check covers two takes, the content and the tag count right after it.
  if (Status s = r.need(contentLength + 2, "the content and tag count"); !s.ok()) return s;
  e.content.assign(reinterpret_cast<const char*>(r.take(contentLength)), contentLength);
  // Taken before the count is read, because the section limit in recordLength includes those two
  // bytes.
  size_t tagStart = r.pos();
  size_t tagCount = getU16(r.take(2));
  // Every tag takes at least its count byte: a count the record cannot hold is refused
  // before anything is allocated for it.
  if (Status s = r.need(tagCount, "the tags"); !s.ok()) return s;
  // Resized rather than rebuilt: an event decoded into again keeps its buffers.
  e.tags.resize(tagCount);
  for (nostr::Tag& tag : e.tags) {
    if (Status s = r.need(1, "a tag's item count"); !s.ok()) return s;
    // A count of 0 is valid and gives an empty tag; one byte limits the resize to 255 items.
    tag.resize(*r.take(1));
    for (std::string& item : tag) {
      if (Status s = r.need(2, "a tag item's length"); !s.ok()) return s;
      size_t n = getU16(r.take(2));
      if (Status s = r.need(n + 1, "a tag item and its filler"); !s.ok()) return s;
      item.assign(reinterpret_cast<const char*>(r.take(n)), n);
      if (*r.take(1) != 0)
        return Status::error(
            fmt::format("failed to decode binary: filler byte at offset {} is not 0", r.pos() - 1));
    }
  }
  // Only what Marshal writes decodes, so a record read is the record written.
  if (r.left() != 0)
    return Status::error(
        fmt::format("failed to decode binary: {} bytes after the last tag", r.left()));
  if (r.pos() - tagStart > kMaxTagSection)
    return Status::error(fmt::format("failed to decode binary: tag section of {} bytes, max is {}",
                                     r.pos() - tagStart, kMaxTagSection));
  return {};
}

// Looks at the fixed header alone, so a record cut short after it still gives a result. The id and
// key are passed on as raw 32-byte pieces, not as hex.
std::optional<RecordHeader> ReadHeader(std::string_view record) {
  if (record.size() < kHeaderSize) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(record.data());
  return RecordHeader{record.substr(0, 32), record.substr(32, 32), getU32(p + 128), getU16(p + 132)};
}

// Offers fn the first two items of each tag that has at least two, in record order, until fn
// returns true. A truncated record ends in false, just like no match, though fn may have seen
// earlier tags by then. The views point into record, so fn must copy what it wants to keep.
bool FindTag(std::string_view record,
             const std::function<bool(std::string_view key, std::string_view value)>& fn) {
  Reader r(record);
  if (!r.has(kHeaderSize)) return false;
  size_t contentLength = getU16(r.take(kHeaderSize) + 134);
  if (!r.has(contentLength + 2)) return false;
  r.take(contentLength);
  size_t tagCount = getU16(r.take(2));
  auto item = [&](std::string_view& out) {
    if (!r.has(2)) return false;
    size_t n = getU16(r.take(2));
    if (!r.has(n + 1)) return false;
    out = {reinterpret_cast<const char*>(r.take(n)), n};
    r.take(1);  // filler
    return true;
  };
  for (size_t t = 0; t < tagCount; t++) {
    if (!r.has(1)) return false;
    size_t items = *r.take(1);
    std::string_view key, value, skipped;
    if (items >= 1 && !item(key)) return false;
    if (items >= 2 && !item(value)) return false;
    // Tags store no total length, so the next one can be found only by stepping over every
    // remaining item.
    for (size_t i = 2; i < items; i++)
      if (!item(skipped)) return false;
    // Called once the whole tag has been walked, so fn does not see a tag that the record cuts
    // short.
    if (items >= 2 && fn(key, value)) return true;
  }
  return false;
}

}  // namespace tiervale::notehold::binary
