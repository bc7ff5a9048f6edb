#include "relay/work_tracker.h"

namespace tiervale::relay {

WorkTracker::Token WorkTracker::acquire() {
  add();
  return Token(nullptr, [this](void*) { release(); });
}

WorkTracker::Hold::Hold(WorkTracker& tracker) : tracker_(tracker) { tracker_.add(); }

WorkTracker::Hold::~Hold() { tracker_.release(); }

void WorkTracker::add() {
  std::lock_guard lock(mu_);
  ++count_;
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
