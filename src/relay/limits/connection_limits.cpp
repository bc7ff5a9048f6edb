/*
 * Counts connections in all and by address key, handing out a Lease whose destruction takes the
 * count back. open adds, move shifts a lease between keys with the total unchanged, and release
 * subtracts, all under one mutex. A lease keeps a bare pointer to its owner, so the
 * ConnectionLimits must outlive it.
 */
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

ConnectionLimits::Lease ConnectionLimits::open(std::string_view client, Refusal& why) {
  std::string address = client.empty() ? std::string() : addressKey(client);
  std::lock_guard lock(mu_);
  why = Refusal::None;
  if (total_ != 0 && count_ >= total_) {
    why = Refusal::TooManyInAll;
    return {};
  }
  if (!address.empty()) {
    // A refusal leaves no empty entry behind: n reaches a non-zero bound only if the key was
    // already counted.
    size_t& n = byAddress_[address];
    if (perAddress_ != 0 && n >= perAddress_) {
      why = Refusal::TooManyFromAddress;
      return {};
    }
    n++;
  }
  count_++;
  Lease lease;
  lease.owner_ = this;
  lease.address_ = std::move(address);
  return lease;
}

bool ConnectionLimits::move(Lease& lease, std::string_view client) {
  std::string address = client.empty() ? std::string() : addressKey(client);
  // The same key must return here, or a client at its bound would be refused room it already
  // holds.
  if (!lease || lease.address_ == address) return true;
  std::lock_guard lock(mu_);
  if (!address.empty()) {
    size_t& n = byAddress_[address];
    if (perAddress_ != 0 && n >= perAddress_) return false;
    n++;
  }
  // The old key is given up only after the new one had room, so a refusal changes nothing.
  if (!lease.address_.empty()) {
    auto it = byAddress_.find(lease.address_);
    if (--it->second == 0) byAddress_.erase(it);
  }
  lease.address_ = std::move(address);
  return true;
}

size_t ConnectionLimits::open() const {
  std::lock_guard lock(mu_);
  return count_;
}

void ConnectionLimits::release(const std::string& address) {
  std::lock_guard lock(mu_);
  count_--;
  if (address.empty()) return;
  auto it = byAddress_.find(address);
  if (--it->second == 0) byAddress_.erase(it);
}

}  // namespace tiervale::relay
