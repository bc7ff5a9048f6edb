// tiervale export: every stored event matching, one JSON object per line in the wire form
// clients receive, oldest first. One read transaction streams the whole store, so memory
// stays flat; it may run while the relay serves.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>

#include "app/commands.h"
#include "app/tools/progress.h"
#include "util/printable.h"
#include "nostr/json_write.h"
#include "notehold/lmdb_reader.h"
#include "util/hex.h"
#include "util/status.h"

namespace tiervale::app {
namespace {

// The buffer is written out once it reaches this size, 1 MiB, rather than once per event.
constexpr size_t kFlushBytes = 1u << 20;

// What the store can hold: created_at and kind are kept in 32 and 16 bits.
constexpr int64_t kLatestTime = 4294967295;
constexpr int64_t kLargestKind = 65535;

// The numeric options stay text until runExport checks them, so that a bad value is reported in
// this command's own words. An absent since or until is nullopt, which keeps it distinct from a
// given 0.
struct ExportOptions {
  std::string database;
  std::optional<std::string> since, until;  // parsed by boundedNumber
  std::vector<std::string> kinds;
  std::vector<std::string> authors;
  std::string output;  // empty: standard output
};

// Messages can quote arguments as typed, so they pass through printable before reaching the
// terminal. The result is the exit status.
int fail(const std::string& message) {
  fmt::print(stderr, "tiervale export: {}\n", util::printable(message));
  return 1;
}

// text as a decimal integer from 0 to most, or an error naming the option.
util::Result<int64_t> boundedNumber(std::string_view option, const std::string& text, std::string_view what,
                                    int64_t most) {
  int64_t value = 0;
  // from_chars skips no spaces and takes no plus sign. It stops at the first character that
  // doesn't fit, so end must reach the end of the text: "12x" parses as 12 but is rejected. Empty
  // or overflowing text sets ec, and "-1" parses but fails the range check.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > most)
    return util::Status::error(fmt::format("{}: '{}' is not {} from 0 to {}", option, text, what, most));
  return value;
}

int runExport(const ExportOptions& o) {
  nostr::Filter filter;
  // Each tuple pairs an option with the filter field it sets, so both bounds take the same path;
  // an absent option leaves its field unset.
  for (auto [option, text, bound] : {std::tuple{"--since", &o.since, &filter.since},
                                     std::tuple{"--until", &o.until, &filter.until}}) {
    if (!*text) continue;
    auto time = boundedNumber(option, **text, "a time in unix seconds", kLatestTime);
    if (!time.ok()) return fail(time.status().message());
    *bound = *time;
  }
  for (const std::string& k : o.kinds) {
    auto kind = boundedNumber("--kinds", k, "a kind", kLargestKind);
    if (!kind.ok()) return fail(kind.status().message());
    // The list is created with the first kind, so without --kinds the field stays unset instead of
    // holding an empty list.
    if (!filter.kinds) filter.kinds.emplace();
    filter.kinds->push_back(*kind);
  }
  for (const std::string& a : o.authors)
    if (!util::isLowerHex(a, 64)) return fail(fmt::format("--authors: '{}' is not 64 lowercase hex digits", a));
  if (!o.authors.empty()) filter.authors = o.authors;

  auto reader = notehold::LMDBReader::Open(o.database);
  if (!reader.ok()) return fail(reader.status().message());
  // The scan is started before the output is opened: "wb" truncates an existing file, which a bad
  // option or an unreadable database should not cost.
  auto stream = (*reader)->ScanOldestFirst(filter);
  if (!stream.ok()) return fail(stream.status().message());

  std::FILE* out = stdout;
  if (!o.output.empty()) {
    out = std::fopen(o.output.c_str(), "wb");
    if (!out) return fail(fmt::format("cannot write {}: {}", o.output, std::strerror(errno)));
  }
  Progress progress;
  std::string buffer;
  // Room for 512 KiB past the flush mark, as the event that crosses the mark is appended whole
  // before the flush. A longer one only makes the string grow.
  buffer.reserve(kFlushBytes + (1u << 19));
  uint64_t written = 0;
  bool writeFailed = false;
  // Records a short write in writeFailed and empties the buffer either way; the loop below sees
  // the flag and stops.
  auto flush = [&] {
    if (!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size())
      writeFailed = true;
    buffer.clear();
  };
  // writeFailed is tested first, so no further event is read once a write has failed.
  for (nostr::Event e; !writeFailed && (*stream)->next(e);) {
    nostr::appendEventJson(buffer, e);
    buffer += '\n';
    written++;
    if (buffer.size() >= kFlushBytes) flush();
    if (progress.due()) progress.show(fmt::format("exported {} events, {}", written, progress.rate(written)));
  }
  // Writes the remainder, which never reached kFlushBytes.
  flush();
  // fwrite may leave bytes in the stdio buffer, so an error such as a full disk can first show
  // here.
  if (std::fflush(out) != 0) writeFailed = true;
  if (out != stdout) {
    // Only for a file opened here: standard output may be a pipe or a terminal, where fsync fails.
    // It follows fflush because it syncs only what has already left the stdio buffer.
    if (::fsync(::fileno(out)) != 0) writeFailed = true;
    if (std::fclose(out) != 0) writeFailed = true;
  }
  progress.end();
  if (writeFailed)
    return fail(fmt::format("failed to write {}: {}", o.output.empty() ? "standard output" : o.output,
                            std::strerror(errno)));
  // Goes to stderr, since standard output may be carrying the events themselves.
  fmt::print(stderr, "exported {} events in {:.1f} s ({})\n", written, progress.secondsSinceStart(),
             progress.rate(written));
  return 0;
}

}  // namespace

void addExportCommand(CLI::App& app, const EnvLookup& env, CommandRun& run) {
  auto o = std::make_shared<ExportOptions>();
  CLI::App* cmd = app.add_subcommand(
      "export", "Write every stored event matching, oldest first, one JSON object per line. "
                "Reads one snapshot; safe while the relay serves.");
  cmd->add_option("--since", o->since, "only events with created_at >= T (unix seconds, 0 to 4294967295)");
  cmd->add_option("--until", o->until, "only events with created_at <= T (unix seconds, 0 to 4294967295)");
  // The delimiter splits one argument into several values: "1,7" gives the two strings "1" and
  // "7", each checked by runExport.
  cmd->add_option("--kinds", o->kinds, "only these kinds (comma-separated, 0 to 65535)")->delimiter(',');
  cmd->add_option("--authors", o->authors, "only these authors (hex public keys, comma-separated)")
      ->delimiter(',');
  cmd->add_option("--output", o->output, "write to FILE instead of standard output");
  addDatabaseOption(*cmd, env, o->database);
  // Parsing only stores the work in run; the export starts when run is called, with the options
  // kept alive by the captured pointer.
  cmd->callback([o, &run] { run = [o] { return runExport(*o); }; });
}

}  // namespace tiervale::app
