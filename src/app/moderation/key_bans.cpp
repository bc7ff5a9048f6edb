#include "app/moderation/key_bans.h"

#include <fmt/format.h>

#include <optional>

#include "app/membership/membership_actions.h"
#include "app/membership/pubkey_bans.h"
#include "app/moderation/event_bans.h"
#include "util/unix_time.h"

namespace tiervale::app {
namespace {

using notehold::Ban;
using notehold::BanType;

}  // namespace

util::Status banPubkey(const Moderator& m, const std::string& by, const std::string& key,
                       const std::string& reason, std::string_view door) {
  const bool member = m.whitelist.isPublicKeyInWhitelist(key);
  if (member && !mayRemoveMember(m, by, key))
    return util::Status::error("not allowed: insufficient permissions to delete this");
  if (!member && !isRoot(m, by))
    return util::Status::error("not allowed: a key outside the tree is banned by the root alone");
  // The ban first: from then on no door lets the key back in, also while it is removed.
  Ban ban{BanType::Pubkey, key, "", by, util::unixNow(), reason};
  util::Status st = m.actions.ban(ban, kMaxBans, door);
  if (st.is(notehold::ErrBanListFull))
    return util::Status::wrap(
        fmt::format("ban list is full (at most {} entries): lift old ones with tiervale bans remove", kMaxBans), st);
  if (!st.ok()) return st;
  m.log.info("moderation: pubkey banned", {{"by", by}, {"pubkey", key}, {"reason", reason}, viaDoor(door)});
  return {};
}

util::Status unbanPubkey(const Moderator& m, const std::string& by, const std::string& key,
                         std::string_view door) {
  // The entry is read before it is removed because the right to lift depends on what it records.
  // Lifting only drops the entry and does not put the key back into the tree.
  util::Result<std::optional<Ban>> found = m.db.GetBan(BanType::Pubkey, key);
  if (!found.ok()) return util::Status::wrap("failed to read the ban list", found.status());
  if (!*found) return notehold::ErrNoSuchBan;
  if (!mayLiftBan(m.whitelist, **found, by))
    return util::Status::error("not allowed: only the member who banned the key, or one above it, may lift its ban");
  if (util::Status st = m.db.RemoveBan(BanType::Pubkey, key); !st.ok()) return st;
  m.log.info("moderation: pubkey ban lifted", {{"by", by}, {"pubkey", key}, viaDoor(door)});
  return {};
}

util::Result<std::vector<Ban>> bannedPubkeysFor(const Moderator& m, const std::string& by) {
  util::Result<std::vector<Ban>> bans = m.db.ListBans(BanType::Pubkey);
  if (!bans.ok()) return util::Status::wrap("failed to read the ban list", bans.status());
  std::vector<Ban> out;
  for (Ban& ban : *bans)
    if (mayLiftBan(m.whitelist, ban, by)) out.push_back(std::move(ban));
  return out;
}

}  // namespace tiervale::app
