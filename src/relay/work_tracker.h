// Counts work still under way (sessions, message tasks, writes waiting for the store)
// so that stopping can wait until nothing can touch the store any more.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace tiervale::relay {

class WorkTracker {
 public:
  // A token that counts as one piece of work until its last copy is destroyed.
  using Token = std::shared_ptr<void>;
  Token acquire();
  // One piece of work for as long as the Hold lives: what a long-lived owner (a
  // connection) keeps, without the allocation of a token.
  class Hold {
   public:
    explicit Hold(WorkTracker& tracker);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    WorkTracker& tracker_;
  };
  // Blocks until no token or hold is alive.
  void waitIdle();

 private:
  void add();
  void release();
  std::mutex mu_;
  std::condition_variable idle_;
  size_t count_ = 0;  // guarded by mu_
};

}  // namespace tiervale::relay
