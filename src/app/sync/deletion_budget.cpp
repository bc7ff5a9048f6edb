#include "app/sync/deletion_budget.h"

#include <algorithm>

#include "app/sync/replica.h"

namespace tiervale::app {

namespace {

constexpr int64_t kDay = 24 * 3600;

}  // namespace

size_t DeletionBudget::recent(int64_t now) {
  while (!deletions_.empty() && deletions_.front().first <= now - kDay) deletions_.pop_front();
  size_t sum = 0;
  for (const auto& [when, n] : deletions_) sum += n;
  return sum;
}

size_t DeletionBudget::most(size_t local) const {
  return std::max(kReplicaDeleteFloor, static_cast<size_t>(dailyFraction_ * static_cast<double>(local)));
}

bool DeletionBudget::allows(size_t n, size_t local, int64_t now) {
  return n == 0 || recent(now) + n <= most(local);
}

void DeletionBudget::record(size_t n, int64_t now) {
  if (n > 0) deletions_.emplace_back(now, n);
}

}  // namespace tiervale::app
