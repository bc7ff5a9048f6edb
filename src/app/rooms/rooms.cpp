#include "app/rooms/rooms.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "app/moderation/event_bans.h"
#include "app/moderation/member_events.h"
#include "app/rooms/room_events.h"
#include "notehold/store.h"
#include "util/hex.h"
#include "util/unix_time.h"

namespace tiervale::app {

namespace {

relay::EventReply refuse(std::string message) { return {false, std::move(message)}; }

// The most moderation events a rebuild replays.
constexpr int64_t kMaxReplayed = 10'000'000;

// Saves the change (with its room row), when there is one, and then the room's state
// events through the writer at once, so that they share a commit, and waits for all of
// them. The result is the change's; the state events' first failure other than an older
// version (a later change stored first) goes to stateError.
util::Status saveChange(notehold::LMDBBackend& db, const nostr::Event* change, notehold::RoomRow row,
                        const std::vector<nostr::Event>& state, util::Status& stateError) {
  std::mutex mu;
  std::condition_variable done;
  size_t left = state.size() + (change ? 1 : 0);
  if (left == 0) return {};
  util::Status result;
  auto finish = [&](util::Status s, bool isChange) {
    std::lock_guard lock(mu);
    if (isChange) result = std::move(s);
    else if (!s.ok() && !s.is(notehold::ErrReplaced) && !s.is(notehold::ErrDupEvent) && stateError.ok()) stateError = s;
    if (--left == 0) done.notify_one();
  };
  if (change) db.SaveEventWithRoomsAsync(*change, {std::move(row)}, [&](util::Status s) { finish(std::move(s), true); });
  for (const nostr::Event& e : state) db.SaveEventAsync(e, [&](util::Status s) { finish(std::move(s), false); });
  std::unique_lock lock(mu);
  done.wait(lock, [&] { return left == 0; });
  return result;
}

std::string_view changeName(int64_t kind) {
  switch (kind) {
    case kPutUserKind: return "rooms: member put";
    case kRemoveUserKind: return "rooms: member removed";
    case kEditMetadataKind: return "rooms: metadata edited";
    case kDeleteEventKind: return "rooms: event deleted";
    case kCreateRoomKind: return "rooms: room created";
    case kDeleteRoomKind: return "rooms: room deleted";
    case kCreateInviteKind: return "rooms: invite code made";
    default: return "rooms: change";
  }
}

// The order a rebuild replays in: by time; within a second a creation first and a
// deletion last.
bool replayedBefore(const nostr::Event& a, const nostr::Event& b) {
  auto rank = [](const nostr::Event& e) { return e.kind == kCreateRoomKind ? 0 : e.kind == kDeleteRoomKind ? 2 : 1; };
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  return a.id < b.id;
}

}  // namespace

Rooms::Rooms(const Moderator& moderator, RelayKey key, bool onlyRootCreates, const util::Logger& log)
    : moderator_(moderator), key_(std::move(key)), onlyRootCreates_(onlyRootCreates), log_(log),
      signer_(key_.publicHex) {}

std::string Rooms::stateSigner() const {
  std::shared_lock lock(mu_);
  return signer_;
}

void Rooms::follow(const std::string& primarySelf) {
  nostr::Filter state;
  state.authors = std::vector<std::string>{primarySelf};
  state.kinds = std::vector<int64_t>{kRoomMetadataKind, kRoomAdminsKind, kRoomMembersKind};
  state.limit = kMaxReplayed;
  auto stream = moderator_.db.QueryAllEvents(util::Context::background(), state);
  if (!stream.ok()) {
    log_.warn("rooms: the primary's rooms could not be read; the old ones are kept", {util::errorField(stream.status())});
    return;
  }
  std::map<std::string, std::vector<nostr::Event>> stateOf;
  for (nostr::Event e; (*stream)->next(e);)
    if (const nostr::Tag* d = nostr::firstTag(e, "d")) stateOf[(*d)[1]].push_back(std::move(e));
  std::map<std::string, RoomPtr> rooms;
  for (const auto& [id, events] : stateOf)
    if (std::optional<Room> room = roomFromStateEvents(id, events))
      rooms[id] = std::make_shared<const Room>(std::move(*room));
  std::unique_lock lock(mu_);
  bool changed = signer_ != primarySelf || rooms.size() != rooms_.size() ||
                 !std::equal(rooms.begin(), rooms.end(), rooms_.begin(), [](const auto& a, const auto& b) {
                   return a.first == b.first && encodeRoom(*a.second) == encodeRoom(*b.second);
                 });
  rooms_ = std::move(rooms);
  signer_ = primarySelf;
  const size_t count = rooms_.size();
  lock.unlock();
  if (changed) log_.info("rooms: followed the primary's rooms", {{"rooms", std::to_string(count)}, {"self", primarySelf}});
}

RoomJudge Rooms::judge() const {
  RoomJudge j;
  j.isCommunityMember = [this](const std::string& key) { return moderator_.whitelist.isPublicKeyInWhitelist(key); };
  j.treeAuthority = [this](const std::string& actor, const std::string& target) {
    return hasAuthorityOver(moderator_, actor, target);
  };
  j.root = util::lowerHex(moderator_.rootKey);
  j.onlyRootCreates = onlyRootCreates_;
  return j;
}

void Rooms::setBroadcast(std::function<void(const nostr::Event&)> broadcast) {
  std::lock_guard lock(broadcastMu_);
  broadcast_ = std::move(broadcast);
}

std::shared_ptr<const Room> Rooms::find(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = rooms_.find(id);
  return it == rooms_.end() ? nullptr : it->second;
}

std::optional<relay::EventReply> Rooms::answer(const nostr::Event& e) {
  if (isRoomStateKind(e.kind)) return refuse("blocked: only the relay publishes room state (kinds 39000 to 39003)");
  if (!isRoomModerationKind(e.kind) && e.kind != kRoomJoinKind && e.kind != kRoomLeaveKind) return std::nullopt;
  if (std::optional<std::string> late = checkRoomDate(e, util::unixNow())) return refuse(std::move(*late));
  if (!isValidRoomId(roomIdOf(e))) return refuse("invalid: an h tag must name the room: " + std::string(kRoomIdRule));
  if (!moderator_.whitelist.isPublicKeyInWhitelist(e.pubkey))
    return refuse("restricted: you are not a member of this relay");
  if (e.kind == kRoomJoinKind) return join(e);
  if (e.kind == kRoomLeaveKind) return leave(e);
  return moderate(e);
}

util::Result<std::vector<nostr::Event>> Rooms::commit(const nostr::Event& e, const std::string& id,
                                                      std::optional<Room> next) {
  // A duplicate is found before anything is sent: the state events go with the change.
  auto stored = storedEventById(moderator_.db, util::Context::background(), e.id);
  if (!stored.ok()) return stored.status();
  if (stored->has_value()) return notehold::ErrDupEvent;
  notehold::RoomRow row{id, ""};
  std::vector<nostr::Event> state;
  if (next) {
    next->stamp = std::max(util::unixNow(), next->stamp + 1);
    row.value = encodeRoom(*next);
    state = roomStateEvents(key_, *next);
  }
  util::Status stateError;
  if (util::Status st = saveChange(moderator_.db, &e, std::move(row), state, stateError); !st.ok()) {
    if (!state.empty())
      log_.warn("rooms: a change was refused by the store; its state events are stored again at the next start",
                {util::errorField(st), {"room", id}});
    return st;
  }
  if (!stateError.ok())
    log_.warn("rooms: the room's state events were not stored (they are at the next start)",
              {util::errorField(stateError), {"room", id}});
  std::unique_lock lock(mu_);
  if (next) rooms_[id] = std::make_shared<const Room>(std::move(*next));
  else rooms_.erase(id);
  return state;
}

void Rooms::publish(const nostr::Event& e, const std::vector<nostr::Event>& state) {
  std::vector<nostr::Event> out;
  // An invite code is for the room's admins alone; it is stored, never sent out.
  if (e.kind != kCreateInviteKind) out.push_back(e);
  out.insert(out.end(), state.begin(), state.end());
  std::function<void(const nostr::Event&)> broadcast;
  {
    std::lock_guard lock(broadcastMu_);
    broadcast = broadcast_;
  }
  if (broadcast)
    for (const nostr::Event& event : out) broadcast(event);
}

void Rooms::logChange(std::string_view what, const nostr::Event& e, const std::string& member,
                      std::string_view door, std::vector<util::LogField> more) const {
  std::vector<util::LogField> fields{{"room", roomIdOf(e)}, {"by", e.pubkey}};
  if (!member.empty()) fields.push_back({"member", member});
  fields.insert(fields.end(), more.begin(), more.end());
  fields.push_back(viaDoor(door));
  log_.info(what, std::move(fields));
}

std::optional<relay::EventReply> Rooms::moderate(const nostr::Event& e) {
  const std::string id = roomIdOf(e);
  std::optional<nostr::Event> target;
  std::string targetId;
  if (e.kind == kDeleteEventKind) {
    if (const nostr::Tag* tag = nostr::firstTag(e, "e")) {
      targetId = util::lowerHex((*tag)[1]);
      auto found = storedEventById(moderator_.db, util::Context::background(), targetId);
      if (!found.ok()) return refuse("error: could not read the event: " + found.status().message());
      target = std::move(found).value();
    }
  }
  std::unique_lock change(changeMu_);
  RoomPtr current = find(id);
  if (std::optional<std::string> refusal = checkModeration(current.get(), e, judge(), target))
    return refuse(std::move(*refusal));
  if (e.kind == kDeleteEventKind) {
    // Removed for good first: a delete-event stored while its target stays would be a lie.
    util::Status st = banAndDelete(moderator_, e.pubkey, targetId, target, "deleted in room " + id);
    if (!st.ok()) return refuse("error: the event could not be removed: " + st.message());
  }
  std::optional<Room> next;
  if (current) next = *current;
  applyModeration(next, e);
  auto state = commit(e, id, std::move(next));
  if (state.status().is(notehold::ErrDupEvent)) return relay::EventReply{true, "duplicate: already have this event"};
  if (!state.ok()) return refuse("error: " + state.status().message());
  change.unlock();

  std::vector<util::LogField> more;
  if (e.kind == kDeleteRoomKind) {
    nostr::Filter inRoom;
    inRoom.tags["h"] = {id};
    EventDeletion deleted = deleteEventsMatching(moderator_.db, inRoom);
    nostr::Filter state;
    state.authors = std::vector<std::string>{key_.publicHex};
    state.kinds = std::vector<int64_t>{kRoomMetadataKind, kRoomAdminsKind, kRoomMembersKind, kRoomRolesKind};
    state.tags["d"] = {id};
    EventDeletion stateDeleted = deleteEventsMatching(moderator_.db, state);
    if (!deleted.error.ok()) more.push_back(util::errorField(deleted.error));
    else if (!stateDeleted.error.ok()) more.push_back(util::errorField(stateDeleted.error));
    more.push_back({"deleted", std::to_string(deleted.deleted)});
  }
  if (e.kind == kDeleteEventKind) more.push_back({"event", targetId});
  publish(e, *state);
  std::string member;
  if (e.kind == kPutUserKind || e.kind == kRemoveUserKind)
    if (const nostr::Tag* p = nostr::firstTag(e, "p")) member = util::lowerHex((*p)[1]);
  logChange(changeName(e.kind), e, member, kDoorRooms, std::move(more));
  return relay::EventReply{true, ""};
}

relay::EventReply Rooms::join(const nostr::Event& e) {
  const std::string id = roomIdOf(e);
  std::unique_lock change(changeMu_);
  RoomPtr current = find(id);
  if (!current) return refuse("invalid: there is no room with this id");
  if (current->isMember(e.pubkey)) return {true, "duplicate: you are already a member of this room"};
  std::string codeMadeBy;
  if (current->closed) {
    const nostr::Tag* code = nostr::firstTag(e, "code");
    if (code == nullptr) return refuse("restricted: this room is closed: joining it needs an invite code from its admins");
    auto it = current->codes.find(roomCodeHash((*code)[1]));
    if (it == current->codes.end()) return refuse("restricted: that invite code is not valid for this room");
    codeMadeBy = it->second.madeBy;
  }
  nostr::Event put = relayPutUser(key_, id, e.pubkey, codeMadeBy, util::unixNow());
  std::optional<Room> next = *current;
  applyModeration(next, put);
  auto state = commit(put, id, std::move(next));
  if (!state.ok()) return refuse("error: " + state.status().message());
  change.unlock();
  publish(put, *state);
  logChange("rooms: member joined", put, e.pubkey, kDoorRooms, {{"code", codeMadeBy.empty() ? "no" : "yes"}});
  return {true, "info: welcome to the room"};
}

relay::EventReply Rooms::leave(const nostr::Event& e) {
  const std::string id = roomIdOf(e);
  std::unique_lock change(changeMu_);
  RoomPtr current = find(id);
  if (!current) return refuse("invalid: there is no room with this id");
  if (!current->isMember(e.pubkey)) return {true, "duplicate: you are not a member of this room"};
  nostr::Event removal = relayRemoveUser(key_, id, e.pubkey, util::unixNow());
  std::optional<Room> next = *current;
  applyModeration(next, removal);
  auto state = commit(removal, id, std::move(next));
  if (!state.ok()) return refuse("error: " + state.status().message());
  change.unlock();
  publish(removal, *state);
  logChange("rooms: member left", removal, e.pubkey, kDoorRooms);
  return {true, "info: you have left the room"};
}

util::Status Rooms::removeFromAllRooms(const std::string& key, std::string_view door) {
  std::vector<std::string> ids;
  util::Status failed;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, room] : rooms_)
      if (room->isMember(key)) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    std::unique_lock change(changeMu_);
    RoomPtr current = find(id);
    if (!current || !current->isMember(key)) continue;
    nostr::Event removal = relayRemoveUser(key_, id, key, util::unixNow());
    std::optional<Room> next = *current;
    applyModeration(next, removal);
    auto state = commit(removal, id, std::move(next));
    if (!state.ok()) {
      log_.warn("rooms: a member who left the community is still in a room",
                {util::errorField(state.status()), {"room", id}, {"member", key}});
      if (failed.ok()) failed = state.status();
      continue;
    }
    change.unlock();
    publish(removal, *state);
    logChange("rooms: member removed", removal, key, door, {{"reason", "left the community"}});
  }
  return failed;
}

