#include "nostr/negentropy.h"

#include <algorithm>
#include <unordered_set>

#include "util/hex.h"

namespace tiervale::nostr::negentropy {
namespace {

using util::Result;
using util::Status;

// Room kept free under the frame limit for what closing a message may add: a pending
// Skip (bound up to 44 bytes, mode) and the final Fingerprint to infinity (19 bytes).
constexpr size_t kCloseReserve = 64;
// The most an IdList range's header takes: bound, mode, count.
constexpr size_t kIdListHeader = 44 + 1 + 10;

// Builds one outgoing message within the frame limit. Skips are held back so that
// neighbouring ones merge and a trailing one is left out.
class Writer {
 public:
  Writer(std::span<const Item> items, size_t frameLimit) : items_(items), limit_(frameLimit) {}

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
    closeWith(lo);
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
    size_t used = enc_.size() + kCloseReserve + kIdListHeader;
    size_t room = limit_ > used ? (limit_ - used) / sizeof(Id) : 0;
    if (room == 0) {
      enc_.rewind(mark);
      pendingSkip_ = pending;
      closeWith(lo);
      return false;
    }
    enc_.addIdList(minimalBound(items_[lo + room - 1], items_[lo + room]), items_.subspan(lo, room));
    closeWith(lo + room);
    return false;
  }

  bool wroteAnything() const { return wroteAny_; }
  std::string finish() { return enc_.take(); }

 private:
  bool fits(size_t more) const { return limit_ == 0 || enc_.size() + more + kCloseReserve <= limit_; }
  bool wrote() {
    wroteAny_ = true;
    return true;
  }
  void flushSkip() {
    if (pendingSkip_) enc_.addSkip(*pendingSkip_);
    pendingSkip_.reset();
  }
  // Everything from items[lo] on, to infinity, as one fingerprint for a later round.
  void closeWith(size_t lo) {
    flushSkip();
    enc_.addFingerprint(infinityBound(), fingerprint(items_.subspan(lo)));
    wrote();
  }

  std::span<const Item> items_;
  const size_t limit_;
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

// One step of either side: every incoming range answered in order.
Result<Writer> step(std::span<const Item> items, std::string_view bytes, size_t frameLimit,
                    Role role, std::vector<Id>* have, std::vector<Id>* need) {
  Result<Message> message = decodeMessage(bytes);
  if (!message.ok()) return message.status();
  Writer out(items, frameLimit);
  size_t lo = 0;
  for (const Range& range : message->ranges) {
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
  return out;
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
  Writer out(items, frameLimit);
  out.mismatch(0, items.size(), infinityBound());
  return out.finish();
}

Result<std::string> respond(std::span<const Item> items, std::string_view message,
                            size_t frameLimit) {
  if (!message.empty() && static_cast<uint8_t>(message.front()) != kProtocolVersion)
    return std::string(1, static_cast<char>(kProtocolVersion));
  Result<Writer> out = step(items, message, frameLimit, Role::Responder, nullptr, nullptr);
  if (!out.ok()) return out.status();
  return out->finish();
}

Result<std::optional<std::string>> reconcile(std::span<const Item> items,
                                             std::string_view message, size_t frameLimit,
                                             std::vector<Id>& have, std::vector<Id>& need) {
  Result<Writer> out = step(items, message, frameLimit, Role::Initiator, &have, &need);
  if (!out.ok()) return out.status();
  if (!out->wroteAnything()) return std::optional<std::string>();
  return std::optional<std::string>(out->finish());
}

}  // namespace tiervale::nostr::negentropy
