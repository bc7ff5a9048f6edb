#include "app/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace tiervale::app {
namespace {

// The lambda holds its own copy of the map, so the lookup stays valid after the argument is gone.
// A name that is not in the map gives nullopt, while a name set to "" gives an empty string; the
// tests of defaults depend on that difference.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The least that readSettings accepts. Tests copy this map before changing it, so a new required
// variable has to be added here or nearly every test fails.
const std::map<std::string, std::string> kRequired = {
    {"DOMAIN", "example.org"}, {"RELAY_NAME", "r"}, {"RELAY_PUBKEY", "k"}};

TEST(Settings, DefaultsApplyOnlyToAbsentVariables) {
  auto s = readSettings(envOf(kRequired));
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->Port, "3334");
  EXPECT_EQ(s->DatabasePath, "./db");
  EXPECT_EQ(s->UserdataPath, "./users.json");
  EXPECT_EQ(s->MaxInvitesPerPerson, 3);
  EXPECT_EQ(s->RelayDescription, "");
  EXPECT_EQ(s->RelayListRelays.size(), 2u);
  EXPECT_EQ(s->ProfileRelays.size(), 3u);

  // Set but empty is not absent: PORT stays "" instead of falling back to 3334, and an empty
  // RELAY_NAME still satisfies the required key.
  auto vars = kRequired;
  vars["PORT"] = "";
  vars["RELAY_NAME"] = "";
  vars["RELAY_DESCRIPTION"] = "  spaced  ";
  vars["PROFILE_RELAYS"] = "";
  // The space after the comma must not end up in the second URL, whereas the spaces around the
  // description above are kept.
  vars["RELAY_LIST_RELAYS"] = "ws://a.example, wss://b.example";
  auto e = readSettings(envOf(vars));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Port, "");
  EXPECT_EQ(e->RelayName, "");
  EXPECT_EQ(e->RelayDescription, "  spaced  ");
  EXPECT_TRUE(e->ProfileRelays.empty());
  EXPECT_EQ(e->RelayListRelays, (std::vector<std::string>{"ws://a.example", "wss://b.example"}));
}

TEST(Settings, FirstMissingRequiredKeyIsReported) {
  struct Case {
    std::string_view missing;
    std::string want;
  } cases[] = {
      {"DOMAIN", "required key DOMAIN missing value"},
      {"RELAY_NAME", "required key RELAY_NAME missing value"},
      {"RELAY_PUBKEY", "required key RELAY_PUBKEY missing value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    auto vars = kRequired;
    vars.erase(std::string(c.missing));
    vars["MAX_INVITES_PER_PERSON"] = "junk";  // a later field is not looked at
    auto s = readSettings(envOf(vars));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status().message(), c.want);
  }
}

// The prefix picks the base: 0x10 is 16, 0o17 and a bare leading zero are octal (010 is 8), 0b101
// is 5. That is why "08" is refused, 8 being no octal digit. An underscore may stand between
// digits or right after the prefix, but not at the start, at the end or doubled. One past
// INT64_MAX gives nullopt rather than wrapping round.
TEST(Settings, InviteQuotaIntegerForms) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0x10", 16}, {"0X1f", 31}, {"010", 8}, {"0o17", 15}, {"0b101", 5}, {"-1", -1},
      {"+7", 7}, {"1_000", 1000}, {"0x_ff", 255}, {"0", 0}, {"-0", 0},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
      {"08", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt},
      {"0x", std::nullopt}, {" 3", std::nullopt}, {"3 ", std::nullopt}, {"1.5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both sides are optionals, so a refused text cannot pass for a parsed 0.
    EXPECT_EQ(parseInteger(c.text), c.want);
  }
}