RemovalStep roomLeavingStep(Rooms& rooms) {
  return {"leaving the rooms", [&rooms](const LostMembership& lost) {
            StepResult out;
            for (const std::string& key : lost.keys)
              if (util::Status st = rooms.removeFromAllRooms(key, lost.door); !st.ok() && out.error.ok())
                out.error = st;
            return out;
          }};
}

util::Status Rooms::rebuild() {
  nostr::Filter moderation;
  moderation.kinds = std::vector<int64_t>{kPutUserKind,    kRemoveUserKind, kEditMetadataKind, kDeleteEventKind,
                                          kCreateRoomKind, kDeleteRoomKind, kCreateInviteKind};
  moderation.limit = kMaxReplayed;
  auto stream = moderator_.db.QueryAllEvents(util::Context::background(), moderation);
  if (!stream.ok()) return stream.status();
  std::vector<nostr::Event> events;
  for (nostr::Event e; (*stream)->next(e);) events.push_back(std::move(e));
  nostr::Filter state;
  state.authors = std::vector<std::string>{key_.publicHex};
  state.kinds = std::vector<int64_t>{kRoomMetadataKind, kRoomAdminsKind, kRoomMembersKind};
  state.limit = kMaxReplayed;
  auto stateStream = moderator_.db.QueryAllEvents(util::Context::background(), state);
  if (!stateStream.ok()) return stateStream.status();
  std::map<std::string, std::vector<nostr::Event>> stateOf;
  for (nostr::Event e; (*stateStream)->next(e);)
    if (const nostr::Tag* d = nostr::firstTag(e, "d")) stateOf[(*d)[1]].push_back(std::move(e));
  if (events.empty() && stateOf.empty()) return {};

  std::sort(events.begin(), events.end(), replayedBefore);
  std::map<std::string, std::optional<Room>> replayed;
  std::map<std::string, int64_t> uses;  // 9000s that used each code, by the 9009's id
  for (const nostr::Event& e : events) {
    const std::string id = roomIdOf(e);
    if (!isValidRoomId(id)) continue;
    applyModeration(replayed[id], e);
    if (const nostr::Tag* used = nostr::firstTag(e, kCodeUsedTag); used && e.kind == kPutUserKind)
      uses[(*used)[1]]++;
  }
  for (const auto& [id, set] : stateOf)
    if (!replayed.count(id)) replayed[id] = std::nullopt;

  std::vector<notehold::RoomRow> rows;
  std::map<std::string, RoomPtr> rooms;
  for (auto& [id, replay] : replayed) {
    // A room deleted last stays deleted, whatever state events a stop left behind.
    bool deleted = !replay && std::any_of(events.begin(), events.end(), [&, roomId = id](const nostr::Event& e) {
      return e.kind == kDeleteRoomKind && roomIdOf(e) == roomId;
    });
    if (deleted) continue;
    // The relay's latest signed state is exact where the dates of the events are not (a
    // client's clock, several changes within a second); but a big room's members are not
    // all listed: those come from the replay, with the roles of the state.
    bool partial = false;
    std::optional<Room> room = stateOf.count(id) ? roomFromStateEvents(id, stateOf[id], &partial) : std::nullopt;
    if (room && partial && replay) {
      std::map<std::string, std::vector<std::string>> roles = std::move(room->members);
      room->members = std::move(replay->members);
      for (auto& [key, given] : roles)
        if (!given.empty()) room->members[key] = std::move(given);
    }
    if (!room) room = std::move(replay);
    if (!room) continue;
    room->codes.clear();
    for (const nostr::Event& e : events) {
      const nostr::Tag* code = nostr::firstTag(e, "code");
      if (e.kind != kCreateInviteKind || roomIdOf(e) != id || code == nullptr) continue;
      std::optional<Room> one = Room{};
      applyModeration(one, e);
      for (auto& [hash, made] : one->codes) {
        made.usesLeft -= uses[made.madeBy];
        if (made.usesLeft > 0) room->codes[hash] = made;
      }
    }
    room->id = id;
    room->stamp = util::unixNow();
    rows.push_back({id, encodeRoom(*room)});
    rooms[id] = std::make_shared<const Room>(std::move(*room));
  }
  if (util::Status st = moderator_.db.ReplaceRooms(std::move(rows)); !st.ok()) return st;
  log_.info("rooms: rebuilt from the stored moderation events",
            {{"rooms", std::to_string(rooms.size())}, {"events", std::to_string(events.size())}});
  std::unique_lock lock(mu_);
  rooms_ = std::move(rooms);
  return {};
}

