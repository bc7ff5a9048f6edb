// tiervale bans list | tiervale bans remove ID: the operator's view of the ban list
// (app/moderation/event_bans.h). list reads a snapshot and is safe while the relay
// serves; remove writes, so like import it is refused while a relay has the database
// open (stop it first, or lift the ban through the management API).
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <ctime>
#include <memory>

#include "app/commands.h"
#include "notehold/lmdb_backend.h"
#include "notehold/lmdb_reader.h"
#include "util/hex.h"

namespace tiervale::app {
namespace {

// Both subcommands fill one shared instance; id is set by remove alone, and list never reads it.
struct BansOptions {
  std::string database;
  std::string id;
};

// Returns the exit status 1, so a caller can print and leave in one statement.
int fail(const std::string& message) {
  fmt::print(stderr, "tiervale bans: {}\n", message);
  return 1;
}

// Formats unix seconds in UTC whatever the machine's time zone: 0 gives "1970-01-01 00:00:00 UTC".
// gmtime_r fills the local tm, not a buffer shared between calls.
std::string utc(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", tm);
}

int runList(const BansOptions& o) {
  auto reader = notehold::LMDBReader::Open(o.database);
  if (!reader.ok()) return fail(reader.status().message());
  auto bans = (*reader)->ListBans(notehold::BanType::Event);
  if (!bans.ok()) return fail(bans.status().message());
  // An empty by is shown as the operator and an empty subject as an unknown author, so neither
  // column is left blank.
  for (const notehold::Ban& b : *bans)
    fmt::print("{}  {}  by {}  author {}  {}\n", b.value, utc(b.createdAt), b.by.empty() ? "the operator" : b.by,
               b.subject.empty() ? "unknown" : b.subject, b.reason);
  // Printed for an empty list too, as "0 banned events"; only a count of 1 drops the s.
  fmt::print("{} banned event{}\n", bans->size(), bans->size() == 1 ? "" : "s");
  return 0;
}

int runRemove(const BansOptions& o) {
  // A malformed id is turned away before the database is opened.
  if (!util::isHex(o.id, 64)) return fail(fmt::format("'{}' is not an event id (64 hex digits)", o.id));
  notehold::LMDBBackend db;
  db.Path = o.database;
  if (util::Status s = db.Init(); !s.ok())
    return fail(fmt::format("cannot open the database: {}; stop the relay first", s.message()));
  // The status is held rather than returned at once, so that Close runs whether or not the removal
  // succeeded.
  util::Status s = db.RemoveBan(notehold::BanType::Event, o.id);
  db.Close();
  // Tested ahead of the general failure, to name the id in the message.
  if (s.is(notehold::ErrNoSuchBan)) return fail(fmt::format("no ban on {}", util::lowerHex(o.id)));
  if (!s.ok()) return fail(s.message());
  fmt::print("lifted the ban on {}\n", util::lowerHex(o.id));
  return 0;
}

}  // namespace

void addBansCommand(CLI::App& app, const EnvLookup& env, CommandRun& run) {
  // The callbacks run after this function has returned, so they hold the options by shared_ptr.
  // run is captured by reference and must outlive the parsing.
  auto o = std::make_shared<BansOptions>();
  CLI::App* cmd = app.add_subcommand("bans", "Read or lift the bans of events that moderators removed.");
  cmd->require_subcommand(1);
  CLI::App* list = cmd->add_subcommand(
      "list", "Print every banned event id with when, by whom, its author and the reason. Read-only; "
              "safe while the relay serves.");
  addDatabaseOption(*list, env, o->database);
  list->callback([o, &run] { run = [o] { return runList(*o); }; });
  CLI::App* remove = cmd->add_subcommand(
      "remove", "Lift the ban of the event ID, so that it may be published again. Refused while a relay "
                "has the database open.");
  remove->add_option("ID", o->id, "the event id, 64 hex digits")->required();
  addDatabaseOption(*remove, env, o->database);
  remove->callback([o, &run] { run = [o] { return runRemove(*o); }; });
}

}  // namespace tiervale::app
