#include "relay/websocket/live_delivery.h"

namespace tiervale::relay {

void LiveDelivery::written(Clock::time_point at) {
  const Clock::rep t = at.time_since_epoch().count();
  Clock::rep seen = first_.load(std::memory_order_relaxed);
  while (t < seen && !first_.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
  }
  seen = last_.load(std::memory_order_relaxed);
  while (t > seen && !last_.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
  }
}

LiveDelivery::~LiveDelivery() {
  // The last reference goes on a thread that synchronised with every written() through
  // the reference count's release.
  const Clock::rep first = first_.load(std::memory_order_relaxed);
  const Clock::rep last = last_.load(std::memory_order_relaxed);
  if (first > last) return;  // no copy was written
  auto seconds = [&](Clock::rep t) {
    return std::chrono::duration<double>(Clock::time_point(Clock::duration(t)) - committed_).count();
  };
  toFirst_.Observe(seconds(first));
  toLast_.Observe(seconds(last));
}

}  // namespace tiervale::relay
