#include "relay/limits/connection_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tiervale::relay {
namespace {

using Refusal = ConnectionLimits::Refusal;

TEST(ConnectionLimits, EachBoundRefusesWithItsReasonAndFreesWithTheLease) {
  struct Case {
    const char* name;
    size_t perAddress, total;
    const char* fill;  // the address of the connections opened first
    size_t filled;
    const char* next;  // the address of the one refused
    Refusal want;
  };
  const Case cases[] = {
      {"total", 0, 3, "10.0.0.1", 3, "10.0.0.2", Refusal::TooManyInAll},
      {"total, client not known yet", 0, 2, "", 2, "", Refusal::TooManyInAll},
      {"per address", 2, 0, "10.0.0.1", 2, "10.0.0.1", Refusal::TooManyFromAddress},
      {"both met: the total is named", 2, 2, "10.0.0.1", 2, "10.0.0.1", Refusal::TooManyInAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionLimits limits(c.perAddress, c.total);
    Refusal why;
    std::vector<ConnectionLimits::Lease> held;
    for (size_t i = 0; i < c.filled; ++i) {
      held.push_back(limits.open(c.fill, why));
      ASSERT_TRUE(held.back());
      EXPECT_EQ(why, Refusal::None);
    }
    EXPECT_FALSE(limits.open(c.next, why));
    EXPECT_EQ(why, c.want);
    EXPECT_EQ(limits.open(), c.filled) << "a refusal counts nothing";
    held.pop_back();
    EXPECT_TRUE(limits.open(c.next, why)) << "a lease given back makes room";
    held.clear();
    EXPECT_EQ(limits.open(), 0u);
  }
}

TEST(ConnectionLimits, WithoutABoundPerAddressOneAddressMayHoldAnyNumberAndMoveFreely) {
  ConnectionLimits limits(0, 0);
  Refusal why;
  std::vector<ConnectionLimits::Lease> held;
  for (int i = 0; i < 1000; ++i) held.push_back(limits.open("127.0.0.1", why));
  EXPECT_EQ(limits.open(), 1000u);
  EXPECT_TRUE(limits.move(held.front(), "10.0.0.9"));
  held.clear();
  EXPECT_EQ(limits.open(), 0u);
}

// Opens from many threads at once never admit more than the total, and every lease given
// back is counted off.
TEST(ConnectionLimits, ConcurrentOpensKeepTheTotal) {
  for (size_t perAddress : {size_t{0}, size_t{1000}}) {
    SCOPED_TRACE(perAddress);
    ConnectionLimits limits(perAddress, 64);
    std::atomic<size_t> admitted{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        Refusal why;
        const std::string address = "10.0.0." + std::to_string(t % 2);
        for (int i = 0; i < 2000; ++i) {
          std::vector<ConnectionLimits::Lease> held;
          for (int k = 0; k < 12; ++k) {
            auto lease = limits.open(address, why);
            if (!lease) continue;
            size_t now = admitted.fetch_add(1) + 1;
            for (size_t m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            held.push_back(std::move(lease));
          }
          // Counted off before they are given back (and on only once admitted), so that
          // the count is never above what the limits hold.
          admitted.fetch_sub(held.size());
          held.clear();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), 64u);
    EXPECT_EQ(limits.open(), 0u);
  }
}

}  // namespace
}  // namespace tiervale::relay
