// Bans: ids the store refuses to save, kept in the database itself (the table "bans"), so
// that they last across restarts, backups and restores as the events do. An entry has a
// type, so that other things than event ids (public keys) can share the table; the store
// enforces event bans only: a save of an event whose id is banned fails with
// ErrBannedEvent inside the write transaction, so no save can slip in between a ban and
// the delete that follows it.
//
// Who may ban, and how many bans there may be, is the caller's to decide: the store only
// refuses a new entry past the bound the caller gives, in the same transaction that
// counts them.
#pragma once

#include <cstdint>
#include <string>

#include "util/status.h"

namespace tiervale::notehold {

// Changing these values changes stored data (the first byte of every key of "bans").
enum class BanType : uint8_t {
  Event = 1,   // value: an event id
  Pubkey = 2,  // value: a public key (not enforced by the store)
};

struct Ban {
  BanType type = BanType::Event;
  std::string value;    // 64 hex digits (stored as 32 bytes, read back in lower case)
  std::string subject;  // an event ban: the event's author when known, 64 hex digits; else ""
  std::string by;       // who banned it, 64 hex digits; "" for the operator
  int64_t createdAt = 0;  // unix seconds
  std::string reason;   // at most kMaxBanReasonBytes
};

inline constexpr size_t kMaxBanReasonBytes = 1024;

// "blocked: this event was removed by a moderator": a save of a banned id.
extern const util::Status ErrBannedEvent;
// "ban list is full": a new ban past the caller's bound.
extern const util::Status ErrBanListFull;
// "no such ban": a removal of a ban that is not there.
extern const util::Status ErrNoSuchBan;

}  // namespace tiervale::notehold
