// Completions posted from many threads at once, while earlier ones are being run; a long
// completion does not hold back the ones after it.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "relay/websocket/completion_queue.h"

namespace tiervale::relay {
namespace {

TEST(CompletionQueue, RunsEveryPostedFunctionOnce) {
  constexpr int kThreads = 8, kEach = 20000;
  boost::asio::thread_pool pool(4);
  std::vector<std::atomic<int>> runs(kThreads * kEach);
  {
    FairQueue tasks(pool);
    CompletionQueue queue(tasks);
    {
      std::vector<std::jthread> posters;
      for (int t = 0; t < kThreads; t++)
        posters.emplace_back([&, t] {
          for (int i = 0; i < kEach; i++) queue.post([&runs, n = t * kEach + i] { runs[n]++; });
        });
    }
    pool.join();  // every drain task has ended before the queue goes
  }
  for (size_t n = 0; n < runs.size(); n++) ASSERT_EQ(runs[n].load(), 1) << "function " << n;
}

// A broadcast to many subscribers is one long completion; the next event's, posted while
// it runs, must not wait for it while a worker is free.
TEST(CompletionQueue, LaterCompletionsRunBesideALongOne) {
  boost::asio::thread_pool pool(2);
  std::promise<void> secondRan;
  std::future<void> seen = secondRan.get_future();
  std::atomic<bool> sawSecond{false};
  std::promise<void> firstStarted;
  {
    FairQueue tasks(pool);
    CompletionQueue queue(tasks);
    queue.post([&] {
      firstStarted.set_value();
      sawSecond = seen.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    });
    firstStarted.get_future().wait();
    queue.post([&] { secondRan.set_value(); });
    pool.join();
  }
  EXPECT_TRUE(sawSecond);
}

}  // namespace
}  // namespace tiervale::relay
