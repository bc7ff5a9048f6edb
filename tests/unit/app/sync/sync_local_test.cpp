// What a replica stores of the events it downloads: they go through the bulk importer
// as a pull hands them over (addEvent, one feeder).
#include "app/sync/sync_local.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "notehold/test_support.h"
#include "signed_event.h"

namespace tiervale::app {
namespace {

using tiervale::testing::signedEvent;
using notehold::testing::StoreTest;

TEST_F(StoreTest, PulledEventsExpiredAreRefusedTheRestStored) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const nostr::KeyPair key = nostr::generateKeyPair();
  BulkImporter import(db_, {});
  import.addEvent(1, signedEvent(key, 1, "a", {{"expiration", std::to_string(now - 1)}}));
  import.addEvent(2, signedEvent(key, 1, "b", {{"expiration", std::to_string(now + 3600)}}));
  import.addEvent(3, signedEvent(key, 1, "c"));
  ASSERT_TRUE(import.finish().ok());
  ImportTally outcome = import.tally();
  EXPECT_EQ(outcome.stored, 2u);
  EXPECT_EQ(outcome.refusedTotal(), 1u);
  ASSERT_EQ(outcome.firstBad.size(), 1u);
  EXPECT_EQ(outcome.firstBad[0].detail, "this event has expired");
  EXPECT_EQ(query({}).size(), 2u);
}

}  // namespace
}  // namespace tiervale::app
