// The operator's log on standard output, one coloured line a message:
//   3:04PM INF message error=... a=1 b=2
// time of day (hour 1-12 without leading zero, two-digit minute, AM/PM), level (DBG, INF,
// FTL), message, the field "error" first and the others by name. A fatal line ends the
// process with status 1 once written. Message and field values go through printable()
// (util/printable.h), so text quoted from outside cannot write terminal escapes.
//
// And the diagnostics of the relay framework and the storage engine on standard error,
// each line beginning with a prefix and the local date and time.
//
// Thread-safety: lines from concurrent callers are written whole, never interleaved.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace tiervale::util {

struct LogField {
  std::string name;
  std::string value;
};
// The field "error" holding the error's text.
LogField errorField(const Status& status);

enum class LogLevel { Debug, Info, Fatal };

// The line without colour or trailing line feed, for a given local time.
std::string formatLogLine(const std::tm& localTime, LogLevel level, std::string_view message,
                          std::vector<LogField> fields, bool colour);

class Logger {
 public:
  explicit Logger(std::FILE* out = stdout, bool colour = true) : out_(out), colour_(colour) {}
  void debug(std::string_view message, std::vector<LogField> fields = {}) const;
  void info(std::string_view message, std::vector<LogField> fields = {}) const;
  [[noreturn]] void fatal(std::string_view message, std::vector<LogField> fields = {}) const;

 private:
  void write(LogLevel level, std::string_view message, std::vector<LogField> fields) const;
  std::FILE* out_;
  bool colour_;
};

// Writes prefix, "YYYY/MM/DD HH:MM:SS ", the line through printable() (one trailing line
// feed dropped first) and a line feed to standard error. prefix is "" for the storage engine, "[tiervale] " for the
// relay framework.
void logDiagnostic(std::string_view prefix, std::string_view line);

}  // namespace tiervale::util
