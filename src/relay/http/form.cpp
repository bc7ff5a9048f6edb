/*
 * Turns a request body into name and value pairs. The content type is parsed first and picks the
 * decoder: the urlencoded one splits and decodes pairs, the multipart one walks from delimiter to
 * delimiter. The same media type parser also reads each part's Content-Disposition, since both
 * headers share one shape. The decoders differ on bad input: a bad urlencoded pair is dropped
 * alone, while broken multipart framing discards the fields already gathered.
 */
#include "relay/http/form.h"

#include <strings.h>

#include <cctype>
#include <map>

#include "util/hex.h"

namespace tiervale::relay {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char above 0x7f may become.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A header value of the shape `type; name=value; name="quoted value"`: the lowercased
// type and the parameters (names lowercased). nullopt when a parameter is malformed.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

// The type itself is not checked: an empty value yields an empty type, which matches none of the
// types the callers compare with.
std::optional<MediaType> parseMediaType(std::string_view value) {
  MediaType m;
  size_t semi = value.find(';');
  m.type = lower(trim(value.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
  while (true) {
    rest = trim(rest);
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = lower(trim(rest.substr(0, eq)));
    if (name.empty()) return std::nullopt;
    rest = trim(rest.substr(eq + 1));
    std::string v;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; i++) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. In "a\" the last quote is consumed this way and the value counts as unterminated.
        if (rest[i] == '\\' && i + 1 < rest.size()) i++;
        v += rest[i];
      }
      if (i >= rest.size()) return std::nullopt;  // unterminated quote
      rest = trim(rest.substr(i + 1));
      if (!rest.empty() && rest.front() != ';') return std::nullopt;
    } else {
      size_t end = rest.find(';');
      v = std::string(trim(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    // Both branches leave rest either empty or starting at the semicolon, so one removal serves
    // both.
    if (!rest.empty()) rest.remove_prefix(1);  // the ';'
    // emplace keeps the first of two parameters with the same name: name="a"; name="b" gives a.
    m.params.emplace(std::move(name), std::move(v));
  }
  return m;
}

std::vector<FormField> parseUrlEncoded(std::string_view body) {
  std::vector<FormField> out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto name = decodeQueryComponent(pair.substr(0, eq));
    // A pair without "=" is a field with an empty value: "a&b=2" gives a with the empty text, then
    // b with 2.
    auto value = decodeQueryComponent(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (name && value) out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

// Multipart bodies (RFC 7578): parts separated by lines "--boundary", the last one closed by
// "--boundary--"; each part has header lines, an empty line and its content. Line breaks
// may be CRLF or a lone LF.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string boundary)
      : body_(body), delimiter_("--" + std::move(boundary)) {}

  // At the top of each round pos stands on a delimiter. The round steps over its line end, the
  // headers and the content, and leaves pos on the next delimiter. Success comes only through the
  // closing delimiter, so a truncated body gives nullopt; text after the closing one is ignored.
  std::optional<std::vector<FormField>> read() {
    std::vector<FormField> out;
    // The first delimiter may follow a preamble.
    size_t pos = findDelimiter(0, true);
    if (pos == std::string_view::npos) return std::nullopt;
    size_t parts = 0;
    while (true) {
      pos += delimiter_.size();
      if (body_.substr(pos, 2) == "--") return out;  // closing delimiter
      if (!skipLineEnd(pos)) return std::nullopt;
      // Counted before the part is read, and uploads count too even though they add no field.
      if (++parts > kMaxMultipartParts) return std::nullopt;
      std::string disposition;
      if (!readHeaders(pos, disposition)) return std::nullopt;
      // The line feed of the empty line stands just before pos, so a part without content is found
      // at pos itself.
      size_t next = findDelimiter(pos, false);
      if (next == std::string_view::npos) return std::nullopt;
      size_t end = next;  // the content ends before the line break preceding the delimiter
      // Only one line break is removed, as it belongs to the delimiter: "hi\r\n" before the
      // delimiter goes from length 4 to 3 to 2, leaving "hi". The test against pos keeps an empty
      // part from reaching back into its headers.
      if (end > pos && body_[end - 1] == '\n') end--;
      if (end > pos && body_[end - 1] == '\r') end--;
      addField(out, disposition, body_.substr(pos, end - pos));
      pos = next;
    }
  }

 private:
  // A delimiter at the start of a line (at `from` itself only when atStart), followed by
  // "--" or by optional blanks and a line end.
  size_t findDelimiter(size_t from, bool atStart) const {
    for (size_t p = body_.find(delimiter_, from); p != std::string_view::npos;
         p = body_.find(delimiter_, p + 1)) {
      // The same text in the middle of a line is content, so the search goes on from the next
      // byte.
      bool lineStart = (p == 0 && atStart) || (p > 0 && body_[p - 1] == '\n');
      if (!lineStart) continue;
      size_t after = p + delimiter_.size();
      // The whole delimiter was matched, so after is at most the body's size and substr cannot
      // throw.
      if (body_.substr(after, 2) == "--") return p;
      size_t q = after;
      if (skipLineEnd(q)) return p;
    }
    return std::string_view::npos;
  }

  // Skips optional blanks and one line end.
  bool skipLineEnd(size_t& pos) const {
    size_t q = pos;
    while (q < body_.size() && (body_[q] == ' ' || body_[q] == '\t')) q++;
    if (body_.substr(q, 2) == "\r\n") q += 2;
    else if (body_.substr(q, 1) == "\n") q += 1;
    else return false;
    // pos moves only on success; a caller that gets false still has its old position.
    pos = q;
    return true;
  }

  // Leaves pos on the first content byte. A line without a colon fails the whole body, a repeated
  // Content-Disposition replaces the earlier one, and a part lacking it leaves disposition empty,
  // which addField drops.
  bool readHeaders(size_t& pos, std::string& disposition) const {
    while (true) {
      size_t nl = body_.find('\n', pos);
      if (nl == std::string_view::npos) return false;
      std::string_view line = body_.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
      if (line.empty()) return true;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      if (iequals(trim(line.substr(0, colon)), "Content-Disposition"))
        disposition = std::string(trim(line.substr(colon + 1)));
    }
  }

  static void addField(std::vector<FormField>& out, const std::string& disposition,
                       std::string_view content) {
    // A disposition that does not parse costs only this part; the reader carries on with the next.
    auto m = parseMediaType(disposition);
    if (!m || m->type != "form-data") return;
    // A part that names a file is an upload, not a field; an empty name names none.
    if (auto file = m->params.find("filename"); file != m->params.end() && !file->second.empty()) return;
    auto name = m->params.find("name");
    if (name == m->params.end() || name->second.empty()) return;
    out.emplace_back(name->second, std::string(content));
  }

  // A view, not a copy: the body must outlive the reader. The fields returned own their text.
  std::string_view body_;
  std::string delimiter_;
};

}  // namespace

std::optional<std::string> decodeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" is refused here, while "%41" passes and gives 4
      // * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = util::hexDigit(text[i + 1]), lo = util::hexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<FormField> parseFormBody(std::string_view contentType, std::string_view body) {
  auto m = parseMediaType(contentType);
  if (!m) return {};
  if (m->type == "application/x-www-form-urlencoded") return parseUrlEncoded(body);
  if (m->type != "multipart/form-data") return {};
  auto boundary = m->params.find("boundary");
  if (boundary == m->params.end() || boundary->second.empty() ||
      boundary->second.size() > kMaxBoundaryLength)
    return {};
  auto fields = MultipartReader(body, boundary->second).read();
  return fields ? std::move(*fields) : std::vector<FormField>{};
}

std::string formValue(const HttpRequest& request, std::string_view name) {
  if (request.method != "POST" && request.method != "PUT" && request.method != "PATCH") return {};
  // The whole body is parsed again on each call, so a handler that needs many fields does better
  // to call parseFormBody once.
  for (auto& [k, v] : parseFormBody(request.header("Content-Type"), request.body))
    if (k == name) return v;
  return {};
}

}  // namespace tiervale::relay
