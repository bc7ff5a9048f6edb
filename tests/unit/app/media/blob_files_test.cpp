// The media directory: an upload is whole once committed or gone, a crash's leftovers go
// at the next open; and types come from the bytes.
#include "app/media/blob_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/media/media_type.h"

namespace tiervale::app {
namespace {

namespace fs = std::filesystem;

class BlobFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "media-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t pending() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_ + "/media/tmp"), fs::directory_iterator()));
  }
  std::string dir_;
};

// sha256("abc")
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST_F(BlobFilesTest, CommittedUploadIsWholeAndAnAbandonedOneLeavesNothing) {
  BlobFiles files(dir_ + "/media");
  ASSERT_TRUE(files.open().ok());
  {
    auto w = files.create();
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->write("a").ok());
    ASSERT_TRUE((*w)->write("bc").ok());
    auto sha = (*w)->finish();
    ASSERT_TRUE(sha.ok());
    EXPECT_EQ(*sha, kAbc);
    ASSERT_TRUE(files.commit(**w, *sha).ok());
  }
  {
    auto w = files.create();
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->write("half of a blob").ok());
    EXPECT_EQ(pending(), 1u);
  }  // the client went away
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(fs::exists(dir_ + "/media/ba/" + kAbc));

  auto read = files.read(kAbc);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((*read)->second, 3u);
  EXPECT_FALSE(files.read(std::string(64, 'c'))->has_value());

  ASSERT_TRUE(files.remove(kAbc).ok());
  ASSERT_TRUE(files.remove(kAbc).ok());  // gone already
  EXPECT_FALSE(files.read(kAbc)->has_value());
}

TEST_F(BlobFilesTest, LeftoversOfACrashAreClearedAtOpen) {
  fs::create_directories(dir_ + "/media/tmp");
  std::ofstream(dir_ + "/media/tmp/upload-abcdef") << "partial";
  BlobFiles files(dir_ + "/media");
  ASSERT_TRUE(files.open().ok());
  EXPECT_EQ(pending(), 0u);
}

TEST(MediaType, FromTheBytesNotTheName) {
  struct Case {
    std::string_view name;
    std::string head;
    std::string type, extension;
    bool active;
  };
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  const Case cases[] = {
      {"png", png, "image/png", "png", false},
      {"jpeg", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0", 20), "image/jpeg", "jpg", false},
      {"html", "<!DOCTYPE html><html><body>hi</body></html>\n", "text/html", "bin", true},
      {"text", "plain words\n", "text/plain", "bin", false},
      {"empty", "", "application/octet-stream", "bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniffMediaType(c.head), c.type);
    EXPECT_EQ(sniffExtension(c.head), c.extension);
    EXPECT_EQ(isActiveContent(sniffMediaType(c.head)), c.active);
  }
  for (std::string_view t : {"image/svg+xml", "application/xhtml+xml", "text/javascript", "text/xml"})
    EXPECT_TRUE(isActiveContent(t)) << t;
}

}  // namespace
}  // namespace tiervale::app
