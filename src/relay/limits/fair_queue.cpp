/*
 * Orders tasks by urgency, then by address in rotation; each post queues one task and one runner,
 * and the runner picks its task only when it starts. With a1, a2 and b1 queued, the order is a1,
 * b1, a2.
 */
#include "relay/limits/fair_queue.h"

#include <boost/asio/post.hpp>

namespace tiervale::relay {

void FairQueue::post(const std::string& address, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    auto& queue = queues_[address];
    // Only an empty queue adds its address, so turns_ holds each address once.
    if (queue.empty()) turns_.push_back(address);
    queue.push_back(std::move(fn));
  }
  boost::asio::post(pool_, [this] { runOne(); });
}

void FairQueue::postUrgent(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    urgent_.push_back(std::move(fn));
  }
  boost::asio::post(pool_, [this] { runOne(); });
}

void FairQueue::runOne() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (!urgent_.empty()) {
      fn = std::move(urgent_.front());
      urgent_.pop_front();
    } else {
      // One runner was posted per task, so some address has work.
      std::string address = std::move(turns_.front());
      turns_.pop_front();
      auto it = queues_.find(address);
      fn = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) queues_.erase(it);
      else turns_.push_back(std::move(address));
    }
  }
  // Run unlocked, so a task may post again.
  fn();
}

}  // namespace tiervale::relay
