// The order in which a busy pool takes work: urgent first, then one task per address in
// turn, each address's tasks in the order posted.
#include "relay/limits/fair_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <future>
#include <mutex>
#include <string>

namespace tiervale::relay {
namespace {

TEST(FairQueue, AddressesTakeTurnsAfterTheUrgent) {
  boost::asio::thread_pool pool(1);
  std::mutex mu;
  std::string order;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mu);
      order += what + " ";
    };
  };
  {
    FairQueue tasks(pool);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    tasks.post("flood", [&started, released] {  // holds the only worker
      started.set_value();
      released.wait();
    });
    started.get_future().wait();
    for (int i = 1; i <= 4; i++) tasks.post("flood", note("f" + std::to_string(i)));
    tasks.post("member", note("m1"));
    tasks.post("member", note("m2"));
    tasks.postUrgent(note("ok"));
    release.set_value();
    pool.join();
  }
  EXPECT_EQ(order, "ok f1 m1 f2 m2 f3 f4 ");
}

// A queue that empties is kept and handed to the next address that comes: each address
// still gets only its own tasks, in order, and its turn.
TEST(FairQueue, QueuesThatEmptyAndComeBackKeepTheirOwnTasks) {
  boost::asio::thread_pool pool(1);
  std::mutex mu;
  std::string order;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mu);
      order += what + " ";
    };
  };
  {
    FairQueue tasks(pool);
    std::promise<void> firstDone;
    tasks.post("a", [&] {
      note("a1")();
      firstDone.set_value();
    });
    firstDone.get_future().wait();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    tasks.post("hold", [&started, released] {
      started.set_value();
      released.wait();
    });
    started.get_future().wait();
    tasks.post("b", note("b1"));
    tasks.post("a", note("a2"));
    tasks.post("c", note("c1"));
    tasks.post("b", note("b2"));
    tasks.post("a", note("a3"));
    release.set_value();
    pool.join();
  }
  EXPECT_EQ(order, "a1 b1 a2 c1 b2 a3 ");
}

}  // namespace
}  // namespace tiervale::relay
