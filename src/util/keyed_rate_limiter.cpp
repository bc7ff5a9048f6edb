/*
 * Keeps a token bucket per key in a map under one mutex, and makes space only when a new key meets
 * a full map. Evicting a key loses nothing but its spent tokens, as it starts again with a new
 * bucket.
 */
#include "util/keyed_rate_limiter.h"

#include <algorithm>
#include <vector>

namespace tiervale::util {

// With rate 2 and burst 10 the refill time is 5 seconds; it is rounded up so that no bucket counts
// as full too early.
KeyedRateLimiter::KeyedRateLimiter(double ratePerSecond, double burst, size_t room)
    : rate_(ratePerSecond),
      burst_(std::max(burst, 1.0)),
      room_(std::max<size_t>(room, 1)),
      refill_(ratePerSecond > 0 ? std::chrono::ceil<Clock::duration>(
                                      std::chrono::duration<double>(burst_ / ratePerSecond))
                                : Clock::duration::zero()) {}

bool KeyedRateLimiter::take(std::string_view key, Clock::time_point now) {
  if (rate_ <= 0) return true;
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) {
    if (entries_.size() >= room_) makeRoom(now);
    it = entries_.emplace(std::string(key), Entry{TokenBucket(rate_, burst_, now), now}).first;
  }
  // Refused takes count as use too, so a key that keeps asking does not look idle to makeRoom.
  it->second.lastUse = now;
  return it->second.bucket.take(now);
}

void KeyedRateLimiter::makeRoom(Clock::time_point now) {
  // A bucket unused for its refill time is full again: forgetting it changes nothing.
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.lastUse >= refill_; });
  if (entries_.size() < room_) return;
  // Still full: drop the older half by last use.
  std::vector<Clock::time_point> uses;
  uses.reserve(entries_.size());
  for (const auto& e : entries_) uses.push_back(e.second.lastUse);
  auto middle = uses.begin() + uses.size() / 2;
  std::nth_element(uses.begin(), middle, uses.end());
  // For last uses 1, 2, 3, 4 the cut is 3 and three entries go. Since the cut is an entry's own
  // time, at least one is dropped even when room is 1; equal times go together.
  const Clock::time_point cut = *middle;
  std::erase_if(entries_, [&](const auto& e) { return e.second.lastUse <= cut; });
}

}  // namespace tiervale::util
