// Private messages among members (NIP-17 over NIP-59 gift wraps): the relay is the
// members' inbox. A gift wrap (kind 1059) is signed by a one-time key, so what decides is
// its one "p" tag, the recipient: it is taken from any key when that names a member, and
// read only by a connection authenticated as that member, through every door (REQ, live,
// reconciliation; the framework's audience and reader filter rules).
//
// Thread-safety: every rule may be called from many threads at once. The Whitelist, the
// MemberReaders and the store must outlive the installed rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/membership/member_readers.h"
#include "app/membership/whitelist.h"
#include "nostr/kinds.h"
#include "notehold/lmdb_backend.h"
#include "relay/relay_config.h"

namespace tiervale::app {

using nostr::kGiftWrapKind;
// The most one wrap may hold, as its JSON text.
inline constexpr size_t kMaxGiftWrapBytes = 64 * 1024;

inline constexpr std::string_view kWrapNoRecipient = "invalid: a gift wrap must name its recipient in one p tag";
inline constexpr std::string_view kWrapSeveralRecipients = "invalid: a gift wrap names exactly one recipient (one p tag)";
inline constexpr std::string_view kWrapNotForMember = "restricted: the recipient is not a member of this relay";
inline constexpr std::string_view kWrapTooLarge = "invalid: a gift wrap may hold at most 65536 bytes";
inline constexpr std::string_view kWrapRate = "rate-limited: too many gift wraps from your address, slow down";
inline constexpr std::string_view kInboxFull = "restricted: the recipient's inbox is full";
inline constexpr std::string_view kWrapsNeedAuth = "auth-required: private messages are only for their recipient";

// Whether the kind, by its low 16 bits as the store reads kinds, is a gift wrap.
bool isGiftWrapKind(int64_t kind);

// The key a gift wrap is addressed to: the value of its one "p" tag; nullopt when it has
// none or several.
std::optional<std::string> wrapRecipient(const nostr::Event& wrap);

// Admits every event but gift wraps. A wrap needs one "p" tag (kWrapNoRecipient,
// kWrapSeveralRecipients) naming a member (kWrapNotForMember), and at most
// kMaxGiftWrapBytes (kWrapTooLarge). Its author is never asked about.
relay::EventRule admitGiftWrapsForMembers(const Whitelist& whitelist);

// Refuses (kInboxFull) a wrap for a recipient who holds maxWraps or more already; what is
// stored stays. The count of each recipient is read from the store once and then kept,
// counting the wraps this rule admits; it is read again only when it reaches the bound
// (deleted wraps are counted until then), and a full inbox is believed for 10 s before it
// is read again; a store that cannot be read refuses the wrap. Wraps admitted at the same
// moment may pass the bound by as many.
// maxWraps 0: no bound.
relay::EventRule limitInbox(notehold::LMDBBackend& db, int64_t maxWraps);

// Gift wraps take a bucket per client address (relay::addressKey) of burst, refilled at
// perSecond, in place of the connection's event rate (kWrapRate past it); perSecond 0
// leaves them to the connection's rate.
relay::EventRateRule rateGiftWraps(double perSecond, double burst);

// Only the recipient reads a wrap, authenticated as a member, and the keys that read
// whatever members read (REPLICA_KEYS: a replica keeps the members' inboxes too); a wrap
// for a key that is no member any more, no one.
relay::EventAudience giftWrapAudience(const MemberReaders& readers, const Whitelist& whitelist);

// A filter that names the gift wrap kind: refused before AUTH (kWrapsNeedAuth); after it,
// when it asks for wraps alone, narrowed to those whose "p" is the reader's key (dropped
// when its own "#p" leaves none), so the store reads the reader's inbox through the tag
// index. Filters of several kinds, or none, are left as they are: the audience holds
// back other keys' wraps. A replica key's filters are not narrowed.
relay::ReaderFilterRule narrowWrapsToReader(const MemberReaders& readers);

// A member's deletion request may delete a wrap addressed to it.
relay::DeletionTargetRule deleteOwnInboxWraps(const Whitelist& whitelist);

struct GiftWrapBounds {
  double perSecond = 2;
  double burst = 300;
  int64_t maxInboxWraps = 10000;
};

// Installs the rules above: the rate, the admission (before the members-only rule, which
// lets wraps pass), the inbox bound after it, the audience, the reader filter rule and
// the deletion rule; adds 17 and 59 to the supported NIPs.
void installGiftWraps(relay::RelayConfig& config, const Whitelist& whitelist, const MemberReaders& readers,
                      notehold::LMDBBackend& db, const GiftWrapBounds& bounds);

}  // namespace tiervale::app
