// The ban list: kept across a reopen and in a backup, enforced inside the save, bounded,
// readable by the tools, and absent from a database made before it without harm.
#include "notehold/bans.h"

#include <gtest/gtest.h>

#include "notehold/lmdb/bans.h"
#include "notehold/lmdb_reader.h"
#include "notehold/test_support.h"

namespace tiervale::notehold {
namespace {

using testing::hexId;
using testing::makeEvent;

// Builds a well-formed ban that each test then bends. The type is left at its default, which has
// to be BanType::Event because the tests look the entry up, list it and remove it under that type.
Ban eventBan(uint64_t n, std::string reason = "spam") {
  Ban b;
  b.value = hexId(n);
  b.subject = std::string(64, '1');
  b.by = std::string(64, 'a');
  b.createdAt = 1700000000;
  b.reason = std::move(reason);
  return b;
}

class BanTest : public testing::StoreTest {};

// Follows one ban from PutBan through SaveEvent to RemoveBan. The second argument of PutBan is the
// bound on the list, here 10, far enough away that it plays no part.
TEST_F(BanTest, BannedIdIsRefusedBySaveUntilLifted) {
  ASSERT_OK(db_.PutBan(eventBan(1), 10));
  Status refused = db_.SaveEvent(util::Context::background(), makeEvent(1, 100));
  EXPECT_TRUE(refused.is(ErrBannedEvent)) << refused.message();
  EXPECT_EQ(refused.message(), "blocked: this event was removed by a moderator");
  // Other ids, and the same id's neighbours by prefix, are not touched.
  save(makeEvent(2, 100));
  // This id has the same short key as the banned one but differs in its later digits. Saving it
  // must succeed, which shows that the ban is matched on the full id and not on the shortened
  // index key.
  nostr::Event sameShortKey = makeEvent(1, 100);
  sameShortKey.id = hexId(1, '7');
  save(sameShortKey);

  // Lifting works once. A second removal finds no entry and says so with ErrNoSuchBan.
  ASSERT_OK(db_.RemoveBan(BanType::Event, hexId(1)));
  EXPECT_TRUE(db_.RemoveBan(BanType::Event, hexId(1)).is(ErrNoSuchBan));
  // Lifted: the id is free again (as a duplicate of the event above, by its short key).
  EXPECT_TRUE(db_.SaveEvent(util::Context::background(), makeEvent(1, 100)).is(ErrDupEvent));
}

// With a bound of 2, bans 1 and 2 fill the list and ban 3 is refused. Putting ban 2 again rewrites
// its entry without adding one, so it passes on a full list and the count stays at 2.
TEST_F(BanTest, BoundRefusesNewEntriesButNotAReplacement) {
  ASSERT_OK(db_.PutBan(eventBan(1), 2));
  ASSERT_OK(db_.PutBan(eventBan(2), 2));
  EXPECT_TRUE(db_.PutBan(eventBan(3), 2).is(ErrBanListFull));
  ASSERT_OK(db_.PutBan(eventBan(2, "again"), 2));
  auto count = db_.BanCount();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2u);
  auto got = db_.GetBan(BanType::Event, hexId(2));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->reason, "again");
}

// Every case starts from the valid ban and breaks one field: an id one digit short, a subject that
// is not a key, a reason one byte over kMaxBanReasonBytes. The list is empty with room for 10, so
// a refusal can come only from the check of the fields, and the final count shows that nothing was
// written.
TEST_F(BanTest, MalformedBansAreRefused) {
  struct Case {
    std::string_view name;
    Ban ban;
  } cases[] = {
      {"short id", [] { Ban b = eventBan(1); b.value.pop_back(); return b; }()},
      {"bad subject", [] { Ban b = eventBan(1); b.subject = "xyz"; return b; }()},
      {"long reason", eventBan(1, std::string(kMaxBanReasonBytes + 1, 'r'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = db_.PutBan(c.ban, 10);
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(s.message().starts_with("invalid ban: ")) << s.message();
  }
  auto count = db_.BanCount();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0u);
}

TEST_F(BanTest, KeptAcrossReopenAndBackupWithEveryField) {
  Ban upper = eventBan(9, "");
  upper.value = "ABCDEF" + hexId(9).substr(6);
  upper.by = "";  // the operator
  ASSERT_OK(db_.PutBan(eventBan(1), 10));
  ASSERT_OK(db_.PutBan(upper, 10));
  // The store must be closed before the second backend at the end can open the same path, since an
  // open store holds the writer lock.
  db_.Close();

  auto reader = LMDBReader::Open(db_.Path);
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  ASSERT_OK((*reader)->CopyCompacted(dir_.path() + "/copy"));
  // The same checks run on the source and on its copy, so a field lost in the backup fails just as
  // one lost on reopening does.
  for (const std::string& path : {db_.Path, dir_.path() + "/copy"}) {
    SCOPED_TRACE(path);
    auto r = LMDBReader::Open(path);
    ASSERT_TRUE(r.ok());
    auto bans = (*r)->ListBans(BanType::Event);
    ASSERT_TRUE(bans.ok()) << bans.status().message();
    ASSERT_EQ(bans->size(), 2u);
    const Ban& a = (*bans)[0];
    EXPECT_EQ(a.value, hexId(1));
    EXPECT_EQ(a.subject, std::string(64, '1'));
    EXPECT_EQ(a.by, std::string(64, 'a'));
    EXPECT_EQ(a.createdAt, 1700000000);
    EXPECT_EQ(a.reason, "spam");
    // The first six digits went in as ABCDEF and come back in lower case; the other digits are
    // unchanged.
    EXPECT_EQ((*bans)[1].value, "abcdef" + hexId(9).substr(6));
    EXPECT_EQ((*bans)[1].by, "");
    EXPECT_TRUE((*r)->ListBans(BanType::Pubkey)->empty());
    EXPECT_EQ((*r)->Figures()->bans, 2u);
  }

  LMDBBackend again;
  again.Path = db_.Path;
  ASSERT_OK(again.Init());
  EXPECT_TRUE(again.SaveEvent(util::Context::background(), makeEvent(1, 100)).is(ErrBannedEvent));
}

TEST_F(BanTest, DatabaseWithoutTheTableReadsAsNoBans) {
  save(makeEvent(1, 100));
  db_.Close();
  // A database as made before the table: drop it.
  ASSERT_OK(testing::writeRaw(db_.Path, [](MDB_txn* txn, const lmdb::Layout& layout) -> Status {
    // A last argument of 1 deletes the table itself, where 0 would only empty it. The reader then
    // has to cope with a missing table, giving an empty list and a count of 0 while still counting
    // the stored event.
    if (int rc = mdb_drop(txn, layout.bans, 1)) return lmdb::lmdbError("mdb_drop", rc);
    return {};
  }));
  auto reader = LMDBReader::Open(db_.Path);
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  EXPECT_TRUE((*reader)->ListBans(BanType::Event)->empty());
  EXPECT_EQ((*reader)->Figures()->bans, 0u);
  EXPECT_EQ((*reader)->Figures()->events, 1u);
}

}  // namespace
}  // namespace tiervale::notehold
