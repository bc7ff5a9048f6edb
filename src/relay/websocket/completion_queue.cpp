/*
 * Moves posted functions through waiting_ to pool tasks in groups. Each task counted in free_ will
 * still look at waiting_, so post() starts another only when that count is zero.
 */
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
    if (needTask()) {
      free_++;
      start = true;
    }
  }
  if (start) startTask();
}

void CompletionQueue::startTask() {
  pool_.postUrgent([this] { drain(); });
}

void CompletionQueue::drain() {
  std::vector<std::function<void()>> mine;
  for (;;) {
    bool another = false;
    {
      std::lock_guard lock(mu_);
      free_--;
      if (waiting_.empty()) return;
      size_t n = std::min(waiting_.size(), kPerTask);
      mine.assign(std::make_move_iterator(waiting_.begin()),
                  std::make_move_iterator(waiting_.begin() + static_cast<std::ptrdiff_t>(n)));
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
      // The rest would wait for this group to end: hand it to another worker now.
      if (needTask()) {
        // With 100 waiting, this task takes 64; it no longer counts as free, so the other 36 need
        // a new one.
        free_++;
        another = true;
      }
    }
    if (another) startTask();
    for (auto& fn : mine) fn();
    mine.clear();
    std::lock_guard lock(mu_);
    // Counted before the next look at waiting_, so a post() in between can rely on this task.
    free_++;
  }
}

}  // namespace tiervale::relay
