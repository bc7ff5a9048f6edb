/*
 * Turns negentropy messages into ranges and back, and computes the bounds, searches and
 * fingerprints that reconciliation builds them from. On the way in, decodeMessage checks the
 * version byte, then a Reader hands the rest to decodeRange and decodeBound until it is empty; the
 * first error ends the decoding. A bound holds only its timestamp's difference from the one
 * before, so one running timestamp is passed through all of these calls. Encoder keeps the same
 * running value on the way out, which is why ranges must be added in ascending order.
 */
#include "nostr/negentropy_codec.h"

#include <openssl/sha.h>

#include <algorithm>
#include <fmt/format.h>

namespace tiervale::nostr::negentropy {
namespace {

using util::Result;
using util::Status;

// Reads a message front to back; every read checks what is left.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool empty() const { return rest_.empty(); }
  size_t left() const { return rest_.size(); }

  // Shifts in seven bits per byte until one comes without the high bit: 0x82 0x2c gives 2, then 2
  // * 128 + 44 = 300.
  Status varint(uint64_t& out) {
    out = 0;
    for (;;) {
      if (rest_.empty()) return Status::error("truncated message");
      auto byte = static_cast<uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      // Tested before the shift, while the top seven bits can still be seen; afterwards they would
      // be lost and a too large number would read as a small one.
      if (out > (UINT64_MAX >> 7)) return Status::error("varint too long");
      out = (out << 7) | (byte & 0x7f);
      if ((byte & 0x80) == 0) return {};
    }
  }

  Status bytes(uint8_t* out, size_t n) {
    if (rest_.size() < n) return Status::error("truncated message");
    std::copy_n(rest_.data(), n, reinterpret_cast<char*>(out));
    rest_.remove_prefix(n);
    return {};
  }

 private:
  std::string_view rest_;
};

Status decodeBound(Reader& in, uint64_t& lastTimestamp, Bound& out) {
  uint64_t encoded = 0;
  if (Status s = in.varint(encoded); !s.ok()) return s;
  // Finite differences are written plus one, leaving 0 free for infinity: after timestamp 1000, an
  // encoded 6 means 1005. The range test subtracts instead of adding so that it cannot wrap, and
  // it refuses a sum that reaches kInfinity, so infinity has no second spelling.
  if (encoded == 0) {
    out.timestamp = kInfinity;
  } else if (lastTimestamp == kInfinity || encoded - 1 >= kInfinity - lastTimestamp) {
    return Status::error("timestamp out of range");
  } else {
    out.timestamp = lastTimestamp + (encoded - 1);
  }
  lastTimestamp = out.timestamp;
  uint64_t length = 0;
  if (Status s = in.varint(length); !s.ok()) return s;
  // Must come before the narrowing to uint8_t, where 256 would turn into 0, and before the copy
  // into the 32-byte id.
  if (length > out.id.size()) return Status::error("id prefix longer than 32 bytes");
  out.idLength = static_cast<uint8_t>(length);
  // Comparisons look at all 32 bytes, so the part after the prefix has to be zero; the bound then
  // sorts at or before every id that starts with the prefix.
  out.id.fill(0);
  return in.bytes(out.id.data(), length);
}

Status decodeRange(Reader& in, uint64_t& lastTimestamp, Range& out) {
  if (Status s = decodeBound(in, lastTimestamp, out.upper); !s.ok()) return s;
  uint64_t mode = 0;
  if (Status s = in.varint(mode); !s.ok()) return s;
  switch (mode) {
    case static_cast<uint64_t>(Mode::Skip):
      out.mode = Mode::Skip;
      return {};
    case static_cast<uint64_t>(Mode::Fingerprint):
      out.mode = Mode::Fingerprint;
      return in.bytes(out.fingerprint.data(), out.fingerprint.size());
    case static_cast<uint64_t>(Mode::IdList): {
      out.mode = Mode::IdList;
      uint64_t count = 0;
      if (Status s = in.varint(count); !s.ok()) return s;
      // Checked before anything is reserved: the count is the sender's word.
      if (count > in.left() / sizeof(Id)) return Status::error("truncated message");
      // The division above lets at most 2 ids through when 70 bytes are left, and unlike a
      // multiplication by 32 it cannot overflow on a huge count.
      out.ids.resize(count);
      for (Id& id : out.ids)
        if (Status s = in.bytes(id.data(), id.size()); !s.ok()) return s;
      return {};
    }
    default:
      return Status::error(fmt::format("unknown mode {}", mode));
  }
}

}  // namespace

Bound minimalBound(const Item& prev, const Item& next) {
  Bound b;
  b.timestamp = next.timestamp;
  // With different timestamps, next's timestamp and an empty id already lie above prev and not
  // above next.
  if (prev.timestamp != next.timestamp) return b;
  size_t common = 0;
  while (common < next.id.size() && prev.id[common] == next.id[common]) ++common;
  // One byte past the common part is the first that differs: ids starting ab cd and ab cf give the
  // prefix ab cf, length 2. The min keeps the length at 32 should both ids be equal.
  b.idLength = static_cast<uint8_t>(std::min(common + 1, next.id.size()));
  std::copy_n(next.id.begin(), b.idLength, b.id.begin());
  return b;
}

