#include "app/rooms/room_events.h"

#include "app/rooms/room_rules.h"
#include "nostr/crypto.h"

namespace tiervale::app {

namespace {

nostr::Event signedBy(const RelayKey& key, int64_t kind, nostr::Tags tags, int64_t createdAt) {
  nostr::Event event;
  event.kind = kind;
  event.created_at = createdAt;
  event.tags = std::move(tags);
  // The key was checked when it was loaded; signing cannot fail on it.
  nostr::signEvent(event, key.secretHex);
  return event;
}

}  // namespace

std::vector<nostr::Event> roomStateEvents(const RelayKey& key, const Room& room) {
  nostr::Tags metadata{{"d", room.id}};
  if (!room.name.empty()) metadata.push_back({"name", room.name});
  if (!room.picture.empty()) metadata.push_back({"picture", room.picture});
  if (!room.about.empty()) metadata.push_back({"about", room.about});
  // The flags that are on, alone: clients copy the tags of this event into their next
  // edit, and read a flag as on by its tag only.
  if (room.isPrivate) metadata.push_back({"private"});
  if (room.restricted) metadata.push_back({"restricted"});
  if (room.hidden) metadata.push_back({"hidden"});
  if (room.closed) metadata.push_back({"closed"});

  nostr::Tags admins{{"d", room.id}}, members{{"d", room.id}};
  for (const auto& [member, roles] : room.members) {
    if (members.size() <= kMaxListedMembers) members.push_back({"p", member});
    if (roles.empty() || admins.size() > kMaxListedMembers) continue;
    nostr::Tag tag{"p", member};
    tag.insert(tag.end(), roles.begin(), roles.end());
    admins.push_back(std::move(tag));
  }
  nostr::Tags roles{{"d", room.id},
                    {"role", std::string(kRoleAdmin),
                     "edits the metadata, adds and removes members, gives roles, deletes events, makes invite "
                     "codes, deletes the room"},
                    {"role", std::string(kRoleModerator), "deletes events, removes members"}};
  return {signedBy(key, kRoomMetadataKind, std::move(metadata), room.stamp),
          signedBy(key, kRoomAdminsKind, std::move(admins), room.stamp),
          signedBy(key, kRoomMembersKind, std::move(members), room.stamp),
          signedBy(key, kRoomRolesKind, std::move(roles), room.stamp)};
}

std::optional<Room> roomFromStateEvents(const std::string& id, const std::vector<nostr::Event>& events,
                                       bool* partial) {
  auto ofRoom = [&](const nostr::Event& e) {
    const nostr::Tag* d = nostr::firstTag(e, "d");
    return d && (*d)[1] == id;
  };
  std::optional<Room> room;
  for (const nostr::Event& e : events) {
    if (e.kind != kRoomMetadataKind || !ofRoom(e)) continue;
    room.emplace();
    room->id = id;
    for (const nostr::Tag& tag : e.tags) {
      if (tag.empty()) continue;
      if (tag[0] == "private") room->isPrivate = true;
      else if (tag[0] == "restricted") room->restricted = true;
      else if (tag[0] == "hidden") room->hidden = true;
      else if (tag[0] == "closed") room->closed = true;
      else if (tag.size() < 2) continue;
      else if (tag[0] == "name") room->name = tag[1];
      else if (tag[0] == "picture") room->picture = tag[1];
      else if (tag[0] == "about") room->about = tag[1];
    }
  }
  if (!room) return room;
  for (const nostr::Event& e : events) {
    if ((e.kind != kRoomMembersKind && e.kind != kRoomAdminsKind) || !ofRoom(e)) continue;
    size_t listed = 0;
    for (const nostr::Tag& tag : e.tags) {
      if (tag.size() < 2 || tag[0] != "p") continue;
      listed++;
      std::vector<std::string>& roles = room->members[tag[1]];
      if (e.kind == kRoomAdminsKind)
        for (size_t i = 2; i < tag.size(); i++)
          if (isKnownRole(tag[i])) roles.push_back(tag[i]);
    }
    if (partial && e.kind == kRoomMembersKind) *partial = listed >= kMaxListedMembers;
  }
  return room;
}

nostr::Event relayPutUser(const RelayKey& key, const std::string& roomId, const std::string& member,
                          const std::string& codeMadeBy, int64_t now) {
  nostr::Tags tags{{"h", roomId}, {"p", member}};
  if (!codeMadeBy.empty()) tags.push_back({std::string(kCodeUsedTag), codeMadeBy});
  return signedBy(key, kPutUserKind, std::move(tags), now);
}

nostr::Event relayRemoveUser(const RelayKey& key, const std::string& roomId, const std::string& member,
                             int64_t now) {
  return signedBy(key, kRemoveUserKind, {{"h", roomId}, {"p", member}}, now);
}

}  // namespace tiervale::app
