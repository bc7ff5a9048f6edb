// Store completions handed to the worker pool in groups. A commit completes hundreds of
// writes at once on the store's thread; posting each to the pool would wake a worker per
// write. Here the store's thread only appends, and a pool task runs whatever has gathered,
// up to kPerTask at a time, with another task started only when the backlog outgrows the
// running ones. Its tasks are the pool's urgent ones (relay/limits/fair_queue.h): a
// publisher's OK never waits behind reads.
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

  // Runs fn on the pool, after the functions posted before it have started.
  void post(std::function<void()> fn);

 private:
  static constexpr size_t kPerTask = 64;
  void drain();

  FairQueue& pool_;
  std::mutex mu_;
  std::deque<std::function<void()>> waiting_;  // guarded by mu_
  size_t tasks_ = 0;                           // guarded by mu_: drain tasks posted, not ended
};

}  // namespace tiervale::relay
