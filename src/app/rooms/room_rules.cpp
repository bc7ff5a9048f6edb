#include "app/rooms/room_rules.h"

#include <charconv>

#include "util/hex.h"

namespace tiervale::app {

namespace {

using Refusal = std::optional<std::string>;

constexpr size_t kMaxCodeBytes = 128;

std::vector<const nostr::Tag*> tagsOf(const nostr::Event& e, std::string_view key) {
  std::vector<const nostr::Tag*> out;
  for (const nostr::Tag& tag : e.tags)
    if (tag.size() >= 2 && tag[0] == key) out.push_back(&tag);
  return out;
}

bool hasBareTag(const nostr::Event& e, std::string_view key) {
  for (const nostr::Tag& tag : e.tags)
    if (!tag.empty() && tag[0] == key) return true;
  return false;
}

// The uses a 9009 gives its code; nullopt for a bad ["uses", n].
std::optional<int64_t> codeUses(const nostr::Event& e) {
  const nostr::Tag* tag = nostr::firstTag(e, "uses");
  if (tag == nullptr) return 1;
  const std::string& text = (*tag)[1];
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxCodeUses) return std::nullopt;
  return n;
}

// The flags, each on while its tag is there.
constexpr std::pair<const char*, bool Room::*> kFlags[] = {{"private", &Room::isPrivate},
                                                          {"restricted", &Room::restricted},
                                                          {"hidden", &Room::hidden},
                                                          {"closed", &Room::closed}};

// Text fields given replace the room's; the flags are stated whole, those left out are
// off. (Clients send the whole metadata, with only the flags that are on, and no other
// way to turn the last one off.)
void applyMetadata(Room& room, const nostr::Event& e) {
  if (const nostr::Tag* t = nostr::firstTag(e, "name")) room.name = (*t)[1];
  if (const nostr::Tag* t = nostr::firstTag(e, "picture")) room.picture = (*t)[1];
  if (const nostr::Tag* t = nostr::firstTag(e, "about")) room.about = (*t)[1];
  for (const auto& [tag, field] : kFlags) room.*field = hasBareTag(e, tag);
}

Refusal checkPutUser(const nostr::Event& e, bool admin, const RoomJudge& judge) {
  if (!admin) return "restricted: only an admin of this room may add members or give roles";
  std::vector<const nostr::Tag*> users = tagsOf(e, "p");
  if (users.empty()) return "invalid: a put-user needs a p tag";
  for (const nostr::Tag* tag : users) {
    if (!util::isHex((*tag)[1], 64)) return "invalid: a p tag needs a public key (64 hex digits)";
    if (!judge.isCommunityMember(util::lowerHex((*tag)[1])))
      return "restricted: only members of this community may be members of its rooms";
    for (size_t i = 2; i < tag->size(); i++)
      if (!isKnownRole((*tag)[i])) return "invalid: unknown role '" + (*tag)[i] + "' (the roles are admin and moderator)";
  }
  return std::nullopt;
}

Refusal checkRemoveUser(const Room& room, const nostr::Event& e, bool admin, bool moderator,
                        const RoomJudge& judge) {
  std::vector<const nostr::Tag*> users = tagsOf(e, "p");
  if (users.empty()) return "invalid: a remove-user needs a p tag";
  for (const nostr::Tag* tag : users) {
    const std::string key = util::lowerHex((*tag)[1]);
    if (!room.isMember(key)) return "invalid: that key is not a member of this room";
    bool allowed = admin || (moderator && !room.hasRole(key, kRoleAdmin)) || judge.treeAuthority(e.pubkey, key);
    if (!allowed)
      return "restricted: only an admin or a moderator of this room, or whoever invited that member, may remove it";
  }
  return std::nullopt;
}

Refusal checkDeleteEvent(const std::string& id, const nostr::Event& e, bool moderator, const RoomJudge& judge,
                         const std::optional<nostr::Event>& target) {
  if (nostr::firstTag(e, "e") == nullptr) return "invalid: a delete-event needs an e tag";
  if (!target) return "invalid: there is no such event";
  if (roomIdOf(*target) != id) return "invalid: that event is not in this room";
  if (moderator || judge.treeAuthority(e.pubkey, target->pubkey)) return std::nullopt;
  return "restricted: only an admin or a moderator of this room, or whoever invited its author, may delete "
         "that event (delete your own with kind 5)";
}

Refusal checkCreateInvite(const Room& room, const nostr::Event& e, bool admin) {
  if (!admin) return "restricted: only an admin of this room may make invite codes";
  const nostr::Tag* code = nostr::firstTag(e, "code");
  if (code == nullptr || (*code)[1].empty() || (*code)[1].size() > kMaxCodeBytes)
    return "invalid: a create-invite needs a code tag of 1 to 128 bytes";
  if (!codeUses(e)) return "invalid: uses must be a number from 1 to " + std::to_string(kMaxCodeUses);
  if (room.codes.count(roomCodeHash((*code)[1]))) return "duplicate: that code exists already";
  return std::nullopt;
}

}  // namespace

