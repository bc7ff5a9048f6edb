#include "relay/limits/fair_queue.h"

#include <boost/asio/post.hpp>

namespace tiervale::relay {

void FairQueue::post(const std::string& address, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    auto it = queues_.find(address);
    if (it == queues_.end()) {
      // An address's queue comes and goes with every burst of its work: the last one
      // emptied is kept, its deque's block with it, so this allocates nothing.
      if (spare_.empty()) {
        it = queues_.try_emplace(address).first;
      } else {
        spare_.key() = address;
        it = queues_.insert(std::move(spare_)).position;
      }
      turns_.push_back(address);
    }
    it->second.push_back(std::move(fn));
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
      if (!it->second.empty()) turns_.push_back(std::move(address));
      else if (spare_.empty()) spare_ = queues_.extract(it);
      else queues_.erase(it);
    }
  }
  fn();
}

}  // namespace tiervale::relay
