#include "relay/websocket/completion_queue.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace tiervale::relay {

void CompletionQueue::post(std::function<void()> fn) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(fn));
    if (tasks_ * kPerTask < waiting_.size()) {
      tasks_++;
      start = true;
    }
  }
  if (start) pool_.postUrgent([this] { drain(); });
}

void CompletionQueue::drain() {
  std::vector<std::function<void()>> mine;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        tasks_--;
        return;
      }
      size_t n = std::min(waiting_.size(), kPerTask);
      mine.assign(std::make_move_iterator(waiting_.begin()),
                  std::make_move_iterator(waiting_.begin() + static_cast<std::ptrdiff_t>(n)));
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (auto& fn : mine) fn();
    mine.clear();
  }
}

}  // namespace tiervale::relay
