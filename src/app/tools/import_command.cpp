// tiervale import [FILE|-]: JSON lines into the database, verified and stored in large
// batches (BulkImporter). Refused while a relay (or another import) has the database
// open: the running relay keeps the next serial in memory, so a second writer would
// collide with it. The membership file is not touched.
#include <fmt/format.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/commands.h"
#include "app/tools/event_import.h"
#include "app/tools/progress.h"
#include "util/printable.h"
#include "notehold/lmdb_backend.h"

namespace tiervale::app {
namespace {

constexpr size_t kReadBytes = 1u << 20;

struct ImportOptions {
  std::string database;
  std::string input = "-";
};

int fail(const std::string& message) {
  fmt::print(stderr, "tiervale import: {}\n", util::printable(message));
  return 1;
}

bool blank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

// Reads the input in blocks and hands each line to the importer with its number (from
// 1). Blank lines are skipped; of a line over the limit only the first limit + 1 bytes
// are kept, which is enough for the importer to refuse it. A final line without a line
// feed counts as a line.
struct LineReader {
  std::FILE* in;
  uint64_t bytesRead = 0;

  template <typename OnLine>
  bool run(OnLine&& onLine) {
    std::string block(kReadBytes, '\0');
    std::string line;
    uint64_t number = 0;
    for (;;) {
      size_t n = std::fread(block.data(), 1, block.size(), in);
      if (n == 0) break;
      bytesRead += n;
      std::string_view rest(block.data(), n);
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view part = rest.substr(0, nl);
        size_t room = kMaxImportLineBytes + 1 - std::min(line.size(), kMaxImportLineBytes + 1);
        line.append(part.substr(0, std::min(part.size(), room)));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
        number++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!blank(line)) onLine(number, std::move(line));
        line = std::string();
      }
    }
    if (std::ferror(in)) return false;
    if (!line.empty() && !blank(line)) onLine(number + 1, std::move(line));
    return true;
  }
};

std::string share(uint64_t done, uint64_t total) {
  if (total == 0) return "";
  return fmt::format(", {:.1f}% of the input", 100.0 * static_cast<double>(done) / static_cast<double>(total));
}

int runImport(const ImportOptions& o) {
  std::FILE* in = stdin;
  uint64_t total = 0;  // bytes of a regular file, for the share done
  if (o.input != "-") {
    in = std::fopen(o.input.c_str(), "rb");
    if (!in) return fail(fmt::format("cannot read {}: {}", o.input, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(::fileno(in), &st) == 0 && S_ISREG(st.st_mode)) total = static_cast<uint64_t>(st.st_size);

  notehold::LMDBBackend db;
  db.Path = o.database;
  db.MaxWriteBatch = kBulkWriteBatch;  // the import has the database to itself
  if (util::Status s = db.Init(); !s.ok()) {
    if (in != stdin) std::fclose(in);
    return fail(fmt::format("cannot open the database: {}; stop the relay before importing", s.message()));
  }

  Progress progress;
  util::Status stopped;
  ImportTally tally;
  bool readOk;
  {
    BulkImporter importer(db, {});
    LineReader reader{in};
    readOk = reader.run([&](uint64_t number, std::string line) {
      importer.addLine(number, std::move(line));
      if (progress.due()) {
        ImportTally t = importer.tally();
        progress.show(fmt::format("read {}, stored {}, refused {}, {}{}", t.read, t.stored,
                                  t.refusedTotal(), progress.rate(t.read), share(reader.bytesRead, total)));
      }
    });
    stopped = importer.finish();
    tally = importer.tally();
  }
  progress.end();
  db.Close();
  if (in != stdin) std::fclose(in);

  for (const BadInput& bad : tally.firstBad)
    fmt::print("line {}: {}: {}: {}\n", bad.position, bad.reason, util::printable(bad.detail),
               util::printable(bad.excerpt));
  if (tally.refusedTotal() > tally.firstBad.size())
    fmt::print("... and {} more refused lines\n", tally.refusedTotal() - tally.firstBad.size());
  fmt::print("{}\n", describeTally(tally));
  fmt::print("imported in {:.1f} s ({})\n", progress.secondsSinceStart(), progress.rate(tally.read));
  if (!readOk) return fail(fmt::format("failed to read {}: {}", o.input, std::strerror(errno)));
  if (!stopped.ok()) return fail(fmt::format("stopped: {}", stopped.message()));
  return 0;
}

}  // namespace

void addImportCommand(CLI::App& app, const EnvLookup& env, CommandRun& run) {
  auto o = std::make_shared<ImportOptions>();
  CLI::App* cmd = app.add_subcommand(
      "import", "Read events as JSON lines (as export writes them), check each one's id and "
                "signature, and store them with the replaceable rules publishing applies. Bad "
                "lines are counted and reported by line number. Refused while a relay has the "
                "database open; the membership file is not touched.");
  cmd->add_option("FILE", o->input, "input file; - or absent: standard input");
  addDatabaseOption(*cmd, env, o->database);
  cmd->callback([o, &run] { run = [o] { return runImport(*o); }; });
}

}  // namespace tiervale::app
