// The bound on a replica's deletions over time. One round may delete at most a tenth of
// the store (replicaMayDelete), but a primary, or whoever answers in its place, that
// drops a few events each round would erode the replica round after round within that
// bound. So the deletions of the last 24 hours are counted too, and a round that would
// take them past the daily share (REPLICA_DAILY_DELETE_PERCENT of the events held, or
// kReplicaDeleteFloor events, whichever is more) deletes nothing.
//
// The count is held in memory: a restart, which is the operator's act, begins a new day.
//
// Thread-safety: none; used by the replica's round thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace tiervale::app {

class DeletionBudget {
 public:
  // dailyFraction: the share of the events (0 to 1) that 24 hours may delete.
  explicit DeletionBudget(double dailyFraction) : dailyFraction_(dailyFraction) {}

  // Events deleted in the 24 hours before now (unix seconds).
  size_t recent(int64_t now);
  // Whether n more may be deleted now, the replica holding local events.
  bool allows(size_t n, size_t local, int64_t now);
  // The most the 24 hours may delete from local events.
  size_t most(size_t local) const;
  void record(size_t n, int64_t now);

 private:
  const double dailyFraction_;
  std::deque<std::pair<int64_t, size_t>> deletions_;  // (when, how many), oldest first
};

}  // namespace tiervale::app
