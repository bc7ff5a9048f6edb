// How fast one WebSocket connection may send EVENTs and REQs: a token bucket each, so a
// client's start-up burst passes and a steady flood does not.
//
// Thread-safety: the messages of one connection are handled on several workers at once;
// every operation may be called from any of them.
#pragma once

#include <mutex>

#include "util/token_bucket.h"

namespace tiervale::relay {

// Per second and burst for each; a rate of 0 turns that bound off.
struct RateLimits {
  double eventsPerSecond = 0;
  double eventBurst = 0;
  double reqsPerSecond = 0;
  double reqBurst = 0;
};

// The refusals, with NIP-01's machine-readable prefix.
inline constexpr const char* kEventRateRefusal = "rate-limited: too many events, slow down";
inline constexpr const char* kReqRateRefusal = "rate-limited: too many REQs, slow down";

class ConnectionRates {
 public:
  explicit ConnectionRates(const RateLimits& limits);

  bool takeEvent();
  bool takeReq();
  // A reconciliation's weight beyond its NEG-OPEN's token, once its set is read.
  void chargeReqs(double tokens);

 private:
  std::mutex mu_;  // guards both buckets
  util::TokenBucket events_;
  util::TokenBucket reqs_;
};

}  // namespace tiervale::relay
