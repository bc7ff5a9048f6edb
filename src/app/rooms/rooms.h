// The rooms of the community (NIP-29 groups): their state in memory and in the store's
// "rooms" table, the moderation events, join and leave requests that change it, and the
// relay's own events about each room.
//
// A change runs one at a time: the moderation event (or the relay's own 9000/9001) is
// checked against the room as it stands, and stored together with the room's new row in
// one write transaction (LMDBBackend::SaveEventWithRooms), so a crash never keeps one
// without the other. Then the room's 39000-39003 are stored in place of the last ones and
// everything is sent to live subscriptions. Should the relay stop between the two, load()
// stores the missing set at the next start. Every change writes one log line:
//   INF rooms: <what> room=<id> by=<key> [member=<key>] via=<door>
//
// Rebuilding: when the table holds no room while room events are stored (a database
// imported from an export, or one older than the table), load() rebuilds it from them. A
// room's metadata, members and roles are those of the relay's latest 39000-39002 of it,
// which are exact (but for the members of a room too big for its 39002 to list them all,
// which are replayed as below); a room without them is replayed from its moderation events in the
// order of their dates (creations first and deletions last within a second), without
// their checks, which they passed when they were taken. A room whose 9008 is stored stays
// deleted. Invite codes are those of the stored 9009s less the uses that the relay's 9000s
// record, whatever their order.
//
// Thread-safety: every member may be called from any number of threads at once; reads
// (find) never wait for a change's commit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/membership/relay_key.h"
#include "app/membership/removal_steps.h"
#include "app/moderation/authority.h"
#include "app/rooms/room_rules.h"
#include "app/rooms/room_state.h"
#include "nostr/event.h"
#include "relay/relay_config.h"
#include "util/logger.h"
#include "util/status.h"

namespace tiervale::app {

inline constexpr std::string_view kDoorRooms = "nip29";

class Rooms {
 public:
  // All referenced objects outlive this one.
  Rooms(const Moderator& moderator, RelayKey key, bool onlyRootCreates, const util::Logger& log);

  // Reads the rooms from the store (rebuilding them as above when needed) and stores the
  // 39000-39003 of any room whose stored ones are missing or differ. Call before serving.
  util::Status load();
  // Where events go after they are stored (the server's live subscriptions); null: nowhere.
  void setBroadcast(std::function<void(const nostr::Event&)> broadcast);

  // The OK to a room event the relay answers itself: a moderation event, a join (9021) or
  // leave (9022) request, or a forged 39000-39003; nullopt for any other event.
  std::optional<relay::EventReply> answer(const nostr::Event& event);

  // Takes key out of every room it is a member of (the relay's 9001 each), after it left
  // the community; door names where that removal came from. Done twice is done once; the
  // error is the first room's change that failed (the others are still made).
  util::Status removeFromAllRooms(const std::string& key, std::string_view door);

  // A read replica's rooms: those that the primary's latest state events in the store
  // say, signed by primarySelf (the primary's own key), in place of any before. Called
  // after each of the replica's rounds; logs "rooms: followed the primary's rooms" when
  // they changed.
  void follow(const std::string& primarySelf);

  // The room with the id as it stands; null when there is none.
  std::shared_ptr<const Room> find(const std::string& id) const;
  // The key whose 39000-39003 are the rooms' state: the relay's own, or a replica's primary's.
  std::string stateSigner() const;
  const std::string& root() const { return moderator_.rootKey; }

 private:
  using RoomPtr = std::shared_ptr<const Room>;

  std::optional<relay::EventReply> moderate(const nostr::Event& e);
  relay::EventReply join(const nostr::Event& e);
  relay::EventReply leave(const nostr::Event& e);
  // Stores e with the room's next state (nullopt: the room is gone), the room's new
  // 39000-39003 beside it, and takes that state; changeMu_ held. Returns the state events
  // stored; errors: ErrDupEvent when e is stored already, the store's.
  util::Result<std::vector<nostr::Event>> commit(const nostr::Event& e, const std::string& id,
                                                 std::optional<Room> next);
  // After a commit: e (unless an invite code) and the state events to live subscriptions.
  void publish(const nostr::Event& e, const std::vector<nostr::Event>& state);
  void logChange(std::string_view what, const nostr::Event& e, const std::string& member, std::string_view door,
                 std::vector<util::LogField> more = {}) const;
  util::Status rebuild();
  RoomJudge judge() const;

  const Moderator& moderator_;
  const RelayKey key_;
  const bool onlyRootCreates_;
  const util::Logger& log_;

  std::mutex changeMu_;  // one change at a time, from its check to its commit
  mutable std::shared_mutex mu_;
  std::map<std::string, RoomPtr> rooms_;  // guarded by mu_
  std::string signer_;                    // guarded by mu_
  std::mutex broadcastMu_;
  std::function<void(const nostr::Event&)> broadcast_;  // guarded by broadcastMu_
};

// The removal step of the rooms: every key that lost membership leaves every room.
RemovalStep roomLeavingStep(Rooms& rooms);

}  // namespace tiervale::app
