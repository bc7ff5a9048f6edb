/*
 * Paces and prints progress reports on one stream: a caller asks due() and, on true, passes its
 * text to show(), then calls end() once finished. Whether the stream is a terminal, settled at
 * construction, picks both the interval and the form of the output.
 */
#include "app/tools/progress.h"

#include <fmt/format.h>
#include <unistd.h>

namespace tiervale::app {

Progress::Progress(std::FILE* out)
    : out_(out),
      terminal_(::isatty(::fileno(out)) == 1),
      every_(terminal_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000)),
      start_(Clock::now()),
      next_(start_ + every_) {}

bool Progress::due() {
  Clock::time_point now = Clock::now();
  if (now < next_) return false;
  // Counted from now, not from the passed deadline, so a long gap gives one report rather than a
  // burst.
  next_ = now + every_;
  return true;
}

void Progress::show(const std::string& text) {
  if (terminal_) {
    // Pads over the rest of a longer earlier report.
    std::string padding(shownWidth_ > text.size() ? shownWidth_ - text.size() : 0, ' ');
    fmt::print(out_, "\r{}{}", text, padding);
    shownWidth_ = text.size();
  } else {
    fmt::print(out_, "{}\n", text);
  }
  std::fflush(out_);
}

void Progress::end() {
  if (terminal_ && shownWidth_ > 0) fmt::print(out_, "\n");
  shownWidth_ = 0;
  std::fflush(out_);
}

double Progress::secondsSinceStart() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

std::string Progress::rate(uint64_t events) const {
  double s = secondsSinceStart();
  return fmt::format("{:.0f} events/s", s > 0 ? static_cast<double>(events) / s : 0.0);
}

}  // namespace tiervale::app
