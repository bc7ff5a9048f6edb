// The relay's settings, read once from the environment at start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay/http/trusted_proxies.h"
#include "util/status.h"

namespace tiervale::app {

struct Settings {
  std::string Port = "3334";
  std::string Domain;
  std::string RelayName;
  std::string RelayPubkey;  // in lower case, whatever the variable's spelling
  std::string RelayDescription;
  std::string RelayContact;
  std::string RelayIcon;
  std::string DatabasePath = "./db";
  std::string UserdataPath = "./users.json";
  // The media blobs' directory (app/media/blob_files.h).
  std::string MediaPath = "./media";
  // The relay's own secret key (hex), made on first start; see membership/relay_key.h.
  std::string RelaySecretKeyFile = "./relay.key";
  int64_t MaxInvitesPerPerson = 3;
  // How long an invite code is valid, in seconds (INVITE_CODE_MAX_AGE, at least 1).
  int64_t InviteCodeMaxAge = 7 * 24 * 3600;
  // Peers whose X-Forwarded-* and X-Real-IP headers are believed.
  relay::TrustedProxies TrustedProxies = relay::defaultTrustedProxies();
  // Web login: how old a login event may be, in seconds (LOGIN_MAX_AGE, at least 1).
  int64_t LoginMaxAge = 7 * 24 * 3600;
  // host:port of the metrics listener; empty: none.
  std::string MetricsAddr;
  // READ_ACCESS=members: only members read, over the relay (after NIP-42 AUTH) and on
  // the pages (logged in); "public" (the default): anyone reads.
  bool MembersOnlyReading = false;
  // MEDIA_READ_ACCESS=members: fetching a blob needs a member's authorization; the
  // default follows READ_ACCESS.
  bool MediaMembersOnly = false;
  // ROOM_CREATORS=root: only the root creates rooms; "members" (the default): any member.
  bool OnlyRootCreatesRooms = false;

  // Abuse limits; 0 turns one off.
  int64_t MaxConnectionsPerIp = 100;
  // Open connections in all; -1 (when MAX_CONNECTIONS is absent): the process's
  // descriptor limit less a reserve.
  int64_t MaxConnections = -1;
  int64_t EventsPerSecond = 20;
  int64_t EventBurst = 100;
  int64_t ReqsPerSecond = 20;
  int64_t ReqBurst = 50;
  int64_t MaxOutsiderReportsPerHour = 20;
  // Gift wraps (kind 1059) per client address: a burst, then a rate; and the most kept
  // for one recipient.
  int64_t GiftWrapsPerSecond = 2;
  int64_t GiftWrapBurst = 300;
  int64_t MaxInboxWraps = 10000;
  // Media: the largest blob, the bytes one member's uploads may take (the root's are
  // bounded by the total alone), the bytes of every blob, and the uploads one client
  // address may have under way at once.
  int64_t MediaMaxBlobSize = int64_t{100} << 20;
  int64_t MediaMaxMemberBytes = int64_t{1} << 30;
  int64_t MediaMaxTotalBytes = int64_t{10} << 30;
  int64_t MediaUploadsPerIp = 4;

  // Profile lookup: relays asked for relay lists and for profiles.
  std::vector<std::string> RelayListRelays;
  std::vector<std::string> ProfileRelays;
  bool AllowPrivateRelays = false;  // let members' outbox relays be non-public addresses

  // Web interface: the external profile viewer (npub appended) and the script addresses.
  std::string ProfileViewerUrl;
  std::string TailwindUrl;
  std::string HtmxUrl;
  std::string HyperscriptUrl;
  // PAGE_LANG: the language the logged-in pages declare (<html lang>), a BCP 47 tag.
  std::string PageLang = "en";

  // EXTRA_KINDS: kinds admitted and served besides the built-in table, ascending, each
  // once (ranges expanded).
  std::vector<uint16_t> ExtraKinds;

  // Read replicas: relays this one pulls what it lacks from, and how often (seconds).
  std::vector<std::string> SyncFrom;
  int64_t SyncInterval = 300;
  // REPLICA_OF: the primary this relay is a read replica of (ws:// or wss://); empty:
  // none. A replica pulls from it every SyncInterval, deletes what it no longer holds,
  // takes its member list and refuses every write (app/sync/replica.h).
  std::string ReplicaOf;
  // REPLICA_KEYS: keys (lower-case hex) that read as members read without being members,
  // those of this relay's replicas (membership/member_readers.h).
  std::vector<std::string> ReplicaKeys;
  // PRIMARY_SELF: on a replica, the primary's relay key (lower-case hex); empty: the first
  // one its information document names, then pinned (sync/primary_pin.h).
  std::string PrimarySelf;
  // REPLICA_DAILY_DELETE_PERCENT: on a replica, the most of its events that rounds may
  // delete within any 24 hours, in percent (0 to 100).
  int64_t ReplicaDailyDeletePercent = 10;
};

// Reads a variable: nullopt when absent, the value (possibly empty) when present.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup processEnvironment();

// Fills Settings from the environment, fields in table order; the first failing field
// ends the reading. Errors: "required key %s missing value"; for a malformed integer a
// text naming the variable, the field, the value and the type; for TRUSTED_PROXIES
// "TRUSTED_PROXIES: 'ITEM' is not an address or CIDR range"; for a LOGIN_MAX_AGE below
// 1 (or an INVITE_CODE_MAX_AGE below 1), or a negative limit, a text naming the variable
// and the value; for a READ_ACCESS other than "public" or "members", "READ_ACCESS must be
// public or members, not '%s'" (and MEDIA_READ_ACCESS likewise); for a ROOM_CREATORS other
// than "members" or "root", "ROOM_CREATORS must be members or root, not '%s'"; for an EXTRA_KINDS item that is not a kind (0 to 65535,
// decimal) or a range of them ("A-B", A at most B), "EXTRA_KINDS: 'ITEM' is not a kind or
// a range of kinds"; for a REPLICA_OF that is not a ws:// or wss:// URL, or a SYNC_FROM
// naming another relay beside it, a text naming both; for a REPLICA_KEYS item or a
// PRIMARY_SELF that is no key, "VARIABLE: 'ITEM' is not a public key (64 hex digits or
// npub)"; for a REPLICA_DAILY_DELETE_PERCENT outside 0 to 100, a text naming it.
util::Result<Settings> readSettings(const EnvLookup& env);

// The integer rule of MAX_INVITES_PER_PERSON: sign, base prefix (0x, 0o, 0b, leading 0),
// underscores between digits; nullopt when it does not parse or is out of range.
std::optional<int64_t> parseInteger(const std::string& text);

}  // namespace tiervale::app
