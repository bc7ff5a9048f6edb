/*
 * Bans events by id and deletes the stored copy. banEvent looks the event up, checks the caller's
 * authority and has banAndDelete write the ban and do the delete. The author is saved in the ban
 * as its subject, because unbanEvent needs it to decide who may lift the ban once the event itself
 * is gone. The rule from rejectBannedEvents consults the same ban list for the events it is given.
 */
#include "app/moderation/event_bans.h"

#include <fmt/format.h>

#include <optional>

#include "util/hex.h"
#include "util/unix_time.h"

namespace tiervale::app {

const util::Status ErrRootOnly =
    util::Status::error("not allowed: only the root may ban an event the relay does not hold");


util::Result<std::optional<nostr::Event>> storedEventById(notehold::LMDBBackend& db, const util::Context& ctx,
                                                          const std::string& id) {
  if (!util::isHex(id, 64)) return std::optional<nostr::Event>();
  const std::string lowered = util::lowerHex(id);
  nostr::Filter byId;
  byId.ids = std::vector<std::string>{lowered};
  auto stream = db.QueryEvents(ctx, byId);
  if (!stream.ok()) return stream.status();
  // The store looks ids up by their first 8 bytes.
  for (nostr::Event e; (*stream)->next(e);)
    if (e.id == lowered) return std::optional<nostr::Event>(std::move(e));
  // The loop can also end because ctx stopped the read; without this check that would pass for an
  // event the store does not hold.
  if (ctx.done()) return util::Status::error("stopped");
  return std::optional<nostr::Event>();
}

// The result is true when a stored event was deleted, false when only its id was banned.
util::Result<bool> banEvent(const Moderator& m, const std::string& by, const std::string& id,
                            const std::string& reason) {
  if (!util::isHex(id, 64)) return util::Status::error(fmt::format("invalid id '{}'", id));
  const std::string lowered = util::lowerHex(id);
  auto stored = storedEventById(m.db, util::Context::background(), lowered);
  if (!stored.ok()) return util::Status::wrap("failed to look the event up", stored.status());
  // A stored event needs authority over its author. With none stored there is no author to place
  // in the tree, so only the root may ban the id.
  if (*stored ? !hasAuthorityOverEvent(m, by, **stored) : !isRoot(m, by))
    return *stored ? ErrNoAuthority : ErrRootOnly;
  if (util::Status s = banAndDelete(m, by, lowered, *stored, reason); !s.ok()) return s;
  m.log.info("moderation: event banned",
             {{"by", by}, {"event", lowered}, {"author", *stored ? (*stored)->pubkey : ""}, {"deleted", *stored ? "1" : "0"}});
  return stored->has_value();
}

// Checks no authority itself: the caller must have done so, as banEvent does.
util::Status banAndDelete(const Moderator& m, const std::string& by, const std::string& id,
                          const std::optional<nostr::Event>& stored, const std::string& reason) {
  notehold::Ban ban;
  ban.value = id;
  ban.subject = stored ? stored->pubkey : "";
  ban.by = util::isHex(by, 64) ? util::lowerHex(by) : "";
  ban.createdAt = util::unixNow();
  ban.reason = reason.substr(0, notehold::kMaxBanReasonBytes);
  // The ban first: a save queued after it is refused, so once the delete below is done
  // nothing can bring the event back.
  if (util::Status s = m.db.PutBan(ban, kMaxBans); !s.ok()) {
    if (s.is(notehold::ErrBanListFull))
      return util::Status::wrap(
          fmt::format("ban list is full (at most {} entries): lift old ones with tiervale bans remove", kMaxBans),
          s);
    return s;
  }
  if (stored) {
    // When the delete fails the ban stays in place, and the wrapped text tells the caller so.
    if (util::Status s = m.db.DeleteEvent(util::Context::background(), *stored); !s.ok())
      return util::Status::wrap("banned, but failed to delete the event", s);
  }
  return {};
}

util::Status unbanEvent(const Moderator& m, const std::string& by, const std::string& id) {
  auto ban = m.db.GetBan(notehold::BanType::Event, id);
  if (!ban.ok()) return ban.status();
  if (!*ban) return notehold::ErrNoSuchBan;
  const std::string& author = (*ban)->subject;
  // Authority over the event's author counts, not having made the ban. An empty subject, left by a
  // ban of an event that was not stored, gives no author to check, so only the root may lift it.
  if (!isRoot(m, by) && (author.empty() || !hasAuthorityOver(m, by, author)))
    return ErrNoAuthority;
  if (util::Status s = m.db.RemoveBan(notehold::BanType::Event, id); !s.ok()) return s;
  m.log.info("moderation: ban lifted", {{"by", by}, {"event", (*ban)->value}});
  return {};
}

util::Result<std::vector<notehold::Ban>> listBannedEvents(const Moderator& m) {
  return m.db.ListBans(notehold::BanType::Event);
}

// The rule keeps a reference to db, which must outlive it.
relay::EventRule rejectBannedEvents(notehold::LMDBBackend& db) {
  return [&db](const util::Context&, const nostr::Event& event) -> relay::RuleResult {
    auto ban = db.GetBan(notehold::BanType::Event, event.id);
    if (ban.ok() && ban->has_value()) return {true, notehold::ErrBannedEvent.message()};
    return {};
  };
}

}  // namespace tiervale::app
