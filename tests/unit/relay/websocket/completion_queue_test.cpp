// Completions posted from many threads at once, while earlier ones are being run.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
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

}  // namespace
}  // namespace tiervale::relay
