// tiervale backup DIR: a consistent, compacted copy of the database, safe while the relay
// serves and writes (it reads one snapshot).
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <memory>

#include "app/commands.h"
#include "app/tools/progress.h"
#include "notehold/lmdb_reader.h"

namespace tiervale::app {
namespace {

// The copy is on the disk, and so is its name in the directory.
bool syncToDisk(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

struct BackupOptions {
  std::string database;
  std::string dir;
};

int runBackup(const BackupOptions& o) {
  auto reader = notehold::LMDBReader::Open(o.database);
  if (!reader.ok()) {
    fmt::print(stderr, "tiervale backup: {}\n", reader.status().message());
    return 1;
  }
  Progress clock;
  if (util::Status s = (*reader)->CopyCompacted(o.dir); !s.ok()) {
    fmt::print(stderr, "tiervale backup: {}\n", s.message());
    return 1;
  }
  if (!syncToDisk(o.dir + "/data.mdb", O_RDONLY) || !syncToDisk(o.dir, O_RDONLY | O_DIRECTORY)) {
    fmt::print(stderr, "tiervale backup: failed to sync the copy in {} to disk\n", o.dir);
    return 1;
  }
  auto copy = notehold::LMDBReader::Open(o.dir);
  if (!copy.ok()) {
    fmt::print(stderr, "tiervale backup: the copy does not open: {}\n", copy.status().message());
    return 1;
  }
  auto figures = (*copy)->Figures();
  if (!figures.ok()) {
    fmt::print(stderr, "tiervale backup: the copy does not read: {}\n", figures.status().message());
    return 1;
  }
  fmt::print("backed up {} events to {} ({} bytes) in {:.1f} s\n", figures->events, o.dir,
             figures->fileBytes, clock.secondsSinceStart());
  // The rest of a relay's state lives beside the database, not in it.
  fmt::print("not in the copy, carry them too: the membership file (USERDATA_PATH), the invite "
             "codes beside it (invite-codes.json), the relay's key (RELAY_SECRET_KEY_FILE) and, after this "
             "copy, the media directory (MEDIA_PATH; files never change, so a copy such as rsync's is enough)\n");
  return 0;
}

}  // namespace

void addBackupCommand(CLI::App& app, const EnvLookup& env, CommandRun& run) {
  auto o = std::make_shared<BackupOptions>();
  CLI::App* cmd = app.add_subcommand(
      "backup", "Copy the database, compacted, into DIR (made if missing; refused if it already "
                "holds a database). Consistent and safe while the relay serves and writes; the "
                "copy is a database of its own (point DATABASE_PATH at it).");
  cmd->add_option("DIR", o->dir, "directory of the copy")->required();
  addDatabaseOption(*cmd, env, o->database);
  cmd->callback([o, &run] { run = [o] { return runBackup(*o); }; });
}

}  // namespace tiervale::app
