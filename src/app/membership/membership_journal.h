// The membership journal: every membership change that writes more than one place (the
// membership file, the invite codes, the ban list, the relay's 8000/8001 events, the
// deletion of a removed key's events) is recorded here, durably, before its first write,
// and dropped once its last step is done. A change still listed at start was cut short by
// a crash; MembershipActions::resume finishes it. Every step is written so that doing it
// twice is doing it once, so a change cut anywhere is finished by running its steps again.
//
// Beside the pending changes the journal keeps who removed or banned which key (the
// latest kRemovalsKept), since a key gone from the tree has no inviter left to show who
// may still act on it (asking again for its events to be deleted).
//
// Kept in "membership-journal.json" beside the membership file, mode 0600, rewritten whole
// and atomically (atomic_file.h) at each change: a compact JSON object
//   {"pending":[{"id","action","by","pubkey","code","keys","delete_events","lift_ban",
//                "tree_done","reason","door","at"},...],
//    "removed":[{"pubkey","by","at"},...]}
// both lists oldest first. A missing file is an empty journal.
//
// Thread-safety: one mutex guards the journal and its file; no call waits on anything
// else while holding it, so callers may hold the tree's lock or the codes' lock around a
// call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace tiervale::app {

enum class IntentAction { Invite, Join, Leave, Remove, Ban, Purge };

// "invite", "join", "leave", "remove", "ban", "purge": the file's names, and the log's.
std::string_view actionName(IntentAction action);

struct Intent {
  std::string id;  // made by record() when empty
  IntentAction action = IntentAction::Invite;
  std::string by;      // the inviter (a join: the code's), the remover or banner; "" for a leave
  std::string pubkey;  // the newcomer, the key that leaves, is removed, banned or purged
  std::string code;    // a join: the code claimed
  // A removal or a ban: every key that lost membership, pubkey first, once known; a
  // purge: the key purged.
  std::vector<std::string> keys;
  bool deleteEvents = false;  // a removal: "and delete their events"; always for a purge
  bool liftBan = false;       // an invitation or join that lifts a ban of pubkey
  // The tree's part is written: set when a later step failed while the relay ran, so
  // that finishing it at start does not undo what the tree went through since.
  bool treeDone = false;
  std::string reason;         // a ban's
  std::string door;           // where it came from (membership_actions.h), for the log
  int64_t at = 0;             // the change's time: created_at of the relay's events about it
};

// Who took a key out of the tree (a removal or a ban) and when.
struct RemovalRecord {
  std::string pubkey, by;
  int64_t at = 0;
};

inline constexpr size_t kRemovalsKept = 1000;

// The journal's file for a membership file: "membership-journal.json" beside it.
std::string membershipJournalPath(const std::string& membershipPath);

class MembershipJournal {
 public:
  explicit MembershipJournal(std::string path);

  // Reads the file; a missing one is an empty journal. Errors: the file system's, or
  // "decode <path>: ..." for content this class did not write. Call once, first.
  util::Status load();

  // Adds the intent, or replaces the one with its id; durable on return. Returns its id.
  // Errors: the file system's; the journal is then as it was.
  util::Result<std::string> record(Intent intent);
  // Drops the intent with id (none: nothing), adding removals to the kept records (the
  // latest record of a key replacing older ones), and forgetting the records of keys
  // that are members again (rejoined). Errors: the file system's; the intent is then
  // dropped in memory all the same, so that the next write of the journal (every later
  // change makes one before its first write) leaves it out, and only a start before that
  // finishes it again.
  util::Status finish(const std::string& id, const std::vector<RemovalRecord>& removals = {},
                      const std::vector<std::string>& rejoined = {});

  // The pending intents, oldest first.
  std::vector<Intent> pending() const;
  // The latest removal or ban of key, if kept.
  std::optional<RemovalRecord> removalOf(const std::string& key) const;

  // The file's text, and back. decode's errors: "invalid JSON: ...", "not a journal".
  struct Content {
    std::vector<Intent> pending;
    std::vector<RemovalRecord> removed;
  };
  static std::string encode(const Content& content);
  static util::Result<Content> decode(std::string_view json);

 private:
  util::Status save(const Content& next);  // mu_ held; content_ becomes next when written

  const std::string path_;
  mutable std::mutex mu_;
  Content content_;  // guarded by mu_
};

}  // namespace tiervale::app
