#include "app/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "app/web/assets.h"
#include "client/relay_url.h"
#include "nostr/crypto.h"
#include "nostr/nip19.h"
#include "util/hex.h"

namespace tiervale::app {
namespace {

// Underscores may stand only between digits (a base prefix counts as a digit).
bool underscoresBetweenDigits(std::string_view s, bool hex, size_t start) {
  // After a base prefix an underscore may come first, so "0x_1F" passes; without one the '^' makes
  // "_1" fail. An octal number is scanned from its leading 0, which lets "0_7" pass.
  char saw = start ? '0' : '^';
  for (size_t i = start; i < s.size(); i++) {
    char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (hex && std::isxdigit(static_cast<unsigned char>(c)))) {
      saw = '0';
    } else if (c == '_') {
      // The character before must be a digit, which refuses "1__2" at its second underscore.
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // A trailing underscore, as in "12_", has no digit after it.
  return saw != '_';
}

// The distinction only changes the wording of an error message; either one means that no number
// was produced.
enum class IntError { None, Syntax, Range };

// Reads an optional sign, an optional base prefix (0x, 0o, 0b, or a bare 0 for octal) and digits.
// "010" is therefore 8, and "08" is a syntax error. On failure out is left unwritten, so callers
// must check the result before reading it.
IntError parseInt64(std::string_view text, int64_t& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntError::Syntax;
  int base = 10;
  size_t start = 0;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, start = 2;
    else if (p == 'o') base = 8, start = 2;
    else if (p == 'b') base = 2, start = 2;
    else base = 8, start = 1;
  }
  if (!underscoresBetweenDigits(s, base == 16, start == 2 ? 2 : 0)) return IntError::Syntax;
  uint64_t value = 0;
  // For "0x" nothing ever sets this, so a prefix without digits is refused below.
  bool any = start == 1;  // the leading 0 of an octal number is a digit itself
  bool overflow = false;
  for (size_t i = start; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') continue;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return IntError::Syntax;
    if (d >= base) return IntError::Syntax;
    any = true;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. The scan goes on
    // after an overflow so that a bad character further on is still reported as Syntax, not Range.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    else value = value * base + d;
  }
  if (!any) return IntError::Syntax;
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || value > limit) return IntError::Range;
  // Negating while still unsigned avoids signed overflow for the lowest int64, whose magnitude has
  // no positive int64 form.
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return IntError::None;
}

// Splits at commas, trims spaces and tabs, and drops items left empty: "a, ,b," gives "a" and "b",
// and an empty string gives an empty list.
std::vector<std::string> splitList(const std::string& value) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string::npos) comma = value.size();
    std::string item = value.substr(pos, comma - pos);
    size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
    pos = comma + 1;
  }
  return out;
}

// A kind in decimal digits alone, 0 to 65535.
std::optional<uint16_t> parseKind(std::string_view text) {
  uint16_t kind = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), kind);
  // The end check refuses trailing characters such as "7x", and from_chars itself reports numbers
  // above 65535 and takes no sign for an unsigned type.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return kind;
}

// Items "N" and "A-B" (inclusive), expanded, ascending, each kind once.
util::Result<std::vector<uint16_t>> parseKindList(const std::string& value) {
  std::vector<uint16_t> kinds;
  for (const std::string& item : splitList(value)) {
    // Only the first dash splits, so "1-2-3" fails when "2-3" is parsed as a kind. Without a dash,
    // substr up to npos takes the whole item.
    size_t dash = item.find('-');
    std::optional<uint16_t> first = parseKind(std::string_view(item).substr(0, dash));
    std::optional<uint16_t> last =
        dash == std::string::npos ? first : parseKind(std::string_view(item).substr(dash + 1));
    if (!first || !last || *first > *last)
      return util::Status::error(
          fmt::format("EXTRA_KINDS: '{}' is not a kind or a range of kinds", item));
    // The counter is wider than a kind: a uint16_t would wrap from 65535 to 0 and a range ending
    // there would never finish.
    for (uint32_t k = *first; k <= *last; k++) kinds.push_back(static_cast<uint16_t>(k));
  }
  std::sort(kinds.begin(), kinds.end());
  // unique removes only neighbouring duplicates, so it relies on the sort: "3-5,4" becomes 3, 4,
  // 5.
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

// A public key in hex (either case) or as an npub, in lower-case hex.
util::Result<std::string> parseKey(const char* variable, const std::string& item) {
  std::string key = util::lowerHex(nostr::decodeNpub(item).value_or(item));
  if (!nostr::isValidPublicKey(key))
    return util::Status::error(
        fmt::format("{}: '{}' is not a public key (64 hex digits or npub)", variable, item));
  return key;
}

}  // namespace

