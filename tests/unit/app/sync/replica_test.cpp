#include "app/sync/replica.h"

#include <gtest/gtest.h>

namespace tiervale::app {
namespace {

// The bound on one round's deletions: 10% of the store, 10 events always, never the
// whole store of a primary that holds none of it.
TEST(ReplicaDeletions, BoundOfOneRound) {
  struct Case {
    size_t n, local;
    bool primaryHoldsNone, allowed;
  } cases[] = {
      {0, 0, false, true},          {0, 1000, true, true},
      {10, 12, false, true},        {11, 100, false, false},
      {100, 1000, false, true},     {101, 1000, false, false},
      {1000, 1000, false, false},   {5, 5, true, false},
      {5, 5, false, true},          {10000, 100000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " of " << c.local << (c.primaryHoldsNone ? ", primary empty" : ""));
    EXPECT_EQ(replicaMayDelete(c.n, c.local, c.primaryHoldsNone), c.allowed);
  }
}

TEST(ReplicaRefusals, NameThePrimary) {
  EXPECT_EQ(replicaWriteRefusal("wss://primary.example.org"),
            "restricted: this relay is a read replica; publish to wss://primary.example.org");
  EXPECT_EQ(primaryWebUrl("wss://primary.example.org/relay"), "https://primary.example.org/relay");
  EXPECT_EQ(primaryWebUrl("ws://127.0.0.1:3334"), "http://127.0.0.1:3334");
}

}  // namespace
}  // namespace tiervale::app
