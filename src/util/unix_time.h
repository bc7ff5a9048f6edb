// The wall clock in whole unix seconds, as events' created_at and expiration count time.
//
// Thread-safety: any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace tiervale::util {

inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tiervale::util