TEST(Settings, BadQuotaNamesVariableFieldValueAndType) {
  auto vars = kRequired;
  vars["MAX_INVITES_PER_PERSON"] = "lots";
  auto s = readSettings(envOf(vars));
  ASSERT_FALSE(s.ok());
  const std::string& m = s.status().message();
  // Looks for the parts an operator needs to find the mistake and leaves the rest of the wording
  // free.
  for (const char* part : {"MAX_INVITES_PER_PERSON", "MaxInvitesPerPerson", "'lots'", "int64"})
    EXPECT_NE(m.find(part), std::string::npos) << m;

  // Twenty digits are well formed but exceed INT64_MAX, which has nineteen, so the message has to
  // give the range as the reason.
  vars["MAX_INVITES_PER_PERSON"] = "99999999999999999999";
  auto r = readSettings(envOf(vars));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("out of range"), std::string::npos);
}

TEST(Settings, TrustedProxies) {
  auto peer = [](const char* text) { return boost::asio::ip::make_address(text); };
  auto d = readSettings(envOf(kRequired));
  ASSERT_TRUE(d.ok());
  // The default covers the loopback range and not just 127.0.0.1.
  EXPECT_TRUE(relay::isTrustedProxy(d->TrustedProxies, peer("127.0.0.5")));
  EXPECT_TRUE(relay::isTrustedProxy(d->TrustedProxies, peer("::1")));
  EXPECT_FALSE(relay::isTrustedProxy(d->TrustedProxies, peer("10.0.0.1")));

  auto vars = kRequired;
  // An empty value replaces the default with an empty list, so even loopback is no longer trusted.
  vars["TRUSTED_PROXIES"] = "";
  auto none = readSettings(envOf(vars));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(relay::isTrustedProxy(none->TrustedProxies, peer("127.0.0.1")));

  // One bad item fails the whole setting although the range before it is valid, and the message
  // quotes that item without its leading space.
  vars["TRUSTED_PROXIES"] = "10.0.0.0/8, proxy.example";
  auto bad = readSettings(envOf(vars));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            "TRUSTED_PROXIES: 'proxy.example' is not an address or CIDR range");
}

TEST(Settings, RelayPubkeyIsTakenInLowerCase) {
  auto vars = kRequired;
  vars["RELAY_PUBKEY"] = "ABCdef0123";
  auto s = readSettings(envOf(vars));
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->RelayPubkey, "abcdef0123");
}

