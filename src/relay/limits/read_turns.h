// Turns by client address for reading sockets. The I/O threads take ready sockets first
// come, first served, so a flood over a hundred connections of one address would put a
// hundred reads ahead of every other client's. Here a connection asks for a turn before it
// reads: at most kReadersPerAddress connections of one address read at once, the others
// wait their turn in order, and a client on another address waits behind only those.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tiervale::relay {

class ReadTurns {
 public:
  static constexpr size_t kReadersPerAddress = 4;

  // True when address has a free turn, now taken; else false, and later is kept to be
  // called (on the thread that leaves a turn) once the turn passes to it. Every turn
  // taken, now or later, must be followed by one leave.
  bool enter(const std::string& address, std::function<void()> later);
  // A turn of address is over: the next waiting later, if any, is called on this thread.
  void leave(const std::string& address);

 private:
  struct Address {
    size_t reading = 0;
    std::deque<std::function<void()>> waiting;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Address> addresses_;  // guarded by mu_
};

}  // namespace tiervale::relay
