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
    if (room->restricted && !room->isMember(event.pubkey))
      return reject("restricted: only members of this room may post in it");
    return admit();
  };
}

relay::AnswerHook roomRequestHook(Rooms& rooms) {
  return [&rooms](const util::Context&, const nostr::Event& event, const std::string&) {
    return rooms.answer(event);
  };
}

void installRooms(relay::RelayConfig& config, Rooms& rooms) {
  config.answerEvent.push_back(roomRequestHook(rooms));
  config.rejectEvent.push_back(rejectRoomEvents(rooms));
  config.info.supportedNips.push_back(29);
  std::sort(config.info.supportedNips.begin(), config.info.supportedNips.end());
}

}  // namespace tiervale::app
