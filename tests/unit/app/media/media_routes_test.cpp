#include "app/media/media_routes.h"

#include <gtest/gtest.h>

namespace tiervale::app {
namespace {

const std::string kHash = std::string(32, 'a') + std::string(32, '0');

TEST(BlobPathHash, NamesABlobOrNothing) {
  struct Case {
    std::string path;
    std::optional<std::string> hash;
  };
  const Case cases[] = {
      {"/" + kHash, kHash},
      {"/" + kHash + ".png", kHash},
      {"/" + std::string(32, 'A') + std::string(32, '0') + ".JPEG", kHash},
      {"/" + kHash + ".", std::nullopt},
      {"/" + kHash + ".tar.gz", std::nullopt},
      {"/" + kHash + "/x", std::nullopt},
      {"/" + kHash.substr(1), std::nullopt},
      {"/" + kHash.substr(1) + "g", std::nullopt},
      {"/list/" + kHash, std::nullopt},
      {"/reports", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(blobPathHash(c.path), c.hash);
  }
}

TEST(ParseByteRange, OneRangeOrTheWholeBlob) {
  using K = ByteRange::Kind;
  struct Case {
    std::string_view header;
    uint64_t size;
    K kind;
    uint64_t offset, length;
  };
  const Case cases[] = {
      {"", 100, K::Whole, 0, 0},
      {"bytes=0-9", 100, K::Slice, 0, 10},
      {"bytes=90-", 100, K::Slice, 90, 10},
      {"bytes=90-500", 100, K::Slice, 90, 10},
      {"bytes=-10", 100, K::Slice, 90, 10},
      {"bytes=-500", 100, K::Slice, 0, 100},
      {"bytes=99-99", 100, K::Slice, 99, 1},
      {"bytes=100-", 100, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=5-2", 100, K::Whole, 0, 0},
      {"bytes=0-1,5-6", 100, K::Whole, 0, 0},
      {"bytes=a-b", 100, K::Whole, 0, 0},
      {"items=0-1", 100, K::Whole, 0, 0},
      {"bytes=18446744073709551615-", 100, K::Unsatisfiable, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    ByteRange r = parseByteRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::Slice) {
      EXPECT_EQ(r.offset, c.offset);
      EXPECT_EQ(r.length, c.length);
    }
  }
}

}  // namespace
}  // namespace tiervale::app
