// Progress of a long operator command on standard error: redrawn in place on a terminal
// (five times a second at most), a line every few seconds otherwise (a log file, a pipe).
//
// Thread-safety: one thread reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tiervale::app {

class Progress {
 public:
  explicit Progress(std::FILE* out = stderr);

  // Whether a report is due now; cheap enough to ask for every event.
  bool due();
  // Shows the report: in place on a terminal, as a line otherwise.
  void show(const std::string& text);
  // Ends the redrawn line on a terminal, so what follows starts on a line of its own.
  void end();

  double secondsSinceStart() const;
  // "N events/s" over the time since start.
  std::string rate(uint64_t events) const;

 private:
  using Clock = std::chrono::steady_clock;
  std::FILE* out_;
  bool terminal_;
  Clock::duration every_;
  Clock::time_point start_;
  Clock::time_point next_;
  size_t shownWidth_ = 0;
};

}  // namespace tiervale::app
