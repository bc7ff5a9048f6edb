/*
 * Draws on two token buckets, one for events and one for requests; takes and charges share one
 * mutex.
 */
#include "relay/limits/connection_rates.h"

namespace tiervale::relay {

ConnectionRates::ConnectionRates(const RateLimits& limits)
    : events_(limits.eventsPerSecond, limits.eventBurst, util::TokenBucket::Clock::now()),
      reqs_(limits.reqsPerSecond, limits.reqBurst, util::TokenBucket::Clock::now()) {}

bool ConnectionRates::takeEvent() {
  std::lock_guard lock(mu_);
  // Reading the clock under the lock hands the bucket its times in the order they were read.
  return events_.take(util::TokenBucket::Clock::now());
}

bool ConnectionRates::takeReq() {
  std::lock_guard lock(mu_);
  return reqs_.take(util::TokenBucket::Clock::now());
}

void ConnectionRates::chargeReqs(double tokens) {
  std::lock_guard lock(mu_);
  reqs_.charge(tokens, util::TokenBucket::Clock::now());
}

}  // namespace tiervale::relay
