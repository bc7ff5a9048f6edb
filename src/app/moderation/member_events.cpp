#include "app/moderation/member_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "app/moderation/report_actions.h"
#include "nostr/kinds.h"
#include "util/hex.h"

namespace tiervale::app {
namespace {

// Deletes the events through the writer and waits until every delete is durable.
util::Status deleteAll(notehold::LMDBBackend& db, const std::vector<nostr::Event>& events) {
  // The callbacks hold references to these locals, so the function must not return before the last
  // one has run, even after an error. With no events left starts at 0 and the wait ends at once.
  std::mutex mu;
  std::condition_variable done;
  size_t left = events.size();
  util::Status first;
  for (const nostr::Event& e : events) {
    db.DeleteEventAsync(e, [&](util::Status s) {
      std::lock_guard lock(mu);
      // Only the first failure is kept; later ones still count down, or the wait would never end.
      if (!s.ok() && first.ok()) first = s;
      // Notified while mu is held: otherwise the waiter could see 0, return and destroy done
      // before the notify ran.
      if (--left == 0) done.notify_one();
    });
  }
  std::unique_lock lock(mu);
  done.wait(lock, [&] { return left == 0; });
  return first;
}

// One round: the newest kDeleteBatch events of the filter.
util::Result<std::vector<nostr::Event>> nextRound(notehold::LMDBBackend& db, nostr::Filter filter) {
  filter.limit = static_cast<int64_t>(kDeleteBatch);
  auto stream = db.QueryAllEvents(util::Context::background(), filter);
  if (!stream.ok()) return stream.status();
  std::vector<nostr::Event> events;
  for (nostr::Event e; (*stream)->next(e);) events.push_back(std::move(e));
  return events;
}

std::vector<nostr::Event> storedAmong(notehold::LMDBBackend& db, const std::vector<std::string>& ids,
                                      size_t from, size_t to) {
  nostr::Filter byId;
  byId.ids = std::vector<std::string>(ids.begin() + from, ids.begin() + to);
  byId.limit = static_cast<int64_t>(to - from);
  std::vector<nostr::Event> events;
  auto stream = db.QueryAllEvents(util::Context::background(), byId);
  if (!stream.ok()) return events;
  for (nostr::Event e; (*stream)->next(e);) events.push_back(std::move(e));
  return events;
}

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) out += (out.empty() ? "" : ",") + k;
  return out;
}


}  // namespace

EventDeletion deleteEventsMatching(notehold::LMDBBackend& db, const nostr::Filter& filter) {
  EventDeletion out;
  std::string lastNewest;
  for (;;) {
    auto round = nextRound(db, filter);
    if (!round.ok()) {
      out.error = util::Status::wrap("failed to read the events to delete", round.status());
      return out;
    }
    if (round->empty()) return out;
    // A round that finds the newest event of the last one again deleted nothing.
    if (round->front().id == lastNewest) {
      out.error = util::Status::error("an event could not be deleted: " + lastNewest);
      return out;
    }
    lastNewest = round->front().id;
    if (util::Status s = deleteAll(db, *round); !s.ok()) {
      out.error = util::Status::wrap("failed to delete events", s);
      return out;
    }
    out.deleted += round->size();
  }
}

namespace {

// Deletes every stored event of each key's filter, in rounds.
EventDeletion deleteRounds(notehold::LMDBBackend& db, const std::vector<std::string>& keys,
                           nostr::Filter (*of)(const std::string& key)) {
  EventDeletion out;
  for (const std::string& key : keys) {
    if (!util::isHex(key, 64)) continue;
    EventDeletion one = deleteEventsMatching(db, of(util::lowerHex(key)));
    out.deleted += one.deleted;
    if (!one.error.ok()) {
      out.error = one.error;
      return out;
    }
  }
  return out;
}

nostr::Filter byAuthor(const std::string& key) {
  nostr::Filter f;
  f.authors = std::vector<std::string>{key};
  return f;
}

nostr::Filter inboxOf(const std::string& key) {
  nostr::Filter f;
  f.kinds = std::vector<int64_t>{nostr::kGiftWrapKind};
  f.tags["p"] = {key};
  return f;
}

}  // namespace

EventDeletion deleteEventsOf(notehold::LMDBBackend& db, const std::vector<std::string>& keys) {
  return deleteRounds(db, keys, byAuthor);
}

EventDeletion deleteInboxesOf(notehold::LMDBBackend& db, const std::vector<std::string>& keys) {
  return deleteRounds(db, keys, inboxOf);
}

