// tiervale stats: the figures of a database, read-only, safe while the relay serves.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>

#include "app/commands.h"
#include "notehold/lmdb_reader.h"

namespace tiervale::app {
namespace {

constexpr size_t kKindsShown = 10;

int runStats(const std::string& path) {
  auto reader = notehold::LMDBReader::Open(path);
  if (!reader.ok()) {
    fmt::print(stderr, "tiervale stats: {}\n", reader.status().message());
    return 1;
  }
  auto figures = (*reader)->Figures();
  if (!figures.ok()) {
    fmt::print(stderr, "tiervale stats: {}\n", figures.status().message());
    return 1;
  }
  const notehold::StoreFigures& f = *figures;
  fmt::print("database: {}\n", path);
  fmt::print("events: {}\n", f.events);
  fmt::print("kinds: {} (the {} largest follow)\n", f.kinds.size(), std::min(kKindsShown, f.kinds.size()));
  for (size_t i = 0; i < f.kinds.size() && i < kKindsShown; i++)
    fmt::print("  kind {}: {}\n", f.kinds[i].first, f.kinds[i].second);
  fmt::print("file size: {} bytes\n", f.fileBytes);
  fmt::print("pages used: {} ({} bytes each, {} bytes in all)\n", f.pagesUsed, f.pageSize,
             f.pagesUsed * f.pageSize);
  fmt::print("highest serial: {}\n", f.highestSerial);
  fmt::print("layout version: {}\n", f.version);
  fmt::print("bans: {}\n", f.bans);
  fmt::print("media blobs: {} ({} bytes)\n", f.blobs, f.blobBytes);
  return 0;
}

}  // namespace

void addStatsCommand(CLI::App& app, const EnvLookup& env, CommandRun& run) {
  auto path = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand(
      "stats", "Print the database's figures: events, the ten largest kinds, file size, pages "
               "used, highest serial, layout version, the ban list's size, the media blobs and their bytes. Read-only; safe while the relay serves.");
  addDatabaseOption(*cmd, env, *path);
  cmd->callback([path, &run] { run = [path] { return runStats(*path); }; });
}

}  // namespace tiervale::app
