// The wall clock in whole unix seconds, as events' created_at and expiration count time.
//
// Thread-safety: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace tiervale::util {

inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// unixSeconds as people read it, to the minute: "2027-01-03 15:31 UTC".
inline std::string utcMinuteText(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M UTC", &tm);
  return out;
}

}  // namespace tiervale::util
