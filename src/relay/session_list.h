// The open sessions of a server (HTTP connections and WebSocket connections), so that
// stopping can reach each of them.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tiervale::relay {

class Stoppable {
 public:
  virtual ~Stoppable() = default;
  // Begins an orderly end of the session; must not block; may be called more than once.
  virtual void stop() = 0;
};

class SessionList {
 public:
  // The id (never 0, which remove ignores) names the session's place until remove(id);
  // a freed place is used again.
  uint64_t add(std::weak_ptr<Stoppable> session);
  void remove(uint64_t id);
  void stopAll();

 private:
  std::mutex mu_;
  // Places in a vector rather than nodes of a map: an idle connection costs its place
  // alone, not an allocation of its own.
  std::vector<std::weak_ptr<Stoppable>> places_;  // guarded by mu_
  std::vector<uint32_t> free_;                    // guarded by mu_: empty places
};

}  // namespace tiervale::relay
