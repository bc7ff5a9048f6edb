/*
 * A background thread waits on a condition variable and calls malloc_trim whenever a wait times
 * out, until the destructor wakes and joins it.
 */
#include "util/memory_trim.h"

#include <malloc.h>

namespace tiervale::util {

MemoryTrim::MemoryTrim(std::chrono::seconds every) {
  thread_ = std::thread([this, every] {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, every, [this] { return stopping_; })) {
      // Trimming runs unlocked, so the destructor can set stopping_ meanwhile.
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  });
}

MemoryTrim::~MemoryTrim() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

}  // namespace tiervale::util
