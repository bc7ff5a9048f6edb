#include "app/sync/primary_pin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "notehold/test_support.h"

namespace tiervale::app {
namespace {

using notehold::testing::TempDir;

const std::string kFirst = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
const std::string kOther = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";

std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PrimaryPin, TheFirstKeySeenIsKeptAndAnotherRefused) {
  TempDir dir;
  const std::string path = primaryPinPath(dir.path());
  {
    PrimaryPin pin("", path);
    ASSERT_OK(pin.load());
    EXPECT_EQ(pin.pinned(), "") << "no file yet";
    std::string upper = kFirst;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_OK(pin.check(upper));
    EXPECT_TRUE(pin.pinnedNow());
    EXPECT_EQ(contentOf(path), kFirst + "\n");
    ASSERT_OK(pin.check(kFirst));
    EXPECT_FALSE(pin.pinnedNow());
  }
  // After a restart the kept key holds.
  PrimaryPin again("", path);
  ASSERT_OK(again.load());
  util::Status refused = again.check(kOther);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "the primary's information document names the key " + kOther +
                                   ", not the pinned key " + kFirst + " (" + path + ")");
  EXPECT_EQ(contentOf(path), kFirst + "\n") << "a refused key is not written";
}

TEST(PrimaryPin, TheConfiguredKeyWinsAndNothingIsWritten) {
  TempDir dir;
  const std::string path = primaryPinPath(dir.path());
  std::ofstream(path) << kOther << "\n";
  PrimaryPin pin(kFirst, path);
  ASSERT_OK(pin.load());
  ASSERT_OK(pin.check(kFirst));
  util::Status refused = pin.check(kOther);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("(PRIMARY_SELF)"), std::string::npos) << refused.message();
}

TEST(PrimaryPin, AFileThatHoldsNoKeyStopsTheStart) {
  TempDir dir;
  const std::string path = primaryPinPath(dir.path());
  std::ofstream(path) << "not a key\n";
  PrimaryPin pin("", path);
  util::Status st = pin.load();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), path + " holds no relay key (64 hex digits)");
}

}  // namespace
}  // namespace tiervale::app
