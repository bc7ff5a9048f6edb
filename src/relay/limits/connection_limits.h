// The count of open connections (HTTP and WebSocket alike), in all and per client
// address (by addressKey: an IPv6 client by its /64), against the server's bounds: a
// connection is admitted with a Lease that it holds for its life. Counts per address are
// kept only while that bound is on.
//
// Thread-safety: every operation may be called from any number of threads; a Lease is
// used by its connection alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tiervale::relay {

class ConnectionLimits {
 public:
  // 0 turns either bound off.
  ConnectionLimits(size_t perAddress, size_t total);

  enum class Refusal { None, TooManyFromAddress, TooManyInAll };

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class ConnectionLimits;
    void release();
    ConnectionLimits* owner_ = nullptr;
    std::string address_;  // its addressKey; "" while the client is not known yet
  };

  // Counts a new connection from client, an address in text form ("" when not known
  // yet: then only the total bound applies). An empty lease and the reason when a bound
  // is reached.
  Lease open(std::string_view client, Refusal& why);
  // Moves the lease to another client (the one behind a proxy, known once its request
  // has been read). False, with the lease unchanged, when that client's key has no room.
  bool move(Lease& lease, std::string_view client);

  size_t open() const;  // connections counted now

 private:
  void release(const std::string& address);

  const size_t perAddress_;
  const size_t total_;
  // Counts one more connection unless the total bound is met.
  bool countOne();

  std::atomic<size_t> count_{0};
  std::mutex mu_;                 // guards byAddress_
  std::unordered_map<std::string, size_t> byAddress_;  // by addressKey
};

}  // namespace tiervale::relay
