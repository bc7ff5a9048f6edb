/*
 * Each entry lives in two containers under one mutex: a hash map for lookup by key, and a multimap
 * ordered by expiry for choosing what to drop. The hash map's entry holds the iterator of its
 * multimap node, so the two are erased together. Expired entries leave when get meets them or when
 * set makes room.
 */
#include "util/ttl_cache.h"

#include <algorithm>

namespace tiervale::util {

TtlStore::TtlStore(size_t room, Now now)
    : room_(std::max<size_t>(room, 1)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

std::shared_ptr<const void> TtlStore::get(const std::string& key) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // The expiry moment itself counts as expired: written at 10 s with a ttl of 5 s, the entry is
  // gone at 15 s.
  if (it->second.expiry->first <= now) {
    eraseLocked(it);
    return nullptr;
  }
  return it->second.value;
}

void TtlStore::set(const std::string& key, std::shared_ptr<const void> value,
                   Clock::duration ttl) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  // Removing the old entry first means overwriting a key in a full cache evicts no other live
  // entry.
  if (auto it = entries_.find(key); it != entries_.end()) eraseLocked(it);
  // byExpiry_ is ordered by expiry, so its front holds the expired entries first and
  // then the one due soonest: both are the right ones to give up.
  while (!byExpiry_.empty() && (entries_.size() >= room_ || byExpiry_.begin()->first <= now))
    eraseLocked(entries_.find(byExpiry_.begin()->second));
  auto expiry = byExpiry_.emplace(now + ttl, key);
  entries_.emplace(key, Entry{std::move(value), expiry});
}

std::optional<TtlStore::Clock::duration> TtlStore::timeLeft(const std::string& key) const {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expiry->first <= now) return std::nullopt;
  return it->second.expiry->first - now;
}

size_t TtlStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void TtlStore::eraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  // This must come first, because the iterator it uses is stored in the entry that the next line
  // destroys.
  byExpiry_.erase(it->second.expiry);
  entries_.erase(it);
}

}  // namespace tiervale::util
