/*
 * Reads just enough of a relay's message to tell its type and subscription, leaving the event
 * object as undecoded text. Results are copied out, since the on-demand views end with the padded
 * buffer.
 */
#include "client/relay_message.h"

#include <simdjson.h>

namespace tiervale::client {

std::optional<RelayMessage> parseRelayMessage(const std::string& text) {
  static thread_local simdjson::ondemand::parser parser;
  simdjson::padded_string padded(text);
  simdjson::ondemand::document doc;
  simdjson::ondemand::array array;
  if (parser.iterate(padded).get(doc) || doc.get_array().get(array)) return std::nullopt;
  RelayMessage m;
  size_t index = 0;
  for (auto element : array) {
    simdjson::ondemand::value value;
    std::string_view text;
    if (element.get(value)) return std::nullopt;
    if (index < 2) {
      if (value.get_string().get(text)) return std::nullopt;
      (index == 0 ? m.type : m.subId) = text;
    } else {
      simdjson::ondemand::object object;
      if (value.get_object().get(object) || object.raw_json().get(text)) return std::nullopt;
      m.eventJson = text;
      break;
    }
    // On-demand values are read forwards, once; stopping here lets ["CLOSED", id, "reason"]
    // through, whose third element would fail get_object.
    if (++index == 2 && m.type != "EVENT") break;
  }
  if (index < 2 || (m.type == "EVENT" && m.eventJson.empty())) return std::nullopt;
  return m;
}

}  // namespace tiervale::client
