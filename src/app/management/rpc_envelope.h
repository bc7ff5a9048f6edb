// The management API's JSON-RPC envelope: {"method": "...", "params": [...]} in, and
// {"result": ...} or {"error": "..."} out.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace tiervale::app {

struct RpcCall {
  std::string method;
  std::vector<std::string> params;  // every method here takes texts only
};

// Reads a call: an object with a string "method" and, optionally, "params", an array of
// strings (absent or null: none). Other members are ignored. Errors: "invalid request:
// ..." for a body that is not such an object, "invalid params: params must be an array
// of strings".
util::Result<RpcCall> parseRpcCall(std::string_view body);

// {"result":<resultJson>} and {"error":"<message>"}, in wire form.
std::string rpcResult(std::string_view resultJson);
std::string rpcError(std::string_view message);

}  // namespace tiervale::app
