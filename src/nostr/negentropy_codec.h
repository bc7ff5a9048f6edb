// The negentropy binary message format, protocol version 1 (NIP-77): items, bounds,
// varints, range fingerprints, and the decoding and encoding of whole messages.
//
// A message is the version byte 0x61 followed by ranges. Each range is an upper bound,
// a mode (Skip, Fingerprint, IdList) and its payload; the ranges are adjacent and
// ascending, the first starting at (0, empty id), and an implied Skip covers whatever
// the last one leaves up to infinity. Bound timestamps are written as differences from
// the previous bound of the same message (0 standing for infinity), ids as the shortest
// prefix that still separates the neighbouring items.
//
// Thread-safety: pure functions and value types; an Encoder is used by one thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace tiervale::nostr::negentropy {

inline constexpr uint8_t kProtocolVersion = 0x61;
// The reserved timestamp that ends every set.
inline constexpr uint64_t kInfinity = UINT64_MAX;

using Id = std::array<uint8_t, 32>;
using Fingerprint = std::array<uint8_t, 16>;

// One event as reconciliation sees it. Sets are sorted ascending by (timestamp, id).
struct Item {
  uint64_t timestamp = 0;
  Id id{};
  auto operator<=>(const Item&) const = default;
};

// A point between items: the timestamp and an id prefix of idLength bytes (the rest of
// id is zero). Compares with items and bounds as (timestamp, id).
struct Bound {
  uint64_t timestamp = 0;
  Id id{};
  uint8_t idLength = 0;
};
inline std::strong_ordering compare(const Bound& b, const Item& item) {
  if (auto c = b.timestamp <=> item.timestamp; c != 0) return c;
  return b.id <=> item.id;
}
inline std::strong_ordering compare(const Bound& a, const Bound& b) {
  if (auto c = a.timestamp <=> b.timestamp; c != 0) return c;
  return a.id <=> b.id;
}
inline Bound infinityBound() { return Bound{kInfinity, {}, 0}; }
// The shortest bound above prev and at most next (prev < next): timestamp alone when
// they differ, else next's id up to one byte past the common prefix.
Bound minimalBound(const Item& prev, const Item& next);

// The index of the first item of sorted[from..] not below the bound.
size_t lowerBound(std::span<const Item> sorted, size_t from, const Bound& bound);

// The fingerprint of a set of items: the ids added as 256-bit little-endian integers
// modulo 2^256, the count appended as a varint, SHA-256 of that, its first 16 bytes.
Fingerprint fingerprint(std::span<const Item> items);

// Varints: base 128, most significant digit first, high bit set on all but the last.
void appendVarint(std::string& out, uint64_t value);

enum class Mode : uint64_t { Skip = 0, Fingerprint = 1, IdList = 2 };

struct Range {
  Bound upper;
  Mode mode = Mode::Skip;
  Fingerprint fingerprint{};  // Mode::Fingerprint
  std::vector<Id> ids;        // Mode::IdList
};

// A decoded message: its ranges, in order.
struct Message {
  std::vector<Range> ranges;
};

// Decodes a message whose first byte is kProtocolVersion (callers answer any other first
// byte themselves). Errors: "empty message", "unsupported protocol version", "truncated
// message", "varint too long", "id prefix longer than 32 bytes", "timestamp out of
// range", "ranges out of order", "range after infinity", "unknown mode N".
util::Result<Message> decodeMessage(std::string_view bytes);

// Writes one message range by range, keeping the timestamp state the bounds need.
// mark()/rewind() let a writer try a range and take it back when it does not fit.
class Encoder {
 public:
  Encoder();  // the version byte is written
  void add(const Range& range);
  // Adds a range by its parts without building its id list first.
  void addFingerprint(const Bound& upper, const Fingerprint& fp);
  void addIdList(const Bound& upper, std::span<const Item> items);
  void addSkip(const Bound& upper);

  size_t size() const { return out_.size(); }
  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

  struct Mark {
    size_t size;
    uint64_t lastTimestamp;
  };
  Mark mark() const { return {out_.size(), lastTimestamp_}; }
  void rewind(const Mark& m);

 private:
  void addBound(const Bound& b);
  std::string out_;
  uint64_t lastTimestamp_ = 0;
};

std::string encodeMessage(const Message& message);

}  // namespace tiervale::nostr::negentropy
