/*
 * Table tests for reading an RPC request body into a method name and string parameters, and for
 * the exact JSON text of both kinds of answer. A body that parses has its method and params
 * compared; one that fails has only the start of its status message compared, so the parser's own
 * wording may follow.
 */
#include "app/management/rpc_envelope.h"

#include <gtest/gtest.h>

namespace tiervale::app {
namespace {

TEST(ParseRpcCall, Cases) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string_view method;              // when it reads
    std::vector<std::string> params;
    std::string_view error;               // a prefix, when it does not
  };
  // The prefix tells whose fault it is: "invalid request: " for the body or the method, "invalid
  // params: " for the parameters. A second document after a complete one fails the whole body
  // instead of being dropped.
  const Case cases[] = {
      {"method and params", R"({"method":"banpubkey","params":["aa","spam"]})", "banpubkey", {"aa", "spam"}, ""},
      {"no params", R"({"method":"stats"})", "stats", {}, ""},
      {"null params", R"({"method":"stats","params":null})", "stats", {}, ""},
      {"other members ignored", R"({"id":1,"method":"stats","jsonrpc":"2.0"})", "stats", {}, ""},
      {"not JSON", R"({"method":)", "", {}, "invalid request: "},
      {"empty", "", "", {}, "invalid request: the body is empty"},
      {"not an object", R"(["stats"])", "", {}, "invalid request: the body must be a JSON object"},
      {"no method", R"({"params":[]})", "", {}, "invalid request: \"method\" must be a string"},
      {"method not a string", R"({"method":7})", "", {}, "invalid request: \"method\" must be a string"},
      {"params not an array", R"({"method":"x","params":"aa"})", "", {}, "invalid params: params must be an array of strings"},
      {"a param not a string", R"({"method":"x","params":["aa",1]})", "", {}, "invalid params: params must be an array of strings"},
      {"two documents", R"({"method":"x"} {"method":"y"})", "", {}, "invalid request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = parseRpcCall(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(call.ok()) << call.status().message();
      EXPECT_EQ(call->method, c.method);
      EXPECT_EQ(call->params, c.params);
    } else {
      ASSERT_FALSE(call.ok());
      EXPECT_TRUE(call.status().message().starts_with(c.error)) << call.status().message();
    }
  }
}

TEST(RpcAnswers, WireForm) {
  EXPECT_EQ(rpcResult("true"), R"({"result":true})");
  EXPECT_EQ(rpcError("not allowed: <x> & \"y\""), R"({"error":"not allowed: \u003cx\u003e \u0026 \"y\""})");
}

}  // namespace
}  // namespace tiervale::app