uint64_t clearReportsAbout(notehold::LMDBBackend& db, const std::vector<std::string>& keys) {
  uint64_t cleared = 0;
  for (size_t from = 0; from < keys.size(); from += kDeleteBatch) {
    nostr::Filter about;
    about.kinds = std::vector<int64_t>{kReportKindNip56, kReportKindLabel};
    about.tags["p"] = std::vector<std::string>(keys.begin() + static_cast<std::ptrdiff_t>(from),
                                               keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), from + kDeleteBatch)));
    for (;;) {
      about.limit = static_cast<int64_t>(kDeleteBatch);
      auto stream = db.QueryAllEvents(util::Context::background(), about);
      if (!stream.ok()) return cleared;
      std::vector<nostr::Event> round;
      for (nostr::Event e; (*stream)->next(e);) round.push_back(std::move(e));
      if (round.empty() || !deleteAll(db, round).ok()) break;
      cleared += round.size();
      if (round.size() < kDeleteBatch) break;
    }
  }
  return cleared;
}

EventDeletion deleteEventsById(notehold::LMDBBackend& db, const std::vector<std::string>& ids,
                               const util::Context& ctx) {
  EventDeletion out;
  for (size_t from = 0; from < ids.size(); from += kDeleteBatch) {
    if (ctx.done()) {
      out.error = util::Status::error("stopped");
      return out;
    }
    std::vector<nostr::Event> round = storedAmong(db, ids, from, std::min(ids.size(), from + kDeleteBatch));
    if (util::Status s = deleteAll(db, round); !s.ok()) {
      out.error = util::Status::wrap("failed to delete events", s);
      return out;
    }
    out.deleted += round.size();
  }
  return out;
}

namespace {

// A removal step that, when the change asks for the events to go, deletes what `remove`
// finds of the keys.
RemovalStep deletionStep(std::string name, notehold::LMDBBackend& db,
                         EventDeletion (*remove)(notehold::LMDBBackend&, const std::vector<std::string>&)) {
  return {std::move(name), [&db, remove](const LostMembership& lost) {
            StepResult out;
            if (!lost.deleteEvents) return out;
            EventDeletion d = remove(db, lost.keys);
            out.deleted = d.deleted;
            out.error = d.error;
            return out;
          }};
}

}  // namespace

RemovalStep eventDeletionStep(notehold::LMDBBackend& db) {
  return deletionStep("deleting the events", db, deleteEventsOf);
}

RemovalStep inboxDeletionStep(notehold::LMDBBackend& db) {
  return deletionStep("deleting the inboxes", db, deleteInboxesOf);
}

util::Result<MemberRemoval> removeMember(const Moderator& m, const std::string& by,
                                         const std::string& key, bool deleteEvents, std::string_view door) {
  MemberRemoval out;
  RemovalOutcome outcome;
  if (util::Status st = m.actions.remove(by, key, door, deleteEvents, &outcome); !st.ok()) return st;
  out.removed = std::move(outcome.removed);
  out.events = {outcome.deleted, outcome.error};
  out.reportsCleared = clearReportsAbout(m.db, out.removed);
  std::vector<util::LogField> fields = {{"by", by},
                                        {"member", out.removed.front()},
                                        {"removed", std::to_string(out.removed.size())},
                                        {"keys", joined(out.removed)},
                                        {"deleted", std::to_string(out.events.deleted)}};
  if (!out.events.error.ok()) fields.insert(fields.begin(), util::errorField(out.events.error));
  m.log.info("moderation: member removed", std::move(fields));
  return out;
}

util::Result<MemberRemoval> deleteFormerMemberEvents(const Moderator& m, const std::string& by,
                                                     const std::string& key, std::string_view door) {
  if (!isMemberNow(m, by)) return ErrNotAMemberNow;
  if (m.whitelist.isPublicKeyInWhitelist(key)) return ErrStillMember;
  bool allowed = isRoot(m, by);
  auto above = [&](const std::string& who) {
    return !who.empty() && (who == util::lowerHex(by) || m.whitelist.isAncestorOf(by, who));
  };
  if (!allowed) {
    auto ban = m.db.GetBan(notehold::BanType::Pubkey, util::lowerHex(key));
    if (!ban.ok()) return util::Status::wrap("failed to read the ban list", ban.status());
    allowed = *ban && above((*ban)->by);
  }
  if (!allowed && m.actions.journal())
    if (auto record = m.actions.journal()->removalOf(key)) allowed = above(record->by);
  if (!allowed)
    return util::Status::error("not allowed: only the root, or whoever banned or removed the key, may delete its events");
  RemovalOutcome outcome;
  if (util::Status st = m.actions.purge(by, key, door, &outcome); !st.ok()) return st;
  MemberRemoval out;
  out.removed = std::move(outcome.removed);
  out.events = {outcome.deleted, outcome.error};
  return out;
}

}  // namespace tiervale::app
