/*
 * Keeps weak references to sessions by id, so being listed does not keep a session alive.
 */
#include "relay/session_list.h"

#include <vector>

namespace tiervale::relay {

uint64_t SessionList::add(std::weak_ptr<Stoppable> session) {
  std::lock_guard lock(mu_);
  uint64_t id = nextId_++;
  sessions_.emplace(id, std::move(session));
  return id;
}

void SessionList::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

void SessionList::stopAll() {
  std::vector<std::shared_ptr<Stoppable>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, weak] : sessions_)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  // Called without the lock, so a stop() that leads to remove() cannot deadlock on mu_.
  for (auto& s : live) s->stop();
}

}  // namespace tiervale::relay
