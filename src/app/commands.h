// The subcommands of the one tiervale executable. main builds the command-line parser
// (CLI11) and lets each command add itself; when the command line names a command, its
// callback leaves in `run` what main then calls, and main returns its exit status. With
// no command, main starts the relay.
//
// The tools read their settings from the same environment as the relay (DATABASE_PATH,
// default ./db); --database overrides it. Reports and summaries go to standard output
// (standard error for export, whose events are the output), progress and problems to
// standard error. Exit status: 0 once the command has done its work (an import that
// refused some lines included), 1 when it could not.
#pragma once

#include <functional>
#include <string>

#include "app/settings.h"

namespace CLI {
class App;
}

namespace tiervale::app {

using CommandRun = std::function<int()>;

// tiervale export [--since T] [--until T] [--kinds K,...] [--authors HEX,...] [--output FILE]
void addExportCommand(CLI::App& app, const EnvLookup& env, CommandRun& run);
// tiervale import [FILE|-]
void addImportCommand(CLI::App& app, const EnvLookup& env, CommandRun& run);
// tiervale backup DIR
void addBackupCommand(CLI::App& app, const EnvLookup& env, CommandRun& run);
// tiervale stats
void addStatsCommand(CLI::App& app, const EnvLookup& env, CommandRun& run);
// tiervale bans list | tiervale bans remove ID
void addBansCommand(CLI::App& app, const EnvLookup& env, CommandRun& run);
// tiervale sync URL [--filter JSON] [--direction down|up|both]
void addSyncCommand(CLI::App& app, const EnvLookup& env, CommandRun& run);

// Adds --database to a tool's command, filled with DATABASE_PATH (./db when absent).
void addDatabaseOption(CLI::App& command, const EnvLookup& env, std::string& path);

// Serves: the relay as it runs with no command. Exits through the log's fatal line (status
// 1) when it cannot start.
int runRelay(const EnvLookup& env);

}  // namespace tiervale::app
