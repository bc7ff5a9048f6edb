// One token bucket per key (a client's address), made on first use. Keys whose bucket has
// refilled are forgotten when room is needed, so memory stays bounded however many keys
// appear; past room, the keys used longest ago are dropped, which can only make a
// dropped key's next take succeed.
//
// Thread-safety: every operation may be called from any number of threads.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/token_bucket.h"

namespace tiervale::util {

class KeyedRateLimiter {
 public:
  using Clock = TokenBucket::Clock;

  // ratePerSecond and burst as for TokenBucket (a rate of 0: every take succeeds); room:
  // the most keys held (at least 1).
  KeyedRateLimiter(double ratePerSecond, double burst, size_t room);

  // Spends one of key's tokens; false when key must wait.
  bool take(std::string_view key, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    TokenBucket bucket;
    Clock::time_point lastUse;
  };
  void makeRoom(Clock::time_point now);  // under mu_

  const double rate_;
  const double burst_;
  const size_t room_;
  const Clock::duration refill_;  // how long an empty bucket takes to fill
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tiervale::util
