/*
 * Parses a relay's answer whole and copies its label, key and text out, because the parser's
 * strings last only until this thread's next parse.
 */
#include "client/relay_reply.h"

#include <simdjson.h>

namespace tiervale::client {

std::optional<RelayReply> readRelayReply(std::string_view json) {
  static thread_local simdjson::dom::parser parser;
  simdjson::dom::array items;
  if (parser.parse(json.data(), json.size()).get_array().get(items) != simdjson::SUCCESS)
    return std::nullopt;
  std::string_view label, key, text;
  if (items.size() < 3 || items.at(0).get_string().get(label) || items.at(1).get_string().get(key))
    return std::nullopt;
  RelayReply reply{std::string(label), std::string(key), false, {}};
  // The text sits third, except in OK, where the flag takes index 2 and moves the message to index
  // 3.
  size_t textAt = 2;
  if (label == "OK") {
    if (items.size() < 4 || items.at(2).get_bool().get(reply.accepted)) return std::nullopt;
    textAt = 3;
  } else if (label != "NEG-MSG" && label != "NEG-ERR" && label != "CLOSED") {
    return std::nullopt;
  }
  if (items.at(textAt).get_string().get(text)) return std::nullopt;
  reply.text = text;
  return reply;
}

}  // namespace tiervale::client
