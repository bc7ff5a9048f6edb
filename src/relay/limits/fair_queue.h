// The worker pool's order of work: turns by client address, publishing outcomes first.
//
// Every task is posted with the address it works for. Each address has its own queue,
// and the addresses with work take turns, one task each, so whatever one address sends
// (a flood of REQs, reconciliations or bad signatures over a hundred connections) a
// client on another address waits for at most one task per busy address before its own
// runs. Urgent tasks (the store's completions: broadcast and OK) go before every address.
// The pool runs one task per post, so nothing waits on a task that is not its turn.
//
// Thread-safety: post from any thread. The pool must run every posted task before the
// queue is destroyed.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tiervale::relay {

class FairQueue {
 public:
  explicit FairQueue(boost::asio::thread_pool& pool) : pool_(pool) {}
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Runs fn on the pool in address's turn, after the tasks posted before it for the same
  // address.
  void post(const std::string& address, std::function<void()> fn);
  // Runs fn on the pool before any address's task that has not started.
  void postUrgent(std::function<void()> fn);

 private:
  void runOne();

  boost::asio::thread_pool& pool_;
  std::mutex mu_;
  std::deque<std::function<void()>> urgent_;                              // guarded by mu_
  using Queues = std::unordered_map<std::string, std::deque<std::function<void()>>>;
  Queues queues_;  // guarded by mu_
  Queues::node_type spare_;  // guarded by mu_: an emptied queue, kept for the next address
  std::deque<std::string> turns_;  // guarded by mu_: the addresses with work, next first
};

}  // namespace tiervale::relay
