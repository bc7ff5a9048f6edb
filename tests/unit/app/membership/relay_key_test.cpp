/*
 * Tests the relay's key file: made on the first load, read back afterwards, and refused if others
 * have access to it or its content is no secret key. Each case writes its file in a temporary
 * directory of its own, sets the mode and loads it.
 */
#include "app/membership/relay_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "nostr/crypto.h"
#include "notehold/test_support.h"

namespace tiervale::app {
namespace {

using notehold::testing::TempDir;

TEST(RelayKeyTest, AMissingFileIsMadeOnceAndReadAfterwards) {
  TempDir dir;
  const std::string path = dir.path() + "/relay.key";
  auto made = loadRelayKey(path);
  ASSERT_TRUE(made.ok()) << made.status().message();
  EXPECT_TRUE(made->created);
  // The public half must follow from the secret one, not merely be well formed.
  EXPECT_EQ(nostr::publicKeyOf(made->key.secretHex), made->key.publicHex);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto read = loadRelayKey(path);
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_FALSE(read->created);
  // The same pair again shows that the first load saved what it returned.
  EXPECT_EQ(read->key.secretHex, made->key.secretHex);
  EXPECT_EQ(read->key.publicHex, made->key.publicHex);
}

TEST(RelayKeyTest, AFileOthersMayReadOrThatHoldsNoKeyIsRefused) {
  const nostr::KeyPair pair = nostr::generateKeyPair();
  struct Case {
    std::string_view name;
    std::string content;
    mode_t mode;
    std::string_view error;  // "" accepted
  };
  std::string upper = pair.secretHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One permission bit for group or others is enough for a refusal, and 0400 is accepted as well
  // as 0600. The "nsec1" text is 5 + 59 = 64 characters, so its length is right and only its
  // letters are wrong. Sixty-four f digits are proper hex but exceed the order of the secp256k1
  // group, which gives a different message.
  const Case cases[] = {
      {"hex, no line feed", pair.secretHex, 0600, ""},
      {"upper case", upper, 0400, ""},
      {"group may read", pair.secretHex, 0640, "is readable or writable by others (mode 0640): chmod 600 it"},
      {"others may write", pair.secretHex, 0602, "is readable or writable by others (mode 0602)"},
      {"empty", "", 0600, "does not hold a secret key (64 hex characters)"},
      {"two line feeds", pair.secretHex + "\n\n", 0600, "does not hold a secret key"},
      {"an npub-like text", "nsec1" + std::string(59, 'q'), 0600, "does not hold a secret key"},
      {"beyond the group order", std::string(64, 'f'), 0600, "holds no valid secret key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/relay.key";
    std::ofstream(path) << c.content;
    ::chmod(path.c_str(), c.mode);
    auto key = loadRelayKey(path);
    if (c.error.empty()) {
      ASSERT_TRUE(key.ok()) << key.status().message();
      EXPECT_EQ(key->key.publicHex, pair.publicHex);
    } else {
      // Errors begin with the file's path.
      EXPECT_EQ(key.status().message().rfind(path + " " + std::string(c.error), 0), 0u) << key.status().message();
    }
  }
}

}  // namespace
}  // namespace tiervale::app