std::optional<int64_t> parseInteger(const std::string& text) {
  int64_t v;
  if (parseInt64(text, v) != IntError::None) return std::nullopt;
  return v;
}

EnvLookup processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied, because a later change to the environment may invalidate getenv's pointer.
    return std::string(v);
  };
}

util::Result<Settings> readSettings(const EnvLookup& env) {
  Settings s;
  struct TextField {
    const char* variable;
    std::string Settings::*field;
    bool required;
  };
  static const TextField kText[] = {
      {"PORT", &Settings::Port, false},
      {"DOMAIN", &Settings::Domain, true},
      {"RELAY_NAME", &Settings::RelayName, true},
      {"RELAY_PUBKEY", &Settings::RelayPubkey, true},
      {"RELAY_DESCRIPTION", &Settings::RelayDescription, false},
      {"RELAY_CONTACT", &Settings::RelayContact, false},
      {"RELAY_ICON", &Settings::RelayIcon, false},
      {"DATABASE_PATH", &Settings::DatabasePath, false},
      {"USERDATA_PATH", &Settings::UserdataPath, false},
      {"MEDIA_PATH", &Settings::MediaPath, false},
      {"RELAY_SECRET_KEY_FILE", &Settings::RelaySecretKeyFile, false},
      {"METRICS_ADDR", &Settings::MetricsAddr, false},
  };
  for (const TextField& f : kText) {
    std::optional<std::string> v = env(f.variable);
    if (v) s.*f.field = *v;
    else if (f.required) return util::Status::error(fmt::format("required key {} missing value", f.variable));
  }

  // One key has one spelling; the membership and the pages compare keys as text.
  s.RelayPubkey = util::lowerHex(s.RelayPubkey);

  struct IntegerField {
    const char* variable;
    const char* field;
    int64_t Settings::*member;
  };
  static const IntegerField kIntegers[] = {
      {"MAX_INVITES_PER_PERSON", "MaxInvitesPerPerson", &Settings::MaxInvitesPerPerson},
      {"LOGIN_MAX_AGE", "LoginMaxAge", &Settings::LoginMaxAge},
      {"INVITE_CODE_MAX_AGE", "InviteCodeMaxAge", &Settings::InviteCodeMaxAge},
      {"MAX_CONNECTIONS_PER_IP", "MaxConnectionsPerIp", &Settings::MaxConnectionsPerIp},
      {"MAX_CONNECTIONS", "MaxConnections", &Settings::MaxConnections},
      {"EVENTS_PER_SECOND", "EventsPerSecond", &Settings::EventsPerSecond},
      {"EVENT_BURST", "EventBurst", &Settings::EventBurst},
      {"REQS_PER_SECOND", "ReqsPerSecond", &Settings::ReqsPerSecond},
      {"REQ_BURST", "ReqBurst", &Settings::ReqBurst},
      {"MAX_OUTSIDER_REPORTS_PER_HOUR", "MaxOutsiderReportsPerHour",
       &Settings::MaxOutsiderReportsPerHour},
      {"GIFT_WRAPS_PER_SECOND", "GiftWrapsPerSecond", &Settings::GiftWrapsPerSecond},
      {"GIFT_WRAP_BURST", "GiftWrapBurst", &Settings::GiftWrapBurst},
      {"MAX_INBOX_WRAPS", "MaxInboxWraps", &Settings::MaxInboxWraps},
      {"MEDIA_MAX_BLOB_SIZE", "MediaMaxBlobSize", &Settings::MediaMaxBlobSize},
      {"MEDIA_MAX_MEMBER_BYTES", "MediaMaxMemberBytes", &Settings::MediaMaxMemberBytes},
      {"MEDIA_MAX_TOTAL_BYTES", "MediaMaxTotalBytes", &Settings::MediaMaxTotalBytes},
      {"MEDIA_UPLOADS_PER_IP", "MediaUploadsPerIp", &Settings::MediaUploadsPerIp},
  };
  for (const IntegerField& f : kIntegers) {
    std::optional<std::string> v = env(f.variable);
    if (!v) continue;
    int64_t n;
    IntError e = parseInt64(*v, n);
    if (e != IntError::None)
      return util::Status::error(fmt::format("assigning {} to {}: converting '{}' to type int64: {}",
                                             f.variable, f.field, *v,
                                             e == IntError::Range ? "value out of range" : "invalid syntax"));
    s.*f.member = n;
  }
  // A negative bound means nothing; 0 turns a limit off, -1 (only MAX_CONNECTIONS's
  // default) derives it from the descriptor limit.
  for (const IntegerField& f : kIntegers) {
    bool limit = f.member != &Settings::MaxInvitesPerPerson && f.member != &Settings::LoginMaxAge &&
                 f.member != &Settings::InviteCodeMaxAge;
    int64_t least = f.member == &Settings::MaxConnections && !env(f.variable) ? -1 : 0;
    if (limit && s.*f.member < least)
      return util::Status::error(fmt::format("{} must not be negative, not {}", f.variable, s.*f.member));
  }
  // A login that is never valid would lock every member out of the pages.
  if (s.LoginMaxAge < 1)
    return util::Status::error(
        fmt::format("LOGIN_MAX_AGE must be at least 1 (seconds), not {}", s.LoginMaxAge));
  if (s.InviteCodeMaxAge < 1)
    return util::Status::error(
        fmt::format("INVITE_CODE_MAX_AGE must be at least 1 (seconds), not {}", s.InviteCodeMaxAge));

  if (std::optional<std::string> v = env("READ_ACCESS")) {
    if (*v != "public" && *v != "members")
      return util::Status::error(fmt::format("READ_ACCESS must be public or members, not '{}'", *v));
    s.MembersOnlyReading = *v == "members";
  }
  s.MediaMembersOnly = s.MembersOnlyReading;
  if (std::optional<std::string> v = env("MEDIA_READ_ACCESS")) {
    if (*v != "public" && *v != "members")
      return util::Status::error(fmt::format("MEDIA_READ_ACCESS must be public or members, not '{}'", *v));
    s.MediaMembersOnly = *v == "members";
  }

  if (std::optional<std::string> v = env("ROOM_CREATORS")) {
    if (*v != "members" && *v != "root")
      return util::Status::error(fmt::format("ROOM_CREATORS must be members or root, not '{}'", *v));
    s.OnlyRootCreatesRooms = *v == "root";
  }

  if (std::optional<std::string> v = env("EXTRA_KINDS")) {
    auto kinds = parseKindList(*v);
    if (!kinds.ok()) return kinds.status();
    s.ExtraKinds = std::move(*kinds);
  }

  if (std::optional<std::string> v = env("TRUSTED_PROXIES")) {
    auto proxies = relay::parseTrustedProxies(*v);
    if (!proxies.ok()) return util::Status::wrap("TRUSTED_PROXIES", proxies.status());
    s.TrustedProxies = std::move(*proxies);
  }

  auto list = [&](const char* variable, std::vector<std::string> fallback) {
    std::optional<std::string> v = env(variable);
    return v ? splitList(*v) : fallback;
  };
  s.RelayListRelays = list("RELAY_LIST_RELAYS", {"wss://purplepag.es", "wss://user.kindpag.es"});
  s.ProfileRelays = list("PROFILE_RELAYS",
                         {"wss://purplepag.es", "wss://user.kindpag.es", "wss://relay.damus.io"});
  std::optional<std::string> allow = env("ALLOW_PRIVATE_RELAYS");
  s.AllowPrivateRelays = allow && (*allow == "1" || *allow == "true");

  auto text = [&](const char* variable, std::string_view fallback) {
    std::optional<std::string> v = env(variable);
    return v ? *v : std::string(fallback);
  };
  s.ProfileViewerUrl = text("PROFILE_VIEWER_URL", "https://njump.me/");
  // The relay's own pinned copies, unless the operator names others.
  s.TailwindUrl = text("TAILWIND_URL", embeddedAsset("tailwind").path);
  s.HtmxUrl = text("HTMX_URL", embeddedAsset("htmx").path);
  s.HyperscriptUrl = text("HYPERSCRIPT_URL", embeddedAsset("hyperscript").path);
  s.PageLang = text("PAGE_LANG", "en");
  // A language tag: letters, digits and hyphens, starting with a letter.
  if (s.PageLang.empty() || s.PageLang.size() > 35 || !std::isalpha(static_cast<unsigned char>(s.PageLang[0])) ||
      !std::all_of(s.PageLang.begin(), s.PageLang.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '-'; }))
    return util::Status::error(fmt::format("PAGE_LANG must be a language tag such as en or pt-BR, not '{}'", s.PageLang));

  s.SyncFrom = list("SYNC_FROM", {});
  if (std::optional<std::string> v = env("SYNC_INTERVAL")) {
    int64_t n;
    if (parseInt64(*v, n) != IntError::None || n < 1)
      return util::Status::error(fmt::format(
          "SYNC_INTERVAL must be a whole number of seconds, at least 1; got '{}'", *v));
    s.SyncInterval = n;
  }
  s.ReplicaOf = text("REPLICA_OF", "");
  if (!s.ReplicaOf.empty()) {
    if (!client::relayAddress(s.ReplicaOf))
      return util::Status::error(
          fmt::format("REPLICA_OF must be a ws:// or wss:// URL; got '{}'", s.ReplicaOf));
    // A replica deletes what its primary lacks: events pulled from any other relay
    // would be deleted again every round.
    for (const std::string& url : s.SyncFrom)
      if (client::normalizeUrl(url) != client::normalizeUrl(s.ReplicaOf))
        return util::Status::error(fmt::format(
            "SYNC_FROM cannot name another relay on a replica (REPLICA_OF={}); got '{}'",
            s.ReplicaOf, url));
    s.SyncFrom.clear();
  }
  for (const std::string& item : list("REPLICA_KEYS", {})) {
    auto key = parseKey("REPLICA_KEYS", item);
    if (!key.ok()) return key.status();
    s.ReplicaKeys.push_back(std::move(*key));
  }
  if (std::string self = text("PRIMARY_SELF", ""); !self.empty()) {
    auto key = parseKey("PRIMARY_SELF", self);
    if (!key.ok()) return key.status();
    s.PrimarySelf = std::move(*key);
  }
  if (std::optional<std::string> v = env("REPLICA_DAILY_DELETE_PERCENT")) {
    int64_t n;
    if (parseInt64(*v, n) != IntError::None || n < 0 || n > 100)
      return util::Status::error(fmt::format(
          "REPLICA_DAILY_DELETE_PERCENT must be a whole number from 0 to 100; got '{}'", *v));
    s.ReplicaDailyDeletePercent = n;
  }
  return s;
}

}  // namespace tiervale::app
