// Internal to nostr/: decoding of already-parsed simdjson DOM values, shared by the
// readers of single events and filters and the client-message reader.
//
// Thread-safety: jsonParser() is the calling thread's own parser; the elements it
// yields are valid until that thread's next parse, so a decoder never parses again
// while it holds them.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

#include "nostr/event.h"
#include "nostr/filter.h"
#include "util/status.h"

namespace tiervale::nostr::detail {

simdjson::dom::parser& jsonParser();

// The whole text as one JSON document; an error naming simdjson's complaint otherwise.
util::Result<simdjson::dom::element> parseJson(std::string_view json);

util::Result<Event> decodeEvent(simdjson::dom::element value);
util::Result<Filter> decodeFilter(simdjson::dom::element value);

}  // namespace tiervale::nostr::detail
