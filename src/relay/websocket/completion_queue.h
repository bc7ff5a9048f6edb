// Store completions handed to the worker pool in groups. A commit completes hundreds of
// writes at once on the store's thread; posting each to the pool would wake a worker per
// write. Here the store's thread only appends, and a pool task runs whatever has gathered,
// up to kPerTask at a time. A completion never waits behind a running one while a worker
// could take it: whenever completions wait and no task is free to take them (every task
// is running its group), another task is started. A completion may be long (a broadcast
// to thousands of subscribers), and completions that trickle in one per commit must run
// side by side, not one after another on one worker.
// Its tasks are the pool's urgent ones (relay/limits/fair_queue.h): a publisher's OK
// never waits behind reads.
//
// Thread-safety: post() from any thread. The pool must run every posted task before the
// queue is destroyed.
#pragma once

#include "relay/limits/fair_queue.h"
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tiervale::relay {

class CompletionQueue {
 public:
  CompletionQueue(FairQueue& pool) : pool_(pool) {}  // NOLINT: built in Hub's aggregate
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;

  // Runs fn on the pool, after the functions posted before it have been taken by a task.
  void post(std::function<void()> fn);

 private:
  static constexpr size_t kPerTask = 64;
  void drain();
  // Starts a task when functions wait and none is free to take them; holds mu_.
  bool needTask() const { return free_ == 0 && !waiting_.empty(); }
  void startTask();

  FairQueue& pool_;
  std::mutex mu_;
  std::deque<std::function<void()>> waiting_;  // guarded by mu_
  size_t free_ = 0;  // guarded by mu_: tasks posted or between groups, not running one
};

}  // namespace tiervale::relay
