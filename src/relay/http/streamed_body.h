// Requests whose body a handler takes in pieces as it arrives (an upload of any size)
// instead of whole in memory: the session reads at most kBodyPieceBytes at a time and
// reads the next only once the sink has taken the last, so memory per request stays
// small and a slow disk slows the client through TCP.
//
// Order of calls, each on a web worker, one at a time: the route's handler with the
// request's header (body empty); then, unless it answered, write() for every piece and
// finish() at the end. A sink destroyed before finish() (the client went away, a read
// failed, a write answered) must drop whatever it kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "relay/http/http.h"

namespace tiervale::relay {

inline constexpr size_t kBodyPieceBytes = 1u << 20;

class BodySink {
 public:
  virtual ~BodySink() = default;
  // One piece of the body; an answer ends the request (the rest is not read).
  virtual std::optional<HttpResponse> write(std::string_view piece) = 0;
  // The whole body has arrived: the answer.
  virtual HttpResponse finish() = 0;
  // The body is longer than the start's maxBytes: the answer.
  virtual HttpResponse tooLarge() = 0;
};

struct BodyStart {
  std::optional<HttpResponse> answer;  // answered at once; the body is not read
  std::unique_ptr<BodySink> sink;      // else: where the body goes
  uint64_t maxBytes = 0;               // the longest body the sink takes
};

// StreamedHandler (http.h): the route's handler, given the request's header.

}  // namespace tiervale::relay
