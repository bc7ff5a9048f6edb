/*
 * Turns log calls into single text lines and writes them to a stdio stream. Logger's level methods
 * all pass through write(), which formats with formatLogLine and then prints; logDiagnostic has
 * its own dated layout and goes to stderr. Both paths share one process-wide mutex, so lines from
 * different threads and loggers do not mix.
 */
#include "util/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "util/printable.h"

namespace tiervale::util {
namespace {

// A function-local static is built on first use, so logging also works while other static objects
// are still being initialised.
std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}

std::tm localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kFaint = "\x1b[90m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";

}  // namespace

LogField errorField(const Status& status) { return {"error", status.message()}; }

std::string formatLogLine(const std::tm& tm, LogLevel level, std::string_view message,
                          std::vector<LogField> fields, bool colour) {
  auto paint = [colour](std::string_view code, std::string_view text) {
    return colour ? fmt::format("{}{}{}", code, text, kReset) : std::string(text);
  };
  // Hours 0 and 12 both show as 12: 00:05 is 12:05AM, 12:05 is 12:05PM and 13:05 is 1:05PM.
  int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::string line = paint(kFaint, fmt::format("{}:{:02d}{}", hour12, tm.tm_min,
                                               tm.tm_hour < 12 ? "AM" : "PM"));
  // The debug look is the starting value and stands for whatever level the two tests below do not
  // match.
  std::string_view levelText = "DBG", levelColour = "\x1b[33m";
  if (level == LogLevel::Info) levelText = "INF", levelColour = "\x1b[32m";
  if (level == LogLevel::Fatal) levelText = "FTL", levelColour = kRed;
  line += ' ';
  line += paint(levelColour, levelText);
  line += " ";
  line += colour ? paint(kBold, printable(message)) : printable(message);
  // Fields named error come first, the rest by name: b, error, a is written as error, a, b. The
  // sort is stable, so fields with the same name keep the caller's order.
  std::stable_sort(fields.begin(), fields.end(), [](const LogField& a, const LogField& b) {
    bool ae = a.name == "error", be = b.name == "error";
    if (ae != be) return ae;
    return a.name < b.name;
  });
  for (const LogField& f : fields) {
    bool isError = f.name == "error";
    line += " ";
    line += paint(isError ? kRed : kCyan, f.name + "=");
    std::string value = printable(f.value);
    line += isError && colour ? paint(kRed, value) : value;
  }
  return line;
}

void Logger::write(LogLevel level, std::string_view message, std::vector<LogField> fields) const {
  // Formatted before the lock is taken, so threads wait for each other only during the output
  // itself.
  std::string line = formatLogLine(localNow(), level, message, std::move(fields), colour_);
  line += '\n';
  std::lock_guard lock(writeMutex());
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void Logger::debug(std::string_view m, std::vector<LogField> f) const { write(LogLevel::Debug, m, std::move(f)); }
void Logger::info(std::string_view m, std::vector<LogField> f) const { write(LogLevel::Info, m, std::move(f)); }
void Logger::fatal(std::string_view m, std::vector<LogField> f) const {
  write(LogLevel::Fatal, m, std::move(f));
  // Does not return to the caller. The line is already flushed and the mutex released, so exit
  // handlers and static destructors may still log.
  std::exit(1);
}

void logDiagnostic(std::string_view prefix, std::string_view text) {
  std::tm tm = localNow();
  // The format adds its own line feed, so one at the end of the text is dropped first.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string line = fmt::format("{}{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", prefix,
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec, printable(text));
  std::lock_guard lock(writeMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tiervale::util
