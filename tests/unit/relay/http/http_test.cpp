/*
 * Checks which handler the router picks for a path, and the form of an error reply. A route
 * matches its exact path, and "/" takes what no other route does, even an empty path; without it
 * such a path finds null. Each handler answers with a word of its own, so the body tells which
 * route was chosen.
 */
#include "relay/http/http.h"

#include <gtest/gtest.h>

namespace tiervale::relay {
namespace {

HttpHandler answering(std::string body) {
  return [body](const HttpRequest&) { return htmlReply(body); };
}

TEST(Router, ExactPathsAndCatchAll) {
  Router router;
  router.handle("/add-to-whitelist", answering("add"));
  router.handle("/reports", answering("reports"));
  router.handle("/", answering("tree"));
  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {
      {"/add-to-whitelist", "add"}, {"/reports", "reports"},  {"/", "tree"},
      {"/reports/", "tree"},        {"/Reports", "tree"},      {"/nothing/here", "tree"},
      {"", "tree"},                 {"/add-to-whitelistx", "tree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpHandler* h = router.find(c.path);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ((*h)(HttpRequest{}).body, c.want);
  }
}

TEST(Router, NothingWithoutRootRoute) {
  Router router;
  router.handle("/reports", answering("reports"));
  EXPECT_EQ(router.find("/other"), nullptr);
  EXPECT_NE(router.find("/reports"), nullptr);
}

TEST(Http, ErrorReplyAndHeaders) {
  HttpResponse r = errorReply(403, "cannot invite more than 3");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "cannot invite more than 3\n");
  HttpRequest req;
  // The reply's headers are put into a request to use its lookup, which ignores case but needs the
  // full name: "Content" must not find Content-Type.
  req.headers = r.headers;
  EXPECT_EQ(req.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(req.header("X-CONTENT-TYPE-OPTIONS"), "nosniff");
  EXPECT_FALSE(req.hasHeader("Content"));
}

}  // namespace
}  // namespace tiervale::relay
