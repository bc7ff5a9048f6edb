// A token bucket: tokens accrue at a fixed rate up to a burst, and each permitted action
// spends one. It starts full, so a burst is allowed at once and a steady pace after it.
//
// The caller passes the time, so the bucket needs no clock of its own and tests can move
// time freely. A rate of 0 means no bound: every take succeeds.
//
// Thread-safety: none; a bucket belongs to one owner (a connection, or a queue under its
// own lock).
#pragma once

#include <chrono>

namespace tiervale::util {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // ratePerSecond tokens a second, at most burst held (a burst below 1 counts as 1).
  TokenBucket(double ratePerSecond, double burst, Clock::time_point now);

  // Spends one token if one is there; false when the action must wait.
  bool take(Clock::time_point now);
  // Spends n more tokens for an action already permitted whose cost shows only later; the
  // bucket may go into debt, down to minus its burst, and later takes wait it out.
  void charge(double n, Clock::time_point now);
  // How long from now until take() can succeed (zero when it can now).
  Clock::duration untilNext(Clock::time_point now);

 private:
  void refill(Clock::time_point now);

  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace tiervale::util
