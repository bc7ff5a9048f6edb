/*
 * Pins down the text of the membership file and the way it is replaced on disk. Decoding folds
 * keys and inviters to lower case and merges spellings of one key; encoding gives one sorted,
 * compact form that decodes to the same members. A write goes to a ".tmp" name beside the file
 * first, so a failure leaves the old content whole. The write fixture fixes the umask, since the
 * modes the tests expect depend on it.
 */
#include "app/membership/membership_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>

#include "notehold/test_support.h"

namespace tiervale::app {
namespace {

namespace fs = std::filesystem;
using notehold::testing::TempDir;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The mask keeps the set-id and sticky bits as well, so a stray one would show up in a comparison.
mode_t permissions(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(MembershipFile, DecodesAnyObjectOfStrings) {
  struct Case {
    std::string_view name;
    std::string json;
    Members want;
  };
  const std::vector<Case> cases = {
      {"compact", R"({"a":"","b":"a"})", {{"a", ""}, {"b", "a"}}},
      {"spacing and order", " {\n\t\"b\" : \"a\" ,\r\n \"a\":\"\"}\n", {{"a", ""}, {"b", "a"}}},
      {"a key given twice keeps its last value", R"({"a":"x","b":"","a":"y"})", {{"a", "y"}, {"b", ""}}},
      {"escapes", R"({"\u0061\u003c":"\u00e9\n"})", {{"a<", "\xc3\xa9\n"}}},
      {"keys and inviters in lower case", R"({"AB":"","Cd":"aB"})", {{"ab", ""}, {"cd", "ab"}}},
      {"null is nobody", "null", {}},
      {"empty object", "{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with an entry of its own to show that decoding replaces the map and does not add to
    // it. The "null" case has to empty it as well.
    Members got = {{"left over", "from before"}};
    ASSERT_OK(decodeMembers(c.json, got));
    EXPECT_EQ(got, c.want);
  }
}

TEST(MembershipFile, AKeyInTwoSpellingsIsOneMemberTheFirstWinning) {
  struct Case {
    std::string_view name;
    std::string json;
    Members want;
    std::vector<std::string> merged;  // key and inviter as written, of each entry left out
  };
  // Two rules meet here. Between spellings, the one that comes first in the file holds the member;
  // within one spelling, the last value counts. In the last case "AB" takes the place with "1",
  // "ab" is set aside with "2", and the second "AB" changes the value to "3", leaving ab with
  // inviter 3 and one entry reported as merged.
  const std::vector<Case> cases = {
      {"lower then upper", R"({"ab":"r","AB":"x","r":""})", {{"ab", "r"}, {"r", ""}}, {"AB", "x"}},
      {"upper then lower", R"({"AB":"CD","ab":"x"})", {{"ab", "cd"}}, {"ab", "x"}},
      {"three spellings", R"({"aB":"1","Ab":"2","AB":"3"})", {{"ab", "1"}}, {"Ab", "2", "AB", "3"}},
      {"the first spelling given again keeps its last value", R"({"AB":"1","ab":"2","AB":"3"})",
       {{"ab", "3"}}, {"ab", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Members got;
    std::vector<WrittenEntry> merged;
    ASSERT_OK(decodeMembers(c.json, got, &merged));
    EXPECT_EQ(got, c.want);
    std::vector<std::string> flat;
    for (const WrittenEntry& e : merged) {
      flat.push_back(e.key);
      flat.push_back(e.inviter);
    }
    // Compared in file order and in the original spelling, so a caller can name exactly what was
    // left out.
    EXPECT_EQ(flat, c.merged);
  }
}

TEST(MembershipFile, RefusesAnythingElse) {
  struct Case {
    std::string_view name;
    std::string json;
    std::string wantPrefix;
  };
  // A wrong value is reported with its key, so that a hand-edited file can be mended. For broken
  // JSON only the prefix is compared, because the parser's own words follow it.
  const std::vector<Case> cases = {
      {"array", R"(["a"])", "not a JSON object of strings"},
      {"string", R"("a")", "not a JSON object of strings"},
      {"number value", R"({"a":"","b":1})", "the inviter of \"b\" is not a string"},
      {"null value", R"({"a":null})", "the inviter of \"a\" is not a string"},
      {"object value", R"({"a":{}})", "the inviter of \"a\" is not a string"},
      {"truncated", R"({"a":"")", "invalid JSON: "},
      {"two values", R"({} {})", "invalid JSON: "},
      {"empty text", "", "invalid JSON: "},
      {"invalid UTF-8", "{\"\xff\":\"\"}", "invalid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Members got;
    util::Status s = decodeMembers(c.json, got);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message().substr(0, c.wantPrefix.size()), c.wantPrefix) << s.message();
    EXPECT_TRUE(got.empty()) << "nothing half-read is kept";
  }
}

TEST(MembershipFile, EncodesCompactSortedByBytesAndEscaped) {
  const Members members = {
      {"b", "a"}, {"a", ""}, {"0", "a"}, {"\xc3\xa9", "a"},  // é sorts after ASCII
      {"x<y>&z", "q\"\\"},
  };
  EXPECT_EQ(encodeMembers(members),
            R"({"0":"a","a":"","b":"a","x\u003cy\u003e\u0026z":"q\"\\","é":"a"})");
  EXPECT_EQ(encodeMembers({}), "{}");

  Members back;
  ASSERT_OK(decodeMembers(encodeMembers(members), back));
  EXPECT_EQ(back, members);
}

class MembershipFileWrite : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so it is put back after each test. With 022, a file
  // asked for with 0666 comes out as 0644.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  std::string path() const { return dir_.path() + "/users.json"; }
  std::string tmp() const { return path() + ".tmp"; }

  TempDir dir_;
  mode_t oldMask_ = 0;
};

TEST_F(MembershipFileWrite, CreatesWith0644AndKeepsTheModeOfAReplacedFile) {
  ASSERT_OK(writeMembershipFile(path(), "{}"));
  EXPECT_EQ(readText(path()), "{}");
  EXPECT_EQ(permissions(path()), 0644);

  // Bits the umask would strip are kept too: the old file's mode is copied, not re-derived.
  ASSERT_EQ(::chmod(path().c_str(), 0662), 0);
  ASSERT_OK(writeMembershipFile(path(), R"({"a":""})"));
  EXPECT_EQ(readText(path()), R"({"a":""})");
  // Creating a file with 0662 under this umask would give 0640, so the mode must have been set
  // again after creation.
  EXPECT_EQ(permissions(path()), 0662);
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(MembershipFileWrite, ReplacesATempFileLeftByACrash) {
  writeText(path(), "{}");
  writeText(tmp(), "half a fil");
  // A leftover with mode 0400 cannot be opened for writing by an ordinary user, and its mode must
  // not pass to the new file either. The expected 0644 is that of users.json.
  ASSERT_EQ(::chmod(tmp().c_str(), 0400), 0);
  ASSERT_OK(writeMembershipFile(path(), R"({"a":""})"));
  EXPECT_EQ(readText(path()), R"({"a":""})");
  EXPECT_EQ(permissions(path()), 0644);
}

TEST_F(MembershipFileWrite, AFailedWriteLeavesTheOldFileIntact) {
  const std::string old = R"({"a":""})";
  const std::string bigger = R"({"a":"","b":"a","c":"a"})";
  struct Case {
    std::string_view name;
    std::function<void()> breakIt;
    std::function<void()> repair;
    std::string wantError;
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Each case breaks the write at a different stage: at opening the temp file, and after part of
  // the content has been written.
  const std::vector<Case> cases = {
      // Root may write anywhere, but cannot create a file where a directory stands.
      {"temp name taken by a directory",
       [&] {
         fs::create_directory(tmp());
         writeText(tmp() + "/x", "");
       },
       [&] { fs::remove_all(tmp()); }, "open " + tmp() + ": File exists"},
      // A file size limit fails the write part-way, as a full disk would.
      {"write cut short",
       [&] {
         // By default this signal ends the process. Ignored, it lets write() fail with an error
         // instead.
         std::signal(SIGXFSZ, SIG_IGN);
         // The old text is 8 bytes and the new one 24, so the write stops after 8. Only the soft
         // limit is lowered; the hard one stays, or the limit could not be raised again.
         rlimit tiny{old.size(), saved.rlim_max};
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
       },
       [&] { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0); }, "write " + tmp() + ": File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(path(), old);
    c.breakIt();
    util::Status s = writeMembershipFile(path(), bigger);
    // Repaired before the first assertion can leave the test, as the size limit would hit later
    // writes of the whole process.
    c.repair();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.wantError);
    EXPECT_EQ(readText(path()), old);
    EXPECT_FALSE(fs::exists(tmp())) << "no temp file left behind";
  }
}

TEST_F(MembershipFileWrite, ReadsWholeFilesAndTellsMissingFromBroken) {
  auto missing = readMembershipFile(path());
  ASSERT_OK(missing.status());
  // A missing file is a success without content, which a caller can tell from an empty file and
  // from an error.
  EXPECT_FALSE(missing->has_value());

  // Long enough that a single small read buffer would not hold it, with the two characters that
  // matter at the very end.
  std::string large(200000, ' ');
  large += "{}";
  writeText(path(), large);
  auto whole = readMembershipFile(path());
  ASSERT_OK(whole.status());
  EXPECT_EQ(**whole, large);

  fs::create_directory(dir_.path() + "/dir");
  auto dir = readMembershipFile(dir_.path() + "/dir");
  ASSERT_FALSE(dir.ok());
  // A directory opens without error and fails only when read, hence "read" here and "open" below.
  EXPECT_EQ(dir.status().message(), "read " + dir_.path() + "/dir: Is a directory");

  writeText(dir_.path() + "/file", "");
  auto below = readMembershipFile(dir_.path() + "/file/users.json");
  ASSERT_FALSE(below.ok());
  // A path that leads through a plain file is an error, not a missing file.
  EXPECT_EQ(below.status().message(), "open " + dir_.path() + "/file/users.json: Not a directory");
}

}  // namespace
}  // namespace tiervale::app