// Binary search, so the items from `from` on must be sorted and from must not exceed the size. The
// result counts from the start of sorted, not from `from`; an item equal to the bound is not below
// it and so belongs to the next range.
size_t lowerBound(std::span<const Item> sorted, size_t from, const Bound& bound) {
  auto it = std::partition_point(sorted.begin() + static_cast<std::ptrdiff_t>(from), sorted.end(),
                                 [&](const Item& item) { return compare(bound, item) > 0; });
  return static_cast<size_t>(it - sorted.begin());
}

Fingerprint fingerprint(std::span<const Item> items) {
  // Four little-endian 64-bit limbs; the carry out of the top limb is the modulus.
  uint64_t sum[4] = {0, 0, 0, 0};
  // Addition does not depend on order, so the same set gives the same sum however it is arranged.
  for (const Item& item : items) {
    unsigned carry = 0;
    for (size_t limb = 0; limb < 4; ++limb) {
      uint64_t word = 0;
      for (size_t b = 0; b < 8; ++b) word |= static_cast<uint64_t>(item.id[limb * 8 + b]) << (8 * b);
      uint64_t partial = sum[limb] + word;
      // At most one of the two additions can wrap: if the first did, partial is at most 2^64 - 2
      // and adding a carry of 1 still fits. The carry is therefore 0 or 1.
      unsigned overflow = partial < word;
      uint64_t total = partial + carry;
      overflow += total < partial;
      sum[limb] = total;
      carry = overflow;
    }
  }
  std::string input(32, '\0');
  for (size_t limb = 0; limb < 4; ++limb)
    for (size_t b = 0; b < 8; ++b) input[limb * 8 + b] = static_cast<char>(sum[limb] >> (8 * b));
  appendVarint(input, items.size());
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), hash);
  Fingerprint fp;
  std::copy_n(hash, fp.size(), fp.begin());
  return fp;
}

// Digits are collected lowest first and written in reverse: 300 yields 44 and 2, written as 0x82
// 0x2c. Ten digits hold 64 bits, and the do loop gives zero its one digit.
void appendVarint(std::string& out, uint64_t value) {
  char digits[10];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>(value & 0x7f);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out += static_cast<char>(digits[--n] | 0x80);
  out += digits[0];
}

Result<Message> decodeMessage(std::string_view bytes) {
  if (bytes.empty()) return Status::error("empty message");
  if (static_cast<uint8_t>(bytes.front()) != kProtocolVersion)
    return Status::error("unsupported protocol version");
  Reader in(bytes.substr(1));
  Message message;
  uint64_t lastTimestamp = 0;
  Bound previous;
  while (!in.empty()) {
    // Looked at before the next range is read, so a range up to infinity has to be the last. A
    // message of the version byte alone has no ranges and is valid.
    if (previous.timestamp == kInfinity) return Status::error("range after infinity");
    Range range;
    if (Status s = decodeRange(in, lastTimestamp, range); !s.ok()) return s;
    // Timestamps cannot go down, being sums of differences, so this catches an id prefix that
    // falls under an unchanged timestamp. Equal bounds pass, as an empty range.
    if (compare(range.upper, previous) < 0) return Status::error("ranges out of order");
    previous = range.upper;
    message.ranges.push_back(std::move(range));
  }
  return message;
}

Encoder::Encoder() { out_ += static_cast<char>(kProtocolVersion); }

void Encoder::addBound(const Bound& b) {
  if (b.timestamp == kInfinity) {
    appendVarint(out_, 0);
  } else {
    // The bound must not lie below the previous one, nor follow infinity: the unsigned difference
    // would wrap.
    appendVarint(out_, 1 + (b.timestamp - lastTimestamp_));
  }
  lastTimestamp_ = b.timestamp;
  appendVarint(out_, b.idLength);
  out_.append(reinterpret_cast<const char*>(b.id.data()), b.idLength);
}

void Encoder::add(const Range& range) {
  switch (range.mode) {
    case Mode::Skip:
      return addSkip(range.upper);
    case Mode::Fingerprint:
      return addFingerprint(range.upper, range.fingerprint);
    case Mode::IdList:
      addBound(range.upper);
      appendVarint(out_, static_cast<uint64_t>(Mode::IdList));
      appendVarint(out_, range.ids.size());
      for (const Id& id : range.ids) out_.append(reinterpret_cast<const char*>(id.data()), id.size());
      return;
  }
}

void Encoder::addSkip(const Bound& upper) {
  addBound(upper);
  appendVarint(out_, static_cast<uint64_t>(Mode::Skip));
}

void Encoder::addFingerprint(const Bound& upper, const Fingerprint& fp) {
  addBound(upper);
  appendVarint(out_, static_cast<uint64_t>(Mode::Fingerprint));
  out_.append(reinterpret_cast<const char*>(fp.data()), fp.size());
}

void Encoder::addIdList(const Bound& upper, std::span<const Item> items) {
  addBound(upper);
  appendVarint(out_, static_cast<uint64_t>(Mode::IdList));
  appendVarint(out_, items.size());
  for (const Item& item : items) out_.append(reinterpret_cast<const char*>(item.id.data()), item.id.size());
}

// The timestamp goes back together with the bytes, as the next difference is taken from the last
// bound that stays. After rewinding from 1500 to a mark at 1000, a bound at 1200 is written as
// 201. The mark must come from this encoder at an earlier point.
void Encoder::rewind(const Mark& m) {
  out_.resize(m.size);
  lastTimestamp_ = m.lastTimestamp;
}

std::string encodeMessage(const Message& message) {
  Encoder e;
  for (const Range& r : message.ranges) e.add(r);
  return e.take();
}

}  // namespace tiervale::nostr::negentropy
