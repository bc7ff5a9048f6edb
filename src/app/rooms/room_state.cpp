#include "app/rooms/room_state.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>

#include "nostr/json_read.h"
#include "nostr/json_write.h"
#include "util/hex.h"

namespace tiervale::app {

namespace {

constexpr int64_t kFormat = 1;

void addText(nostr::Tags& tags, const char* key, const std::string& value) {
  if (!value.empty()) tags.push_back({key, value});
}

}  // namespace

bool Room::hasRole(const std::string& key, std::string_view role) const {
  auto it = members.find(key);
  return it != members.end() && std::find(it->second.begin(), it->second.end(), role) != it->second.end();
}

bool isValidRoomId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool isKnownRole(std::string_view role) { return role == kRoleAdmin || role == kRoleModerator; }

std::string roomCodeHash(std::string_view code) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), digest);
  return util::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string encodeRoom(const Room& room) {
  nostr::Event e;
  e.kind = kFormat;
  e.created_at = room.stamp;
  addText(e.tags, "name", room.name);
  addText(e.tags, "picture", room.picture);
  addText(e.tags, "about", room.about);
  if (room.isPrivate) e.tags.push_back({"private"});
  if (room.restricted) e.tags.push_back({"restricted"});
  if (room.hidden) e.tags.push_back({"hidden"});
  if (room.closed) e.tags.push_back({"closed"});
  for (const auto& [key, roles] : room.members) {
    nostr::Tag tag{"p", key};
    tag.insert(tag.end(), roles.begin(), roles.end());
    e.tags.push_back(std::move(tag));
  }
  for (const auto& [hash, code] : room.codes)
    e.tags.push_back({"code", hash, std::to_string(code.usesLeft), code.madeBy});
  return nostr::eventToJson(e);
}

util::Result<Room> decodeRoom(std::string_view id, std::string_view value) {
  auto fail = [&](std::string_view what) {
    return util::Status::error("room " + std::string(id) + ": " + std::string(what));
  };
  util::Result<nostr::Event> e = nostr::parseEvent(value);
  if (!e.ok()) return fail(e.status().message());
  if (e->kind != kFormat) return fail("unknown format " + std::to_string(e->kind));
  Room room;
  room.id = std::string(id);
  room.stamp = e->created_at;
  for (const nostr::Tag& tag : e->tags) {
    if (tag.empty()) continue;
    const std::string& key = tag[0];
    if (key == "private") room.isPrivate = true;
    else if (key == "restricted") room.restricted = true;
    else if (key == "hidden") room.hidden = true;
    else if (key == "closed") room.closed = true;
    else if (tag.size() < 2) return fail("tag " + key + " without a value");
    else if (key == "name") room.name = tag[1];
    else if (key == "picture") room.picture = tag[1];
    else if (key == "about") room.about = tag[1];
    else if (key == "p") room.members[tag[1]] = std::vector<std::string>(tag.begin() + 2, tag.end());
    else if (key == "code" && tag.size() == 4) {
      int64_t uses = 0;
      auto [end, ec] = std::from_chars(tag[2].data(), tag[2].data() + tag[2].size(), uses);
      if (ec != std::errc() || end != tag[2].data() + tag[2].size()) return fail("bad uses of a code");
      room.codes[tag[1]] = {uses, tag[3]};
    }
    else return fail("unknown tag " + key);
  }
  return room;
}

}  // namespace tiervale::app
