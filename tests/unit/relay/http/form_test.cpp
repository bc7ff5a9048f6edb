/*
 * Checks how form fields are read from a request, from the decoding of a single component up to
 * the lookup of a value by name. The content type chooses between the URL-encoded and the
 * multipart reading, and any other type gives no fields. A bad pair in a URL-encoded body costs
 * just that pair, while a multipart body that breaks off or has too many parts gives nothing at
 * all.
 */
#include "relay/http/form.h"

#include <gtest/gtest.h>

namespace tiervale::relay {
namespace {

TEST(FormTest, DecodesQueryComponents) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  // No value means malformed input, and one bad escape spoils the whole text: "ok%20%" does not
  // give back its good start. An empty input is valid and decodes to an empty string. The expected
  // zero byte is built by count, since a string made from a literal would stop at it.
  const Case cases[] = {
      {"plain", "plain"},
      {"a+b", "a b"},
      {"%7B%22k%22%3A1%7d", "{\"k\":1}"},
      {"%2B", "+"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"ok%20%", std::nullopt},
      {"%00", std::string(1, '\0')},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeQueryComponent(c.in), c.want);
  }
}

// In the skipping case the ampersands cut the body into five pieces. The bad escape, the piece
// with the semicolon and the empty piece are dropped; b=2 stays, and e without an equals sign
// becomes a field with an empty value.
TEST(FormTest, ParsesUrlEncodedBodies) {
  using F = std::vector<FormField>;
  const auto ct = "application/x-www-form-urlencoded";
  EXPECT_EQ(parseFormBody(ct, "pubkey=ab+c&x=%41"), (F{{"pubkey", "ab c"}, {"x", "A"}}));
  // The media type is compared without regard to case, and a parameter after it does not matter.
  EXPECT_EQ(parseFormBody("Application/X-WWW-Form-URLEncoded; charset=UTF-8", "a=1"), (F{{"a", "1"}}));
  // Pairs that do not decode, or hold a semicolon, are skipped; the rest stays.
  EXPECT_EQ(parseFormBody(ct, "a=%zz&b=2&c=1;d=2&&e"), (F{{"b", "2"}, {"e", ""}}));
  EXPECT_EQ(parseFormBody("text/plain", "a=1"), F{});
  EXPECT_EQ(parseFormBody("", "a=1"), F{});
}

TEST(FormTest, ParsesMultipartBodies) {
  using F = std::vector<FormField>;
  const std::string ct = "multipart/form-data; boundary=XyZ";
  struct Case {
    std::string_view name;
    std::string contentType;
    std::string body;
    F want;
  };
  // The line break before a delimiter belongs to the delimiter, so "line1" and "line2" keep the
  // break between them but lose the one at the end. A delimiter counts only at the start of a line
  // and with nothing else joined to the boundary: neither "x--XyZ" nor "--XyZa" ends the part.
  const Case cases[] = {
      {"two fields, CRLF", ct,
       "--XyZ\r\nContent-Disposition: form-data; name=\"pubkey\"\r\n\r\nabc\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nline1\r\nline2\r\n--XyZ--\r\n",
       {{"pubkey", "abc"}, {"other", "line1\r\nline2"}}},
      {"preamble, lone LF and a quoted boundary", "multipart/form-data; boundary=\"XyZ\"",
       "preamble\n--XyZ\ncontent-disposition: form-data; name=pubkey\n\nv\n--XyZ--",
       {{"pubkey", "v"}}},
      {"file parts are not fields", ct,
       "--XyZ\r\nContent-Disposition: form-data; name=\"pubkey\"; filename=\"a.txt\"\r\n\r\nf\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"pubkey\"\r\n\r\nv\r\n--XyZ--\r\n",
       {{"pubkey", "v"}}},
      {"an empty filename is no file", ct,
       "--XyZ\r\nContent-Disposition: form-data; name=\"pubkey\"; filename=\"\"\r\n\r\nv\r\n--XyZ--\r\n",
       {{"pubkey", "v"}}},
      {"boundary text inside content is not a delimiter", ct,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx--XyZ\r\n--XyZa\r\n--XyZ--",
       {{"a", "x--XyZ\r\n--XyZa"}}},
      {"empty content", ct,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--XyZ--", {{"a", ""}}},
      {"unterminated body gives nothing", ct,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv", {}},
      {"headers without end give nothing", ct, "--XyZ\r\nContent-Disposition: form-data", {}},
      {"no boundary parameter", "multipart/form-data", "--XyZ\r\n\r\nv\r\n--XyZ--", {}},
      {"no delimiter at all", ct, "just text", {}},
      // A delimiter is looked for at every position of the body: its length is bounded,
      // as the standard bounds it, so that a long one cannot make that costly.
      {"boundary of 70 characters", "multipart/form-data; boundary=" + std::string(70, '-'),
       "--" + std::string(70, '-') + "\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--" +
           std::string(70, '-') + "--",
       {{"a", "v"}}},
      {"boundary of 71 characters", "multipart/form-data; boundary=" + std::string(71, '-'),
       "--" + std::string(71, '-') + "\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--" +
           std::string(71, '-') + "--",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseFormBody(c.contentType, c.body), c.want);
  }
}

TEST(FormTest, RefusesTooManyParts) {
  std::string body;
  // The loop includes the limit itself, so the body has one part too many. Each part is a valid
  // field, which leaves the count as the reason for the empty result: the body is refused whole
  // and not cut off at the limit.
  for (size_t i = 0; i <= kMaxMultipartParts; i++)
    body += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
  body += "--b--";
  EXPECT_TRUE(parseFormBody("multipart/form-data; boundary=b", body).empty());
}

TEST(FormTest, FormValueReadsOnlyBodiesOfPostPutPatch) {
  HttpRequest r;
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The name appears twice in the body and once in the query, so the result shows which one was
  // read: the first in the body. For the other methods the same body is ignored, and the query is
  // not used in its place.
  r.body = "x=1&pubkey=first&pubkey=second";
  r.query = "pubkey=fromquery";
  for (const char* method : {"POST", "PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    r.method = method;
    EXPECT_EQ(formValue(r, "pubkey"), "first");
    // A missing field reads as an empty string, so a caller cannot tell it from a field sent
    // empty.
    EXPECT_EQ(formValue(r, "missing"), "");
  }
  for (const char* method : {"GET", "DELETE", "HEAD"}) {
    SCOPED_TRACE(method);
    r.method = method;
    EXPECT_EQ(formValue(r, "pubkey"), "");
  }
}

}  // namespace
}  // namespace tiervale::relay
