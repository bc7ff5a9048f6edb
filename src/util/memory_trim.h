// Gives memory the allocator keeps back to the system, every few seconds, on a thread of
// its own.
//
// glibc's malloc keeps freed memory in its arenas (one per thread that allocated, up to
// eight per core) and returns only what lies at the top of the main heap; after a burst of
// large requests a relay would keep gigabytes it no longer uses. malloc_trim releases the
// free pages of every arena; it costs a walk over the free lists, milliseconds at most.
//
// Thread-safety: construct and destroy on one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tiervale::util {

class MemoryTrim {
 public:
  explicit MemoryTrim(std::chrono::seconds every);
  ~MemoryTrim();  // stops the thread
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tiervale::util