TEST(Settings, ReadAccess) {
  EXPECT_FALSE(readSettings(envOf(kRequired))->MembersOnlyReading) << "public by default";
  struct Case {
    std::string text;
    std::optional<bool> membersOnly;  // nullopt: start-up stops
  } cases[] = {
      {"public", false}, {"members", true}, {"", std::nullopt}, {"Members", std::nullopt},
      {"private", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto vars = kRequired;
    vars["READ_ACCESS"] = c.text;
    auto s = readSettings(envOf(vars));
    // Stops the test on a mismatch, so below this line the value is read only from a success and
    // the message only from a failure.
    ASSERT_EQ(s.ok(), c.membersOnly.has_value());
    if (c.membersOnly) EXPECT_EQ(s->MembersOnlyReading, *c.membersOnly);
    else EXPECT_EQ(s.status().message(), "READ_ACCESS must be public or members, not '" + c.text + "'");
  }
}

TEST(Settings, MediaReadAccessFollowsReadAccessUnlessGiven) {
  struct Case {
    std::optional<std::string> readAccess, mediaReadAccess;
    std::optional<bool> membersOnly;  // nullopt: start-up stops
  } cases[] = {
      {std::nullopt, std::nullopt, false}, {"members", std::nullopt, true}, {"members", "public", false},
      {"public", "members", true},         {std::nullopt, "everyone", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readAccess.value_or("-") + " " + c.mediaReadAccess.value_or("-"));
    auto vars = kRequired;
    if (c.readAccess) vars["READ_ACCESS"] = *c.readAccess;
    if (c.mediaReadAccess) vars["MEDIA_READ_ACCESS"] = *c.mediaReadAccess;
    auto s = readSettings(envOf(vars));
    ASSERT_EQ(s.ok(), c.membersOnly.has_value());
    if (c.membersOnly) EXPECT_EQ(s->MediaMembersOnly, *c.membersOnly);
    else EXPECT_EQ(s.status().message(), "MEDIA_READ_ACCESS must be public or members, not 'everyone'");
  }
}

TEST(Settings, RoomCreators) {
  EXPECT_FALSE(readSettings(envOf(kRequired))->OnlyRootCreatesRooms) << "members by default";
  struct Case {
    std::string text;
    std::optional<bool> onlyRoot;  // nullopt: start-up stops
  } cases[] = {{"members", false}, {"root", true}, {"", std::nullopt}, {"admins", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto vars = kRequired;
    vars["ROOM_CREATORS"] = c.text;
    auto s = readSettings(envOf(vars));
    ASSERT_EQ(s.ok(), c.onlyRoot.has_value());
    if (c.onlyRoot) EXPECT_EQ(s->OnlyRootCreatesRooms, *c.onlyRoot);
    else EXPECT_EQ(s.status().message(), "ROOM_CREATORS must be members or root, not '" + c.text + "'");
  }
}

TEST(Settings, PageLangIsALanguageTag) {
  EXPECT_EQ(readSettings(envOf(kRequired))->PageLang, "en");
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"pt-BR", true}, {"de", true}, {"", false}, {"en'><script>", false}, {"-en", false}, {"e n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto vars = kRequired;
    vars["PAGE_LANG"] = c.text;
    auto s = readSettings(envOf(vars));
    ASSERT_EQ(s.ok(), c.ok);
    if (c.ok) EXPECT_EQ(s->PageLang, c.text);
    else EXPECT_EQ(s.status().message(), "PAGE_LANG must be a language tag such as en or pt-BR, not '" + c.text + "'");
  }
}

TEST(Settings, ReplicaOf) {
  struct Case {
    std::string replicaOf, syncFrom;
    std::string error;  // "": accepted, SYNC_FROM then cleared
  } cases[] = {
      {"ws://primary:3334", "", ""},
      {"wss://primary.example.org", "wss://primary.example.org/", ""},
      {"https://primary.example.org", "", "REPLICA_OF must be a ws:// or wss:// URL; got 'https://primary.example.org'"},
      {"primary", "", "REPLICA_OF must be a ws:// or wss:// URL; got 'primary'"},
      {"ws://primary:3334", "ws://other:3334",
       "SYNC_FROM cannot name another relay on a replica (REPLICA_OF=ws://primary:3334); got 'ws://other:3334'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replicaOf + " " + c.syncFrom);
    auto vars = kRequired;
    vars["REPLICA_OF"] = c.replicaOf;
    if (!c.syncFrom.empty()) vars["SYNC_FROM"] = c.syncFrom;
    auto s = readSettings(envOf(vars));
    ASSERT_EQ(s.ok(), c.error.empty()) << (s.ok() ? "" : s.status().message());
    if (s.ok()) {
      EXPECT_EQ(s->ReplicaOf, c.replicaOf);
      EXPECT_TRUE(s->SyncFrom.empty()) << "the replica's own rounds pull from the primary";
    } else {
      EXPECT_EQ(s.status().message(), c.error);
    }
  }
  EXPECT_EQ(readSettings(envOf(kRequired))->ReplicaOf, "");
}

TEST(Settings, ReplicaKeysAndPrimaryPin) {
  const std::string hex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
  const std::string npub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";
  auto defaults = readSettings(envOf(kRequired));
  ASSERT_TRUE(defaults.ok());
  EXPECT_TRUE(defaults->ReplicaKeys.empty());
  EXPECT_EQ(defaults->PrimarySelf, "");
  EXPECT_EQ(defaults->ReplicaDailyDeletePercent, 10);

  struct Case {
    std::string variable, value;
    std::string error;  // "": accepted
  } cases[] = {
      {"REPLICA_KEYS", npub + ", 7E7E9C42A91BFEF19FA929E5FDA1B72E0EBC1A4C1141673E2794234D86ADDF4E", ""},
      {"REPLICA_KEYS", "", ""},
      {"REPLICA_KEYS", hex + ",abc", "REPLICA_KEYS: 'abc' is not a public key (64 hex digits or npub)"},
      {"PRIMARY_SELF", npub, ""},
      {"PRIMARY_SELF", "npub1nope", "PRIMARY_SELF: 'npub1nope' is not a public key (64 hex digits or npub)"},
      {"REPLICA_DAILY_DELETE_PERCENT", "0", ""},
      {"REPLICA_DAILY_DELETE_PERCENT", "101",
       "REPLICA_DAILY_DELETE_PERCENT must be a whole number from 0 to 100; got '101'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    auto vars = kRequired;
    vars[c.variable] = c.value;
    auto s = readSettings(envOf(vars));
    ASSERT_EQ(s.ok(), c.error.empty()) << (s.ok() ? "" : s.status().message());
    if (!s.ok()) {
      EXPECT_EQ(s.status().message(), c.error);
    } else if (c.variable == "REPLICA_KEYS" && !c.value.empty()) {
      EXPECT_EQ(s->ReplicaKeys, (std::vector<std::string>{hex, hex})) << "lower-case hex, as listed";
    } else if (c.variable == "PRIMARY_SELF") {
      EXPECT_EQ(s->PrimarySelf, hex);
    }
  }
}

// The result is sorted and free of duplicates: "30000-30002,30001,0" gives 0, 30000, 30001, 30002.
// Ranges include both ends and may hold a single kind, but may not run backwards. Spaces around an
// item are dropped and empty items skipped, yet spaces inside a range make it invalid.
TEST(Settings, ExtraKinds) {
  EXPECT_TRUE(readSettings(envOf(kRequired))->ExtraKinds.empty()) << "none by default";
  using Kinds = std::vector<uint16_t>;
  struct Case {
    std::string text;
    // Left empty in the failing cases, where it is not compared.
    Kinds want;
    std::string badItem;  // not empty: start-up stops naming it
  } cases[] = {
      {"", {}, ""},
      {"7", {7}, ""},
      {"1111, 9 ,11,7", {7, 9, 11, 1111}, ""},
      {"30000-30002,30001,0", {0, 30000, 30001, 30002}, ""},
      {"65535,40000-40000", {40000, 65535}, ""},
      {"7,,9,", {7, 9}, ""},
      {"7,reactions", {}, "reactions"},
      {"65536", {}, "65536"},
      {"-1", {}, "-1"},
      {"+7", {}, "+7"},
      {"0x10", {}, "0x10"},
      {"30999-30000", {}, "30999-30000"},
      {"1-2-3", {}, "1-2-3"},
      {"5-", {}, "5-"},
      {"10 - 20", {}, "10 - 20"},
      {"1, 7.5", {}, "7.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto vars = kRequired;
    vars["EXTRA_KINDS"] = c.text;
    auto s = readSettings(envOf(vars));
    ASSERT_EQ(s.ok(), c.badItem.empty());
    if (s.ok()) EXPECT_EQ(s->ExtraKinds, c.want);
    else EXPECT_EQ(s.status().message(), "EXTRA_KINDS: '" + c.badItem + "' is not a kind or a range of kinds");
  }
}

TEST(Settings, LoginMaxAge) {
  // 7 * 24 * 3600 = 604800 seconds.
  EXPECT_EQ(readSettings(envOf(kRequired))->LoginMaxAge, 604800) << "7 days by default";
  struct Case {
    std::string text;
    std::optional<int64_t> want;  // nullopt: start-up stops
  } cases[] = {
      {"3600", 3600}, {"1", 1}, {"0x10", 16}, {"0", std::nullopt}, {"-5", std::nullopt},
      {"a week", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto vars = kRequired;
    vars["LOGIN_MAX_AGE"] = c.text;
    auto s = readSettings(envOf(vars));
    ASSERT_EQ(s.ok(), c.want.has_value()) << (s.ok() ? "" : s.status().message());
    // The age has to be at least 1, so "0" fails although it is an integer. Only the variable's
    // name is looked for in the message.
    if (c.want) EXPECT_EQ(s->LoginMaxAge, *c.want);
    else EXPECT_NE(s.status().message().find("LOGIN_MAX_AGE"), std::string::npos) << s.status().message();
  }
}

}  // namespace
}  // namespace tiervale::app
