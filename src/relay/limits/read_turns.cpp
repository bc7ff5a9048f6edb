/*
 * Grants up to four read turns per address and queues callbacks for the rest in order.
 */
#include "relay/limits/read_turns.h"

namespace tiervale::relay {

bool ReadTurns::enter(const std::string& address, std::function<void()> later) {
  std::lock_guard lock(mu_);
  Address& a = addresses_[address];
  if (a.reading >= kReadersPerAddress) {
    a.waiting.push_back(std::move(later));
    return false;
  }
  a.reading++;
  return true;
}

void ReadTurns::leave(const std::string& address) {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    auto it = addresses_.find(address);
    if (it == addresses_.end()) return;
    Address& a = it->second;
    if (!a.waiting.empty()) {
      // reading stays as it is: the leaver's turn becomes the next one's.
      next = std::move(a.waiting.front());  // the turn passes straight on
      a.waiting.pop_front();
    } else if (--a.reading == 0) {
      addresses_.erase(it);
    }
  }
  // Called unlocked, since it may enter or leave, and mu_ is not recursive.
  if (next) next();
}

}  // namespace tiervale::relay
