// A mutex of one 32-bit word, for objects made by the thousand (a connection each) where
// std::mutex's 40 bytes would be a good part of the object. Uncontended, lock and unlock
// are one atomic operation each; a contended lock sleeps in the kernel (atomic wait)
// rather than spin.
//
// Thread-safety: a mutex; meets Lockable, so std::lock_guard and std::unique_lock work.
#pragma once

#include <atomic>
#include <cstdint>

namespace tiervale::util {

class SmallMutex {
 public:
  SmallMutex() = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  void lock() {
    uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire)) return;
    // Contended: mark it so, and sleep until the holder's unlock wakes a waiter.
    if (seen != kWaited) seen = state_.exchange(kWaited, std::memory_order_acquire);
    while (seen != kFree) {
      state_.wait(kWaited, std::memory_order_relaxed);
      seen = state_.exchange(kWaited, std::memory_order_acquire);
    }
  }

  bool try_lock() {
    uint32_t seen = kFree;
    return state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0, kHeld = 1, kWaited = 2;  // kWaited: held, maybe waited for
  std::atomic<uint32_t> state_{kFree};
};

}  // namespace tiervale::util
