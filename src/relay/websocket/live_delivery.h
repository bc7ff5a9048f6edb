// The copies of one live event on their way to its subscribers. Each copy carries a
// reference to it through its connection's queue; the write that hands a copy to the
// socket tells it the time. Once the last copy is written or dropped (the last reference
// gone), it observes the time from the store's report that the event was committed to
// the first copy's write and to the last one's, so that an operator sees whether live
// delivery waits before the broadcast (first) or spreads out over the subscribers (last).
// Nothing is observed when no copy was written.
//
// Thread-safety: written() from any thread, concurrently.
#pragma once

#include <prometheus/histogram.h>

#include <atomic>
#include <chrono>

namespace tiervale::relay {

class LiveDelivery {
 public:
  using Clock = std::chrono::steady_clock;

  LiveDelivery(Clock::time_point committed, prometheus::Histogram& toFirst, prometheus::Histogram& toLast)
      : committed_(committed), toFirst_(toFirst), toLast_(toLast) {}
  LiveDelivery(const LiveDelivery&) = delete;
  LiveDelivery& operator=(const LiveDelivery&) = delete;
  ~LiveDelivery();

  // A copy went to the socket at `at`.
  void written(Clock::time_point at);

 private:
  const Clock::time_point committed_;
  prometheus::Histogram& toFirst_;
  prometheus::Histogram& toLast_;
  std::atomic<Clock::rep> first_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<Clock::rep> last_{Clock::time_point::min().time_since_epoch().count()};
};

}  // namespace tiervale::relay
