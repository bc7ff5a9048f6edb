#include "app/rooms/room_policy.h"

#include <algorithm>

#include "util/unix_time.h"

namespace tiervale::app {

namespace {

relay::RuleResult admit() { return {}; }
relay::RuleResult reject(std::string message) { return {true, std::move(message)}; }

}  // namespace

relay::EventRule rejectRoomEvents(const Rooms& rooms) {
  return [&rooms](const util::Context&, const nostr::Event& event) {
    const nostr::Tag* h = nostr::firstTag(event, "h");
    if (h == nullptr) return admit();
    std::shared_ptr<const Room> room = rooms.find((*h)[1]);
    if (!room) return reject("invalid: there is no room with this id");
    if (std::optional<std::string> late = checkRoomDate(event, util::unixNow())) return reject(std::move(*late));
    if (room->restricted && !room->isMember(event.pubkey) && event.pubkey != rooms.root())
      return reject("restricted: only members of this room may post in it");
    return admit();
  };
}

namespace {

// The room whose reading the event's audience depends on, with whether only its admins
// read it; null when the event is for everyone.
std::shared_ptr<const Room> audienceRoom(const Rooms& rooms, const nostr::Event& event, bool& adminsOnly) {
  adminsOnly = event.kind == kCreateInviteKind;
  if (isRoomStateKind(event.kind)) {
    const nostr::Tag* d = event.pubkey == rooms.stateSigner() ? nostr::firstTag(event, "d") : nullptr;
    std::shared_ptr<const Room> room = d ? rooms.find((*d)[1]) : nullptr;
    return room && room->hidden ? room : nullptr;
  }
  const nostr::Tag* h = nostr::firstTag(event, "h");
  if (h == nullptr) return nullptr;
  std::shared_ptr<const Room> room = rooms.find((*h)[1]);
  // A hidden room's moderation events say who is in it, as its 39002 does.
  const bool hiddenState = room && room->hidden && isRoomModerationKind(event.kind);
  return room && (room->isPrivate || adminsOnly || hiddenState) ? room : nullptr;
}

// Above every room: the root, and the replica keys, which read what members read.
bool readsEveryRoom(const Rooms& rooms, const MemberReaders& readers, const std::string& key) {
  return !key.empty() && (key == rooms.root() || readers.isReplicaKey(key));
}

bool mayReadRoom(const Rooms& rooms, const MemberReaders& readers, const Room& room, const std::string& key,
                 bool adminsOnly) {
  if (key.empty()) return false;
  if (readsEveryRoom(rooms, readers, key)) return true;
  return adminsOnly ? room.hasRole(key, kRoleAdmin) : room.isMember(key);
}

bool mayMatchRoomState(const nostr::Filter& filter) {
  if (!filter.kinds) return true;
  return std::any_of(filter.kinds->begin(), filter.kinds->end(), isRoomStateKind);
}

}  // namespace

relay::EventAudience roomAudience(const Rooms& rooms, const MemberReaders& readers) {
  relay::EventAudience audience;
  audience.restricts = [&rooms](const nostr::Event& event) {
    bool adminsOnly = false;
    // A 9009 whose room is gone still holds a code: nobody but the root reads it.
    return audienceRoom(rooms, event, adminsOnly) != nullptr || event.kind == kCreateInviteKind;
  };
  audience.mayRead = [&rooms, &readers](const nostr::Event& event, const std::string& key) {
    bool adminsOnly = false;
    std::shared_ptr<const Room> room = audienceRoom(rooms, event, adminsOnly);
    if (!room) return readsEveryRoom(rooms, readers, key);
    return mayReadRoom(rooms, readers, *room, key, adminsOnly);
  };
  return audience;
}

relay::ReaderFilterRule refuseRoomFiltersToOutsiders(const Rooms& rooms, const MemberReaders& readers) {
  return [&rooms, &readers](const util::Context&, nostr::Filter& filter, const std::string& key) {
    auto closedTo = [&](const std::string& tag, bool (*flag)(const Room&)) {
      auto it = filter.tags.find(tag);
      if (it == filter.tags.end()) return false;
      for (const std::string& id : it->second) {
        std::shared_ptr<const Room> room = rooms.find(id);
        if (room && flag(*room) && !mayReadRoom(rooms, readers, *room, key, false)) return true;
      }
      return false;
    };
    bool refused = closedTo("h", [](const Room& r) { return r.isPrivate; }) ||
                   (mayMatchRoomState(filter) && closedTo("d", [](const Room& r) { return r.hidden; }));
    if (!refused) return admit();
    return reject(key.empty() ? "auth-required: this room is for its members only"
                              : "restricted: this room is for its members only");
  };
}

relay::AnswerHook roomRequestHook(Rooms& rooms) {
  return [&rooms](const util::Context&, const nostr::Event& event, const std::string&) {
    return rooms.answer(event);
  };
}

void installRoomReading(relay::RelayConfig& config, const Rooms& rooms, const MemberReaders& readers) {
  config.eventAudience.push_back(roomAudience(rooms, readers));
  config.narrowFilterForReader.push_back(refuseRoomFiltersToOutsiders(rooms, readers));
}

void installRooms(relay::RelayConfig& config, Rooms& rooms, const MemberReaders& readers) {
  config.answerEvent.push_back(roomRequestHook(rooms));
  config.rejectEvent.push_back(rejectRoomEvents(rooms));
  installRoomReading(config, rooms, readers);
  config.info.supportedNips.push_back(29);
  std::sort(config.info.supportedNips.begin(), config.info.supportedNips.end());
}

}  // namespace tiervale::app
