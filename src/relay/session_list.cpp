#include "relay/session_list.h"

namespace tiervale::relay {

uint64_t SessionList::add(std::weak_ptr<Stoppable> session) {
  std::lock_guard lock(mu_);
  if (free_.empty()) {
    places_.push_back(std::move(session));
    return places_.size();
  }
  const uint32_t place = free_.back();
  free_.pop_back();
  places_[place] = std::move(session);
  return uint64_t{place} + 1;
}

void SessionList::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  if (id == 0 || id > places_.size()) return;
  places_[id - 1].reset();
  free_.push_back(static_cast<uint32_t>(id - 1));
  if (free_.size() == places_.size()) {
    // Everything closed: give the places back rather than keep a peak's worth.
    std::vector<std::weak_ptr<Stoppable>>().swap(places_);
    std::vector<uint32_t>().swap(free_);
  }
}

void SessionList::stopAll() {
  std::vector<std::shared_ptr<Stoppable>> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& weak : places_)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->stop();
}

}  // namespace tiervale::relay
