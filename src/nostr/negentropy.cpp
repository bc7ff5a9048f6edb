#include "nostr/negentropy.h"

#include <algorithm>
#include <unordered_set>

#include "util/hex.h"

namespace tiervale::nostr::negentropy {
namespace {

using util::Result;
using util::Status;

// The most a bound takes (timestamp varint, prefix length, id) with its mode byte.
constexpr size_t kMaxBoundAndMode = 10 + 1 + 32 + 1;
// The most an IdList range's header takes: bound, mode, count.
constexpr size_t kIdListHeader = kMaxBoundAndMode + 10;
// Room kept once carrying the rest over exactly no longer fits: a pending Skip and one
// Fingerprint to infinity (19 bytes).
constexpr size_t kCoarseReserve = kMaxBoundAndMode + 19;

size_t varintSize(uint64_t value) {
  size_t n = 1;
  while (value >>= 7) ++n;
  return n;
}

// Builds one outgoing message within the frame limit, answering the incoming ranges in
// order. Skips are held back so that neighbouring ones merge and a trailing one is left
// out. When the frame is full, the ranges not yet answered are carried over to a later
// round as they came: each run of unsettled ones as one Fingerprint, each run of Skips
// as a Skip, so that what earlier rounds settled is never asked about again (the other
// side would report its differences twice). Room for that is kept free all along; a
// message too fragmented for it falls back to one Fingerprint over everything left.
class Writer {
 public:
  Writer(std::span<const Item> items, std::span<const Range> incoming, size_t frameLimit)
      : items_(items), incoming_(incoming), limit_(frameLimit), runEnd_(incoming.size()),
        carry_(incoming.size() + 1, 0) {
    planCarryOver();
  }

  // The incoming range answered next.
  void at(size_t range) { range_ = range; }

  void skip(const Bound& upper) { pendingSkip_ = upper; }

  // The answer to a mismatch over items[lo, hi) ending at upper: their ids when few,
  // else kBuckets fingerprints. False when the frame was full and the message closed.
  bool mismatch(size_t lo, size_t hi, const Bound& upper) {
    if (hi - lo < 2 * kBuckets) return idList(lo, hi, upper);
    Encoder::Mark mark = enc_.mark();
    std::optional<Bound> pending = pendingSkip_;
    flushSkip();
    size_t n = hi - lo, per = n / kBuckets, extra = n % kBuckets, pos = lo;
    for (size_t i = 0; i < kBuckets; ++i) {
      size_t end = pos + per + (i < extra ? 1 : 0);
      Bound bucketUpper = i + 1 == kBuckets ? upper : minimalBound(items_[end - 1], items_[end]);
      enc_.addFingerprint(bucketUpper, fingerprint(items_.subspan(pos, end - pos)));
      pos = end;
    }
    if (fits(0)) return wrote();
    enc_.rewind(mark);
    pendingSkip_ = pending;
    carryOver(lo);
    return false;
  }

  // All ids of items[lo, hi), the range ending at upper; as many as fit when the frame
  // is short, the range then ending before the first left out. A pending Skip is written
  // first, so that the room counted includes it.
  bool idList(size_t lo, size_t hi, const Bound& upper) {
    size_t n = hi - lo;
    Encoder::Mark mark = enc_.mark();
    std::optional<Bound> pending = pendingSkip_;
    flushSkip();
    if (fits(kIdListHeader + n * sizeof(Id))) {
      enc_.addIdList(upper, items_.subspan(lo, n));
      return wrote();
    }
    // What follows the cut is the rest of this range and of its run: carrying it over
    // costs what carrying over from this range does.
    auto roomForIds = [&] {
      size_t used = enc_.size() + carryReserve(range_) + kIdListHeader;
      return limit_ > used ? (limit_ - used) / sizeof(Id) : 0;
    };
    size_t room = roomForIds();
    if (room == 0 && !wroteAny_ && !coarse_) {
      coarse_ = true;  // as in fits: every round makes progress
      room = roomForIds();
    }
    if (room == 0) {
      enc_.rewind(mark);
      pendingSkip_ = pending;
      carryOver(lo);
      return false;
    }
    enc_.addIdList(minimalBound(items_[lo + room - 1], items_[lo + room]), items_.subspan(lo, room));
    carryOver(lo + room);
    return false;
  }

  bool wroteAnything() const { return wroteAny_; }
  std::string finish() { return enc_.take(); }

 private:
  // Which ranges go together when carried over, and what carrying over from each range
  // on costs at most: a pending Skip, the first run's bound at its longest (its timestamp
  // follows whatever was written last), every later run's bound as it will be written.
  void planCarryOver() {
    if (limit_ == 0 || incoming_.empty()) return;
    auto settled = [&](size_t i) { return incoming_[i].mode == Mode::Skip; };
    for (size_t i = incoming_.size(); i-- > 0;)
      runEnd_[i] = i + 1 < incoming_.size() && settled(i) == settled(i + 1) ? runEnd_[i + 1] : i;
    auto payload = [&](size_t end) { return settled(end) ? size_t{0} : sizeof(Fingerprint); };
    // later[e]: the runs after the one ending at e, each bound's timestamp relative to e's.
    std::vector<size_t> later(incoming_.size() + 1, 0);
    for (size_t i = incoming_.size(); i-- > 0;) {
      if (runEnd_[i] != i) continue;
      size_t next = i + 1;
      if (next < incoming_.size()) {
        size_t e = runEnd_[next];
        const Bound& b = incoming_[e].upper;
        size_t ts = b.timestamp == kInfinity
                        ? 1
                        : varintSize(1 + b.timestamp - incoming_[i].upper.timestamp);
        later[i] = ts + 1 + b.idLength + 1 + payload(e) + later[e];
      }
    }
    for (size_t i = 0; i < incoming_.size(); ++i) {
      size_t e = runEnd_[i];
      carry_[i] = kMaxBoundAndMode + 10 + 1 + incoming_[e].upper.idLength + 1 + payload(e) + later[e];
    }
    coarse_ = 1 + carry_[0] > limit_;
  }

