/*
 * Turns a request body into an RpcCall and an outcome into a reply object. Parsing stops at the
 * first part that does not fit, and the error's prefix tells a bad envelope from bad parameters.
 */
#include "app/management/rpc_envelope.h"

#include <simdjson.h>

#include "nostr/json_write.h"

namespace tiervale::app {

util::Result<RpcCall> parseRpcCall(std::string_view body) {
  // Also keeps a view without storage (data() null) away from the parser's copy.
  if (body.empty()) return util::Status::error("invalid request: the body is empty");
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (auto error = parser.parse(body.data(), body.size()).get(obj))
    return util::Status::error(error == simdjson::INCORRECT_TYPE
                                   ? "invalid request: the body must be a JSON object"
                                   : std::string("invalid request: ") + simdjson::error_message(error));
  RpcCall call;
  std::string_view method;
  if (obj["method"].get(method)) return util::Status::error("invalid request: \"method\" must be a string");
  // The view points into the parser's memory, which goes when this function returns, so the text
  // is copied.
  call.method.assign(method);
  simdjson::dom::element params;
  // The lookup fails for an absent key, so a call without params and one with null both return
  // here with an empty list.
  if (obj["params"].get(params) || params.is_null()) return call;
  simdjson::dom::array list;
  const util::Status badParams = util::Status::error("invalid params: params must be an array of strings");
  if (params.get(list)) return badParams;
  for (simdjson::dom::element item : list) {
    std::string_view text;
    // One item of another type refuses the whole call: ["a", 1] is an error, not a call with one
    // parameter.
    if (item.get(text)) return badParams;
    call.params.emplace_back(text);
  }
  return call;
}

// resultJson goes in unescaped, so it must already be JSON; rpcError takes plain text and quotes
// it.
std::string rpcResult(std::string_view resultJson) {
  return "{\"result\":" + std::string(resultJson) + "}";
}

std::string rpcError(std::string_view message) {
  std::string out = "{\"error\":";
  nostr::appendWireString(out, message);
  out += "}";
  return out;
}

}  // namespace tiervale::app
