// The blob owners' table: one entry per blob however many own it, the bounds counted in
// the write, the entry gone with its last owner, an owner's list by upload time, and the
// totals kept right through all of it and a reopen.
#include "notehold/blobs.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "notehold/test_support.h"

namespace tiervale::notehold {
namespace {

using testing::hexId;

const std::string kAlice(64, 'a'), kBob(64, 'b');

BlobOwnership blob(uint64_t n, const std::string& owner, uint64_t size, int64_t uploaded = 1700000000) {
  return {hexId(n), owner, size, "image/png", uploaded, "png"};
}

class BlobTest : public testing::StoreTest {
 protected:
  BlobTotals totals() {
    auto t = db_.GetBlobTotals();
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : BlobTotals{};
  }
  std::vector<std::string> listed(const std::string& owner, int64_t since = 0,
                                  int64_t until = std::numeric_limits<int64_t>::max()) {
    auto got = db_.ListBlobs(owner, since, until);
    EXPECT_TRUE(got.ok());
    std::vector<std::string> out;
    if (got.ok())
      for (const auto& b : *got) out.push_back(b.sha256);
    return out;
  }
};

TEST_F(BlobTest, SharedBlobIsCountedOnceAndGoesWithItsLastOwner) {
  ASSERT_OK(db_.AddBlobOwner(blob(1, kAlice, 100), {}));
  ASSERT_OK(db_.AddBlobOwner(blob(1, kBob, 100), {}));
  ASSERT_OK(db_.AddBlobOwner(blob(1, kBob, 100), {}));  // again: nothing changes
  EXPECT_EQ(totals().blobs, 1u);
  EXPECT_EQ(totals().bytes, 100u);
  auto got = db_.GetBlob(hexId(1));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->owners, (std::vector<std::string>{kAlice, kBob}));
  EXPECT_EQ((*got)->type, "image/png");
  EXPECT_EQ((*got)->extension, "png");
  EXPECT_EQ((*got)->size, 100u);

  ASSERT_OK(db_.RemoveBlobOwner(hexId(1), kAlice));
  EXPECT_TRUE(db_.RemoveBlobOwner(hexId(1), kAlice).is(ErrNoSuchBlob));
  ASSERT_TRUE(db_.GetBlob(hexId(1))->has_value());
  ASSERT_OK(db_.RemoveBlobOwner(hexId(1), kBob));
  EXPECT_FALSE(db_.GetBlob(hexId(1))->has_value());
  EXPECT_EQ(totals().blobs, 0u);
  EXPECT_EQ(totals().bytes, 0u);
  EXPECT_TRUE(listed(kBob).empty());
}

TEST_F(BlobTest, BoundsAreCountedInTheWrite) {
  const BlobBounds bounds{250, 400};
  ASSERT_OK(db_.AddBlobOwner(blob(1, kAlice, 200), bounds));
  EXPECT_TRUE(db_.AddBlobOwner(blob(2, kAlice, 100), bounds).is(ErrBlobQuota));
  // Another's blob counts against the owner that takes it too, but not twice in the total.
  ASSERT_OK(db_.AddBlobOwner(blob(3, kBob, 150), bounds));
  EXPECT_TRUE(db_.AddBlobOwner(blob(3, kAlice, 150), bounds).is(ErrBlobQuota));
  EXPECT_TRUE(db_.AddBlobOwner(blob(4, kBob, 100), bounds).is(ErrMediaFull));
  ASSERT_OK(db_.AddBlobOwner(blob(1, kBob, 200), {0, 400}));  // stored already: no new bytes
  EXPECT_EQ(totals().bytes, 350u);

  // Many at once: the writer's batch sees each one's bytes before the next is admitted.
  std::vector<std::future<Status>> racing;
  for (uint64_t n = 10; n < 20; n++)
    racing.push_back(std::async(std::launch::async, [&, n] {
      return db_.AddBlobOwner(blob(n, std::string(64, 'c'), 10), {25, 0});
    }));
  int taken = 0;
  for (auto& f : racing) taken += f.get().ok() ? 1 : 0;
  EXPECT_EQ(taken, 2);
}

TEST_F(BlobTest, AnOwnersListIsNewestFirstWithinItsWindow) {
  ASSERT_OK(db_.AddBlobOwner(blob(1, kAlice, 1, 100), {}));
  ASSERT_OK(db_.AddBlobOwner(blob(2, kAlice, 1, 300), {}));
  ASSERT_OK(db_.AddBlobOwner(blob(3, kAlice, 1, 200), {}));
  ASSERT_OK(db_.AddBlobOwner(blob(4, kBob, 1, 250), {}));
  EXPECT_EQ(listed(kAlice), (std::vector<std::string>{hexId(2), hexId(3), hexId(1)}));
  EXPECT_EQ(listed(kAlice, 150, 250), (std::vector<std::string>{hexId(3)}));
  EXPECT_TRUE(listed(std::string(64, 'f')).empty());
}

TEST_F(BlobTest, MalformedOwnershipsAreRefusedAndTotalsSurviveAReopen) {
  EXPECT_FALSE(db_.AddBlobOwner({"nothex", kAlice, 1, "x", 1, "bin"}, {}).ok());
  EXPECT_FALSE(db_.AddBlobOwner({hexId(1), "short", 1, "x", 1, "bin"}, {}).ok());
  EXPECT_FALSE(db_.AddBlobOwner({hexId(1), kAlice, 1, std::string(300, 't'), 1, "bin"}, {}).ok());
  EXPECT_TRUE(db_.RemoveBlobOwner("nothex", kAlice).is(ErrNoSuchBlob));
  ASSERT_OK(db_.AddBlobOwner(blob(1, kAlice, 42), {}));
  db_.Close();
  LMDBBackend again;
  again.Path = dir_.path() + "/db";
  ASSERT_OK(again.Init());
  auto t = again.GetBlobTotals();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->blobs, 1u);
  EXPECT_EQ(t->bytes, 42u);
  again.Close();
}

}  // namespace
}  // namespace tiervale::notehold