bool isRoomModerationKind(int64_t kind) {
  switch (kind) {
    case kPutUserKind: case kRemoveUserKind: case kEditMetadataKind: case kDeleteEventKind:
    case kCreateRoomKind: case kDeleteRoomKind: case kCreateInviteKind:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> checkRoomDate(const nostr::Event& e, int64_t now) {
  if (e.created_at < now - kRoomLateSeconds)
    return "invalid: too late for a room: events sent to a room must be dated within the last hour";
  if (e.created_at > now + kRoomEarlySeconds) return "invalid: created_at is too far in the future";
  return std::nullopt;
}

std::string roomIdOf(const nostr::Event& event) {
  const nostr::Tag* h = nostr::firstTag(event, "h");
  return h ? (*h)[1] : std::string();
}

std::optional<std::string> checkModeration(const Room* room, const nostr::Event& e, const RoomJudge& judge,
                                           const std::optional<nostr::Event>& target) {
  const std::string id = roomIdOf(e);
  if (!isValidRoomId(id)) return "invalid: " + std::string(kRoomIdRule);
  const bool root = e.pubkey == judge.root;
  if (e.kind == kCreateRoomKind) {
    if (room) return "duplicate: a room with this id exists already";
    if (judge.onlyRootCreates && !root) return "restricted: only the root may create rooms on this relay";
    return std::nullopt;
  }
  if (room == nullptr) return "invalid: there is no room with this id";
  const bool admin = root || room->hasRole(e.pubkey, kRoleAdmin);
  const bool moderator = admin || room->hasRole(e.pubkey, kRoleModerator);
  switch (e.kind) {
    case kEditMetadataKind:
      if (!admin) return "restricted: only an admin of this room may edit its metadata";
      return std::nullopt;
    case kPutUserKind:
      return checkPutUser(e, admin, judge);
    case kRemoveUserKind:
      return checkRemoveUser(*room, e, admin, moderator, judge);
    case kDeleteEventKind:
      return checkDeleteEvent(id, e, moderator, judge, target);
    case kDeleteRoomKind:
      if (!admin) return "restricted: only an admin of this room may delete it";
      return std::nullopt;
    case kCreateInviteKind:
      return checkCreateInvite(*room, e, admin);
    default:
      return "invalid: not a room moderation event";
  }
}

void applyModeration(std::optional<Room>& room, const nostr::Event& e) {
  if (e.kind == kCreateRoomKind) {
    room.emplace();
    room->id = roomIdOf(e);
    room->members[e.pubkey] = {std::string(kRoleAdmin)};
    applyMetadata(*room, e);
    return;
  }
  if (!room) return;
  switch (e.kind) {
    case kEditMetadataKind:
      applyMetadata(*room, e);
      break;
    case kPutUserKind:
      for (const nostr::Tag* tag : tagsOf(e, "p")) {
        std::vector<std::string> roles;
        for (size_t i = 2; i < tag->size(); i++)
          if (isKnownRole((*tag)[i])) roles.push_back((*tag)[i]);
        room->members[util::lowerHex((*tag)[1])] = std::move(roles);
      }
      if (const nostr::Tag* used = nostr::firstTag(e, kCodeUsedTag)) {
        for (auto it = room->codes.begin(); it != room->codes.end(); ++it) {
          if (it->second.madeBy != (*used)[1]) continue;
          if (--it->second.usesLeft <= 0) room->codes.erase(it);
          break;
        }
      }
      break;
    case kRemoveUserKind:
      for (const nostr::Tag* tag : tagsOf(e, "p")) room->members.erase(util::lowerHex((*tag)[1]));
      break;
    case kDeleteRoomKind:
      room.reset();
      break;
    case kCreateInviteKind:
      if (const nostr::Tag* code = nostr::firstTag(e, "code"))
        room->codes[roomCodeHash((*code)[1])] = {codeUses(e).value_or(1), e.id};
      break;
    default:
      break;
  }
}

}  // namespace tiervale::app
