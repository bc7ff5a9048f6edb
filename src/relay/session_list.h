// The open sessions of a server (HTTP connections and WebSocket connections), so that
// stopping can reach each of them.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tiervale::relay {

class Stoppable {
 public:
  virtual ~Stoppable() = default;
  // Begins an orderly end of the session; must not block; may be called more than once.
  virtual void stop() = 0;
};

class SessionList {
 public:
  uint64_t add(std::weak_ptr<Stoppable> session);
  void remove(uint64_t id);
  void stopAll();

 private:
  std::mutex mu_;
  uint64_t nextId_ = 1;                                             // guarded by mu_
  std::unordered_map<uint64_t, std::weak_ptr<Stoppable>> sessions_;  // guarded by mu_
};

}  // namespace tiervale::relay
