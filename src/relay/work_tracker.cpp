/*
 * Counts live tokens under one mutex; the last release wakes the waiters.
 */
#include "relay/work_tracker.h"

namespace tiervale::relay {

WorkTracker::Token WorkTracker::acquire() {
  {
    std::lock_guard lock(mu_);
    ++count_;
  }
  // The deleter runs even for a null pointer, so the tracker must outlive its tokens.
  return Token(nullptr, [this](void*) { release(); });
}

void WorkTracker::release() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) idle_.notify_all();
}

void WorkTracker::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return count_ == 0; });
}

}  // namespace tiervale::relay
