#include "app/sync/deletion_budget.h"

#include <gtest/gtest.h>

namespace tiervale::app {
namespace {

constexpr int64_t kStart = 1'800'000'000;
constexpr int64_t kHour = 3600;

// Rounds in order, each recorded when allowed, as the replica does.
struct Round {
  int64_t at;
  size_t n, local;
  bool allowed;
};

void play(DeletionBudget& budget, const std::vector<Round>& rounds) {
  for (const Round& r : rounds) {
    SCOPED_TRACE(::testing::Message() << r.n << " of " << r.local << " at +" << r.at - kStart << " s");
    bool allowed = budget.allows(r.n, r.local, r.at);
    EXPECT_EQ(allowed, r.allowed);
    if (allowed) budget.record(r.n, r.at);
  }
}

TEST(DeletionBudget, ATenthOfTheEventsInAnyDay) {
  DeletionBudget budget(0.10);
  play(budget, {
                   {kStart, 50, 1000, true},
                   {kStart + kHour, 40, 950, true},        // 90 of 95
                   {kStart + 2 * kHour, 10, 950, false},   // 100 of 95
                   {kStart + 2 * kHour, 5, 950, true},     // 95 of 95
                   {kStart + 24 * kHour, 50, 1000, true},  // the first 50 are a day old
                   {kStart + 24 * kHour, 6, 1000, false},  // 40 + 5 + 50 + 6 of 100
                   {kStart + 24 * kHour, 0, 1000, true},   // nothing to delete is no deletion
               });
  EXPECT_EQ(budget.recent(kStart + 24 * kHour), 95u);
}

TEST(DeletionBudget, SmallStoresGetTheFloorPerDayNotPerRound) {
  DeletionBudget budget(0.10);
  play(budget, {
                   {kStart, 10, 20, true},     // the floor, though 10 is half the store
                   {kStart + 1, 1, 10, false}, // not a further 10 each round
                   {kStart + 24 * kHour, 1, 10, true},
               });
}

TEST(DeletionBudget, ZeroPercentRefusesAllButTheFloor) {
  DeletionBudget budget(0.0);
  play(budget, {{kStart, 10, 100000, true}, {kStart, 1, 100000, false}});
}

}  // namespace
}  // namespace tiervale::app
