// A bounded in-memory cache whose entries expire a fixed time after they were written.
//
// Every entry costs 1 against the cache's room. A write into a full cache first drops
// the entries that have expired and, if none has, evicts the entry due to expire
// soonest, so the cache never holds more than its room. An expired entry is never
// returned. Values are kept as shared, immutable objects, so a get copies its value
// outside the lock.
//
// The clock is injectable so that tests can move time forward.
//
// Thread-safety: every operation may be called from any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tiervale::util {

// The untyped store behind TtlCache: keys are texts, values opaque shared objects.
class TtlStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // room: the most entries held at once (at least 1). now: the clock, steady by default.
  explicit TtlStore(size_t room, Now now = {});

  // The live value under key, or nullptr when absent or expired.
  std::shared_ptr<const void> get(const std::string& key);
  // Writes (or overwrites) key with a value that expires ttl from now.
  void set(const std::string& key, std::shared_ptr<const void> value, Clock::duration ttl);
  // How long the live value under key has left, or nullopt when absent or expired.
  std::optional<Clock::duration> timeLeft(const std::string& key) const;
  // Number of entries held, expired ones included until they are dropped.
  size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const void> value;
    std::multimap<Clock::time_point, std::string>::iterator expiry;
  };
  void eraseLocked(std::unordered_map<std::string, Entry>::iterator it);

  const size_t room_;
  const Now now_;
  mutable std::mutex mu_;  // guards entries_ and byExpiry_
  std::unordered_map<std::string, Entry> entries_;
  std::multimap<Clock::time_point, std::string> byExpiry_;  // each entry once, by expiry
};

template <typename V>
class TtlCache {
 public:
  explicit TtlCache(size_t room, TtlStore::Now now = {}) : store_(room, std::move(now)) {}

  std::optional<V> get(const std::string& key) {
    auto value = store_.get(key);
    if (!value) return std::nullopt;
    return *static_cast<const V*>(value.get());
  }
  void set(const std::string& key, V value, TtlStore::Clock::duration ttl) {
    store_.set(key, std::make_shared<const V>(std::move(value)), ttl);
  }
  std::optional<TtlStore::Clock::duration> timeLeft(const std::string& key) const {
    return store_.timeLeft(key);
  }
  size_t size() const { return store_.size(); }

 private:
  TtlStore store_;
};

}  // namespace tiervale::util