  size_t carryReserve(size_t range) const { return coarse_ ? kCoarseReserve : carry_[range]; }

  bool fits(size_t more) {
    if (limit_ == 0) return true;
    if (enc_.size() + more + carryReserve(range_ + 1) <= limit_) return true;
    // Nothing answered yet and the exact carry-over leaves no room for an answer: answer
    // this much and carry the rest over coarsely, so that every round makes progress.
    if (coarse_ || wroteAny_ || enc_.size() + more + kCoarseReserve > limit_) return false;
    coarse_ = true;
    return true;
  }
  bool wrote() {
    wroteAny_ = true;
    return true;
  }
  void flushSkip() {
    if (pendingSkip_) enc_.addSkip(*pendingSkip_);
    pendingSkip_.reset();
  }

  // Everything from items[lo] (inside the range answered now) on, for a later round.
  void carryOver(size_t lo) {
    if (coarse_) {
      flushSkip();
      enc_.addFingerprint(infinityBound(), fingerprint(items_.subspan(lo)));
      wrote();
      return;
    }
    for (size_t r = range_; r < incoming_.size(); r = runEnd_[r] + 1) {
      const Bound& upper = incoming_[runEnd_[r]].upper;
      size_t hi = lowerBound(items_, lo, upper);
      if (incoming_[r].mode == Mode::Skip) {
        skip(upper);
      } else {
        flushSkip();
        enc_.addFingerprint(upper, fingerprint(items_.subspan(lo, hi - lo)));
      }
      lo = hi;
    }
    wrote();
  }

  std::span<const Item> items_;
  std::span<const Range> incoming_;
  const size_t limit_;
  std::vector<size_t> runEnd_;  // the last range of the run each range belongs to
  std::vector<size_t> carry_;   // carrying over from each range on costs at most this
  bool coarse_ = false;
  size_t range_ = 0;  // the incoming range answered now
  Encoder enc_;
  std::optional<Bound> pendingSkip_;
  bool wroteAny_ = false;
};

struct IdHash {
  size_t operator()(const Id& id) const {
    size_t h;
    std::copy_n(id.data(), sizeof h, reinterpret_cast<uint8_t*>(&h));
    return h;
  }
};

enum class Role { Initiator, Responder };

// The message a step writes, and whether it holds anything but Skips.
struct Answer {
  std::string message;
  bool wroteAnything = false;
};

// One step of either side: every incoming range answered in order.
Result<Answer> step(std::span<const Item> items, std::string_view bytes, size_t frameLimit,
                    Role role, std::vector<Id>* have, std::vector<Id>* need) {
  Result<Message> message = decodeMessage(bytes);
  if (!message.ok()) return message.status();
  Writer out(items, message->ranges, frameLimit);
  size_t lo = 0;
  for (size_t r = 0; r < message->ranges.size(); ++r) {
    const Range& range = message->ranges[r];
    out.at(r);
    size_t hi = lowerBound(items, lo, range.upper);
    bool open = true;
    switch (range.mode) {
      case Mode::Skip:
        out.skip(range.upper);
        break;
      case Mode::Fingerprint:
        if (fingerprint(items.subspan(lo, hi - lo)) == range.fingerprint) {
          out.skip(range.upper);
        } else {
          open = out.mismatch(lo, hi, range.upper);
        }
        break;
      case Mode::IdList:
        if (role == Role::Responder) {
          open = out.idList(lo, hi, range.upper);
          break;
        }
        {
          std::unordered_set<Id, IdHash> theirs(range.ids.begin(), range.ids.end());
          for (size_t i = lo; i < hi; ++i)
            if (theirs.erase(items[i].id) == 0) have->push_back(items[i].id);
          for (const Id& id : range.ids)
            if (theirs.contains(id)) need->push_back(id);
        }
        out.skip(range.upper);
        break;
    }
    if (!open) break;
    lo = hi;
  }
  return Answer{out.finish(), out.wroteAnything()};
}

}  // namespace

Item itemOf(const Event& event) {
  Item item;
  item.timestamp = static_cast<uint64_t>(event.created_at);
  util::hexDecodePrefix(event.id, item.id.data(), item.id.size());
  return item;
}

void sortItems(std::vector<Item>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

std::string initiate(std::span<const Item> items, size_t frameLimit) {
  // As if answering a mismatch over everything.
  const Range everything{infinityBound(), Mode::Fingerprint, {}, {}};
  Writer out(items, std::span<const Range>(&everything, 1), frameLimit);
  out.mismatch(0, items.size(), infinityBound());
  return out.finish();
}

Result<std::string> respond(std::span<const Item> items, std::string_view message,
                            size_t frameLimit) {
  if (!message.empty() && static_cast<uint8_t>(message.front()) != kProtocolVersion)
    return std::string(1, static_cast<char>(kProtocolVersion));
  Result<Answer> out = step(items, message, frameLimit, Role::Responder, nullptr, nullptr);
  if (!out.ok()) return out.status();
  return std::move(out->message);
}

Result<std::optional<std::string>> reconcile(std::span<const Item> items,
                                             std::string_view message, size_t frameLimit,
                                             std::vector<Id>& have, std::vector<Id>& need) {
  Result<Answer> out = step(items, message, frameLimit, Role::Initiator, &have, &need);
  if (!out.ok()) return out.status();
  if (!out->wroteAnything) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out->message));
}

}  // namespace tiervale::nostr::negentropy
