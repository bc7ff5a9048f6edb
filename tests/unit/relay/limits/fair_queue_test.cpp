// The order in which a busy pool takes work: urgent first, then one task per address in
// turn, each address's tasks in the order posted.
#include "relay/limits/fair_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <string>

namespace tiervale::relay {
namespace {

// One worker, the order tasks ran in, and a task that holds the worker until released.
struct OneWorker {
  boost::asio::thread_pool pool{1};
  std::mutex mu;
  std::string order;
  std::promise<void> release;

  std::function<void()> note(std::string what) {
    return [this, what] {
      std::lock_guard lock(mu);
      order += what + " ";
    };
  }
  // Posts the holding task under address and waits until it runs.
  void hold(FairQueue& tasks, const std::string& address) {
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    tasks.post(address, [&started, released] {
      started.set_value();
      released.wait();
    });
    started.get_future().wait();
  }
  // Lets the held worker go and waits for every task.
  void finish() {
    release.set_value();
    pool.join();
  }
};

TEST(FairQueue, AddressesTakeTurnsAfterTheUrgent) {
  OneWorker w;
  FairQueue tasks(w.pool);
  w.hold(tasks, "flood");
  for (int i = 1; i <= 4; i++) tasks.post("flood", w.note("f" + std::to_string(i)));
  tasks.post("member", w.note("m1"));
  tasks.post("member", w.note("m2"));
  tasks.postUrgent(w.note("ok"));
  w.finish();
  EXPECT_EQ(w.order, "ok f1 m1 f2 m2 f3 f4 ");
}

// A queue that empties is kept and handed to the next address that comes: each address
// still gets only its own tasks, in order, and its turn.
TEST(FairQueue, QueuesThatEmptyAndComeBackKeepTheirOwnTasks) {
  OneWorker w;
  FairQueue tasks(w.pool);
  std::promise<void> firstDone;
  tasks.post("a", [&] {
    w.note("a1")();
    firstDone.set_value();
  });
  firstDone.get_future().wait();
  w.hold(tasks, "hold");
  tasks.post("b", w.note("b1"));
  tasks.post("a", w.note("a2"));
  tasks.post("c", w.note("c1"));
  tasks.post("b", w.note("b2"));
  tasks.post("a", w.note("a3"));
  w.finish();
  EXPECT_EQ(w.order, "a1 b1 a2 c1 b2 a3 ");
}

}  // namespace
}  // namespace tiervale::relay
