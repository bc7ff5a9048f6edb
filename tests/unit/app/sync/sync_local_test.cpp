// What a replica stores of the events it downloads.
#include "app/sync/sync_local.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "notehold/test_support.h"

namespace tiervale::app {
namespace {

using notehold::testing::makeEvent;
using notehold::testing::StoreTest;

TEST_F(StoreTest, SyncImportRefusesExpiredEventsAndStoresTheRest) {
  // Expiry is judged against the real clock, so the tags are set relative to it: one second ago is
  // already past, and an hour ahead leaves ample time for the test to run.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  SyncImport import(db_);
  import.add(makeEvent(1, 100, 1, {{"expiration", std::to_string(now - 1)}}));
  import.add(makeEvent(2, 100, 1, {{"expiration", std::to_string(now + 3600)}}));
  import.add(makeEvent(3, 100));
  // The third event has no expiration tag and must be stored too, which makes two stored and one
  // refused.
  SyncImport::Outcome outcome = import.finish();
  EXPECT_EQ(outcome.stored, 2u);
  EXPECT_EQ(outcome.refused, 1u);
  EXPECT_EQ(outcome.firstRefusal, "this event has expired");
  EXPECT_EQ(query({}).size(), 2u);
}

}  // namespace
}  // namespace tiervale::app
