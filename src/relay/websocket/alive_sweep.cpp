#include "relay/websocket/alive_sweep.h"

namespace tiervale::relay {

AliveSweep::AliveSweep(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

void AliveSweep::start() { arm(); }

void AliveSweep::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

void AliveSweep::add(const std::shared_ptr<Swept>& owner) {
  std::lock_guard lock(mu_);
  owner->slot_ = entries_.size();
  entries_.push_back({owner.get(), owner});
}

void AliveSweep::remove(Swept* owner) {
  std::lock_guard lock(mu_);
  const size_t slot = owner->slot_;
  if (slot >= entries_.size() || entries_[slot].owner != owner) return;  // never added
  entries_[slot] = std::move(entries_.back());
  entries_[slot].owner->slot_ = slot;
  entries_.pop_back();
  if (entries_.empty()) std::vector<Entry>().swap(entries_);
}

void AliveSweep::arm() {
  timer_.expires_after(kStep);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) sweep();
  });
}

void AliveSweep::sweep() {
  const Swept::Clock::rep now = Swept::Clock::now().time_since_epoch().count();
  std::vector<std::shared_ptr<Swept>> due;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    for (const Entry& e : entries_) {
      if (e.owner->due_.load(std::memory_order_relaxed) > now) continue;
      e.owner->due_.store(std::numeric_limits<Swept::Clock::rep>::max(), std::memory_order_relaxed);
      // Gone already when its destructor waits for the lock.
      if (auto owner = e.weak.lock()) due.push_back(std::move(owner));
    }
  }
  for (const auto& owner : due) owner->sweptDue();
  arm();
}

}  // namespace tiervale::relay
