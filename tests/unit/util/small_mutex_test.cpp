#include "util/small_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace tiervale::util {
namespace {

// Threads that fight over the lock lose no increment of an unguarded counter, and one
// that waits for a held lock is woken by its unlock.
TEST(SmallMutex, ExcludesAndWakes) {
  SmallMutex mu;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; i++) {
        std::lock_guard lock(mu);
        counter++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 800000);

  mu.lock();
  EXPECT_FALSE(mu.try_lock());
  bool got = false;
  std::thread waiter([&] {
    std::lock_guard lock(mu);
    got = true;
  });
  mu.unlock();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace tiervale::util
