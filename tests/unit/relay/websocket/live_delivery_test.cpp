// The times a live event's copies were written, observed once the last copy is done:
// the earliest and the latest write counted from the commit, whatever the order and the
// threads of the writes; nothing for a broadcast none of whose copies was written.
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <memory>
#include <thread>
#include <vector>

#include "relay/websocket/live_delivery.h"

namespace tiervale::relay {
namespace {

using Clock = LiveDelivery::Clock;
using std::chrono::milliseconds;

struct Histograms {
  prometheus::Registry registry;
  prometheus::Histogram& first = prometheus::BuildHistogram().Name("first").Register(registry).Add(
      {}, prometheus::Histogram::BucketBoundaries{0.001, 1});
  prometheus::Histogram& last = prometheus::BuildHistogram().Name("last").Register(registry).Add(
      {}, prometheus::Histogram::BucketBoundaries{0.001, 1});
};

TEST(LiveDelivery, ObservesTheEarliestAndLatestWriteFromManyThreads) {
  Histograms h;
  const Clock::time_point committed = Clock::now();
  auto live = std::make_shared<LiveDelivery>(committed, h.first, h.last);
  {
    // Copies written out of order on several threads, each holding its copy's reference.
    std::vector<std::jthread> writers;
    for (int ms : {7, 3, 12, 5, 9, 4})
      writers.emplace_back([copy = live, at = committed + milliseconds(ms)] { copy->written(at); });
  }
  EXPECT_EQ(h.first.Collect().histogram.sample_count, 0u) << "observed before the last copy is done";
  live.reset();
  auto first = h.first.Collect().histogram;
  auto last = h.last.Collect().histogram;
  EXPECT_EQ(first.sample_count, 1u);
  EXPECT_EQ(last.sample_count, 1u);
  EXPECT_NEAR(first.sample_sum, 0.003, 1e-9);
  EXPECT_NEAR(last.sample_sum, 0.012, 1e-9);
}

TEST(LiveDelivery, NothingObservedWithoutAWrite) {
  Histograms h;
  { LiveDelivery unwritten(Clock::now(), h.first, h.last); }
  EXPECT_EQ(h.first.Collect().histogram.sample_count, 0u);
  EXPECT_EQ(h.last.Collect().histogram.sample_count, 0u);
}

}  // namespace
}  // namespace tiervale::relay
