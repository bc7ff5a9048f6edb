// tiervale: the relay, and the operator's tools over its database.
#include <CLI/CLI.hpp>

#include "app/commands.h"

#ifndef TIERVALE_VERSION
#error "TIERVALE_VERSION is set by the build"
#endif

int main(int argc, char** argv) {
  using namespace tiervale;
  // Declared before the commands and run, which are handed references to it, so that it outlives
  // them.
  app::EnvLookup env = app::processEnvironment();

  CLI::App cli("tiervale: a Nostr relay for a community that grows by invitation.\n"
               "With no command it serves, configured by the environment (see README.md).",
               "tiervale");
  cli.set_version_flag("--version", "tiervale " TIERVALE_VERSION);
  // Naming no command is valid and means serving; naming two is an error.
  cli.require_subcommand(0, 1);
  app::CommandRun run;
  app::addExportCommand(cli, env, run);
  app::addImportCommand(cli, env, run);
  app::addBackupCommand(cli, env, run);
  app::addStatsCommand(cli, env, run);
  app::addSyncCommand(cli, env, run);
  app::addBansCommand(cli, env, run);
  // Returns from main by itself on --help, --version or a bad command line.
  CLI11_PARSE(cli, argc, argv);
  if (run) return run();
  return app::runRelay(env);
}
