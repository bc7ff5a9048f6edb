#include "relay/websocket/alive_sweep.h"

namespace tiervale::relay {

AliveSweep::AliveSweep(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

void AliveSweep::start() { arm(); }

void AliveSweep::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

void AliveSweep::add(Swept& owner) {
  std::lock_guard lock(mu_);
  owner.slot_ = entries_.size();
  entries_.push_back(&owner);
}

void AliveSweep::remove(Swept* owner) {
  std::lock_guard lock(mu_);
  const size_t slot = owner->slot_;
  if (slot >= entries_.size() || entries_[slot] != owner) return;  // never added
  entries_[slot] = entries_.back();
  entries_[slot]->slot_ = slot;
  entries_.pop_back();
  if (entries_.empty()) std::vector<Swept*>().swap(entries_);
}

void AliveSweep::arm() {
  timer_.expires_after(kStep);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) sweep();
  });
}

void AliveSweep::sweep() {
  const Swept::Clock::rep now = Swept::Clock::now().time_since_epoch().count();
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    for (Swept* owner : entries_) {
      if (owner->due_.load(std::memory_order_relaxed) > now) continue;
      owner->due_.store(std::numeric_limits<Swept::Clock::rep>::max(), std::memory_order_relaxed);
      // Under the lock: an owner being destroyed waits in remove() until this returns.
      owner->sweptDue();
    }
  }
  arm();
}

}  // namespace tiervale::relay
