/*
 * Gives a command its --database option; path gets its default first, as capture_default_str()
 * records the value then held.
 */
#include <CLI/CLI.hpp>

#include "app/commands.h"

namespace tiervale::app {

void addDatabaseOption(CLI::App& command, const EnvLookup& env, std::string& path) {
  path = env("DATABASE_PATH").value_or("./db");
  command.add_option("--database", path, "event database directory (default: $DATABASE_PATH, else ./db)")
      ->capture_default_str();
}

}  // namespace tiervale::app
