#include "relay/limits/connection_limits.h"

#include <utility>

#include "relay/limits/address_key.h"

namespace tiervale::relay {

ConnectionLimits::ConnectionLimits(size_t perAddress, size_t total)
    : perAddress_(perAddress), total_(total) {}

ConnectionLimits::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), address_(std::move(other.address_)) {}

ConnectionLimits::Lease& ConnectionLimits::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    address_ = std::move(other.address_);
  }
  return *this;
}

ConnectionLimits::Lease::~Lease() { release(); }

void ConnectionLimits::Lease::release() {
  // Clearing owner_ first makes a second release do nothing.
  if (owner_) std::exchange(owner_, nullptr)->release(address_);
}

bool ConnectionLimits::countOne() {
  size_t n = count_.load(std::memory_order_relaxed);
  do {
    if (total_ != 0 && n >= total_) return false;
  } while (!count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

ConnectionLimits::Lease ConnectionLimits::open(std::string_view client, Refusal& why) {
  why = Refusal::None;
  std::string address;
  if (perAddress_ == 0 || client.empty()) {
    // Only the total: no lock, no key.
    if (!countOne()) {
      why = Refusal::TooManyInAll;
      return {};
    }
  } else {
    address = addressKey(client);
    std::lock_guard lock(mu_);
    auto it = byAddress_.find(address);
    if (it != byAddress_.end() && it->second >= perAddress_) {
      // Past both bounds it is told of the total: the server is full for everyone.
      const bool full = total_ != 0 && count_.load(std::memory_order_relaxed) >= total_;
      why = full ? Refusal::TooManyInAll : Refusal::TooManyFromAddress;
      return {};
    }
    if (!countOne()) {
      why = Refusal::TooManyInAll;
      return {};
    }
    if (it == byAddress_.end()) it = byAddress_.emplace(address, 0).first;
    it->second++;
  }
  Lease lease;
  lease.owner_ = this;
  lease.address_ = std::move(address);
  return lease;
}

bool ConnectionLimits::move(Lease& lease, std::string_view client) {
  if (perAddress_ == 0) return true;  // nothing is kept per address
  std::string address = client.empty() ? std::string() : addressKey(client);
  if (!lease || lease.address_ == address) return true;
  std::lock_guard lock(mu_);
  if (!address.empty()) {
    size_t& n = byAddress_[address];
    if (n >= perAddress_) return false;
    n++;
  }
  if (!lease.address_.empty()) {
    auto it = byAddress_.find(lease.address_);
    if (--it->second == 0) byAddress_.erase(it);
  }
  lease.address_ = std::move(address);
  return true;
}

size_t ConnectionLimits::open() const { return count_.load(std::memory_order_relaxed); }

void ConnectionLimits::release(const std::string& address) {
  count_.fetch_sub(1, std::memory_order_relaxed);
  if (address.empty()) return;
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(address);
  if (--it->second == 0) byAddress_.erase(it);
}

}  // namespace tiervale::relay
