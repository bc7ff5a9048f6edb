/*
 * The balance is brought up to date lazily: take, charge and untilNext each refill for the time
 * since last_ before they use it.
 */
#include "util/token_bucket.h"

#include <algorithm>

namespace tiervale::util {

TokenBucket::TokenBucket(double ratePerSecond, double burst, Clock::time_point now)
    : rate_(ratePerSecond), burst_(std::max(burst, 1.0)), tokens_(burst_), last_(now) {}

void TokenBucket::refill(Clock::time_point now) {
  // An earlier time adds nothing and does not move last_ back, so no interval is credited twice.
  if (now <= last_) return;
  std::chrono::duration<double> elapsed = now - last_;
  tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
  last_ = now;
}

bool TokenBucket::take(Clock::time_point now) {
  if (rate_ <= 0) return true;
  refill(now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void TokenBucket::charge(double n, Clock::time_point now) {
  if (rate_ <= 0) return;
  refill(now);
  tokens_ = std::max(tokens_ - n, -burst_);
}

TokenBucket::Clock::duration TokenBucket::untilNext(Clock::time_point now) {
  if (rate_ <= 0) return Clock::duration::zero();
  refill(now);
  if (tokens_ >= 1) return Clock::duration::zero();
  // With tokens_ at -1 and rate_ at 4 the wait is 2 / 4 = 0.5 s, rounded up to a whole clock tick.
  std::chrono::duration<double> wait((1 - tokens_) / rate_);
  return std::chrono::ceil<Clock::duration>(wait);
}

}  // namespace tiervale::util
