/*
 * Builds small trees of contexts and checks how an end spreads through them: from parent to child,
 * by cancel or deadline, and not back up. Callbacks given to onDone count the ends, so a repeated
 * cancel or a race between threads shows as a count other than one. Nothing here sleeps, since the
 * deadlines are set relative to one reading of the clock.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tiervale::util {
namespace {

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::background();
  Context child = Context::withCancel(root);
  Context grandchild = Context::withCancel(child);
  int fired = 0;
  grandchild.onDone([&] { fired++; });
  child.cancel();
  // Ending twice must change nothing: fired stays at 1 below.
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(root.done());
  EXPECT_EQ(fired, 1);
}

TEST(Context, CallbackOnEndedContextRunsAtOnce) {
  Context c = Context::withCancel(Context::background());
  c.cancel();
  bool ran = false;
  c.onDone([&] { ran = true; });
  EXPECT_TRUE(ran);
  // A child made from an ended parent starts out ended.
  EXPECT_TRUE(Context::withCancel(c).done());
}

TEST(Context, DeadlineTakesTheEarlierOfParentAndChild) {
  Context::Clock::time_point now = Context::Clock::now();
  Context parent = Context::withDeadline(Context::background(), now + std::chrono::hours(1));
  Context later = Context::withDeadline(parent, now + std::chrono::hours(2));
  // Already a second past, so this child is done on creation, while the others still have an hour.
  Context sooner = Context::withDeadline(parent, now - std::chrono::seconds(1));
  EXPECT_EQ(*later.deadline(), now + std::chrono::hours(1));
  EXPECT_TRUE(sooner.done());
  EXPECT_FALSE(later.done());
  EXPECT_FALSE(Context::background().deadline().has_value());
}

TEST(Context, RemovedCallbackDoesNotRun) {
  Context c = Context::withCancel(Context::background());
  bool ran = false;
  uint64_t id = c.onDone([&] { ran = true; });
  c.removeOnDone(id);
  c.cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ChildOutlivedByParentUnregistersItself) {
  Context root = Context::withCancel(Context::background());
  for (int i = 0; i < 1000; i++) (void)Context::withCancel(root);  // each child dies at once
  // Atomic because the callback may run on any of the four threads that race to cancel root.
  std::atomic<int> fired = 0;
  std::vector<std::thread> threads;
  Context keep = Context::withCancel(root);
  keep.onDone([&] { fired++; });
  for (int i = 0; i < 4; i++) threads.emplace_back([&] { root.cancel(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace tiervale::util