util::Status Rooms::load() {
  auto rows = moderator_.db.ListRooms();
  if (!rows.ok()) return rows.status();
  if (rows->empty()) {
    if (util::Status st = rebuild(); !st.ok()) return util::Status::wrap("rebuilding the rooms", st);
  } else {
    std::map<std::string, RoomPtr> rooms;
    for (const notehold::RoomRow& row : *rows) {
      auto room = decodeRoom(row.id, row.value);
      if (!room.ok()) return room.status();
      rooms[row.id] = std::make_shared<const Room>(std::move(room).value());
    }
    std::unique_lock lock(mu_);
    rooms_ = std::move(rooms);
  }
  // The state events a stop between a commit and its publication left behind.
  std::map<std::string, RoomPtr> rooms;
  {
    std::shared_lock lock(mu_);
    rooms = rooms_;
  }
  nostr::Filter state;
  state.authors = std::vector<std::string>{key_.publicHex};
  state.kinds = std::vector<int64_t>{kRoomMetadataKind, kRoomAdminsKind, kRoomMembersKind, kRoomRolesKind};
  state.limit = static_cast<int64_t>(rooms.size() * 4 + 1);
  auto stream = moderator_.db.QueryAllEvents(util::Context::background(), state);
  if (!stream.ok()) return stream.status();
  std::map<std::pair<int64_t, std::string>, nostr::Event> stored;
  for (nostr::Event e; (*stream)->next(e);)
    if (const nostr::Tag* d = nostr::firstTag(e, "d")) stored[{e.kind, (*d)[1]}] = e;
  // A room deleted just before a stop may have left its own.
  for (const auto& [slot, event] : stored) {
    if (rooms.count(slot.second)) continue;
    nostr::Filter gone = state;
    gone.tags["d"] = {slot.second};
    if (EventDeletion deleted = deleteEventsMatching(moderator_.db, gone); !deleted.error.ok()) return deleted.error;
  }
  size_t republished = 0;
  for (const auto& [id, room] : rooms) {
    std::vector<nostr::Event> fresh = roomStateEvents(key_, *room);
    bool same = std::all_of(fresh.begin(), fresh.end(), [&, roomId = id](const nostr::Event& e) {
      auto it = stored.find({e.kind, roomId});
      return it != stored.end() && it->second.tags == e.tags && it->second.created_at == e.created_at;
    });
    if (same) continue;
    util::Status stateError;
    (void)saveChange(moderator_.db, nullptr, {}, fresh, stateError);
    if (!stateError.ok()) return stateError;
    republished++;
  }
  if (republished > 0) log_.info("rooms: state events stored again", {{"rooms", std::to_string(republished)}});
  return {};
}

}  // namespace tiervale::app
