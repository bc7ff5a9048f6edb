// The deadlines of every WebSocket connection (its next ping, its read deadline, the
// write in flight's deadline), watched by one timer instead of a timer each: an idle
// connection then holds no timer and no waiting operation. Every kStep the sweep looks at
// each connection's due time and tells those whose time has passed; a deadline is thus
// met up to kStep late.
//
// Thread-safety: add, remove and stop from any thread; the due times are atomics their
// owners set from their own threads. sweptDue runs on the sweep's thread, under the
// sweep's lock: an owner's destructor waits in remove() until it returns, so sweptDue
// must take any reference to its owner with weak_from_this, never shared_from_this.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace tiervale::relay {

class Swept {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Swept() = default;
  // The due time has passed; it was reset to never. Must not block: the owner posts its
  // own work and sets its next due time. May run while the owner's destructor waits.
  virtual void sweptDue() = 0;
  // When the owner wants sweptDue next.
  void setDue(Clock::time_point at) { due_.store(at.time_since_epoch().count(), std::memory_order_relaxed); }

 private:
  friend class AliveSweep;
  std::atomic<Clock::rep> due_{std::numeric_limits<Clock::rep>::max()};
  size_t slot_ = 0;  // guarded by the sweep's mutex
};

class AliveSweep {
 public:
  static constexpr std::chrono::milliseconds kStep{250};

  explicit AliveSweep(boost::asio::any_io_executor executor);
  // Starts sweeping; the executor's context must run.
  void start();
  // Ends the sweeping (pending sweeps do nothing).
  void stop();
  // Watches owner until remove(owner), which the destructor of owner's most derived
  // class must call at the latest.
  void add(Swept& owner);
  void remove(Swept* owner);

 private:
  void arm();
  void sweep();

  boost::asio::steady_timer timer_;
  std::mutex mu_;
  std::vector<Swept*> entries_;  // guarded by mu_; a pointer each, as every connection has one
  bool stopped_ = false;        // guarded by mu_
};

}  // namespace tiervale::relay
