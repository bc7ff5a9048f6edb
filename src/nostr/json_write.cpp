#include "nostr/json_write.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace tiervale::nostr {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes appendWireString must look at: control characters, the quote, the backslash,
// the three HTML-significant ones, and every non-ASCII byte (UTF-8 is checked).
constexpr auto kNeedsLook = [] {
  // Indexed by unsigned byte value; worked out at compile time, so the scan in appendWireString
  // costs one lookup per byte.
  std::array<bool, 256> look{};
  for (int c = 0; c < 256; c++)
    look[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return look;
}();

// Whether any of the eight bytes of w needs a look (kNeedsLook), without looking at them
// one by one: ids, keys and signatures are long runs of plain bytes.
bool wordNeedsLook(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  // Some byte of v is below n (n at most 0x80): its borrow sets that byte's high bit.
  auto below = [](uint64_t v, uint64_t n) { return (v - kOnes * n) & ~v & kHighs; };
  auto equal = [&](unsigned char c) { return below(w ^ (kOnes * c), 1); };
  return ((w & kHighs) | below(w, 0x20) | equal('"') | equal('\\') | equal('<') | equal('>') | equal('&')) != 0;
}

void appendControlEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
  }
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the bytes there
// are not one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut
// short).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // False past the end as well, so a sequence cut short by the end of s is refused without reading
  // beyond it.
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms (C1 BF would be 0x7F), so they fall through to 0, as
  // do stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = byte(i + 1);
    // E0 9F BF would be U+07FF, which fits in two bytes.
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    // ED A0 80 would be U+D800, the first surrogate.
    if (c == 0xED && c1 >= 0xA0) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// JSON.stringify's escaping: only the quote, the backslash and control characters.
// Bytes are otherwise copied unchanged, so the hash covers exactly what was received.
void appendIdString(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For a"b the quote at i = 1 copies the a, its escape follows and run becomes 2; the append
    // after the loop then copies the b.
    out.append(s, run, i - run);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else appendControlEscape(out, c);
    run = i + 1;
  }
  out.append(s, run);
  out += '"';
}

void appendInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The string writer is a parameter so that the wire and id forms share one layout. Tags and their
// elements keep their order, which matters to the id.
template <typename AppendString>
void appendTags(std::string& out, const Tags& tags, AppendString appendString) {
  out += '[';
  for (size_t i = 0; i < tags.size(); i++) {
    if (i) out += ',';
    out += '[';
    for (size_t j = 0; j < tags[i].size(); j++) {
      if (j) out += ',';
      appendString(out, tags[i][j]);
    }
    out += ']';
  }
  out += ']';
}

void appendStringList(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out += ',';
    appendWireString(out, list[i]);
  }
  out += ']';
}

}  // namespace

void appendWireString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    // Most text is plain: skip to the next byte that needs a look, a word at a time
    // first.
    for (uint64_t w; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, bytes + i, 8);
      if (wordNeedsLook(w)) break;
    }
    while (i < s.size() && !kNeedsLook[bytes[i]]) i++;
    if (i == s.size()) break;
    auto c = bytes[i];
    const char* escape = nullptr;
    size_t len = 1;
    if (c < 0x80) {
      switch (c) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '<': escape = "\\u003c"; break;
        case '>': escape = "\\u003e"; break;
        case '&': escape = "\\u0026"; break;
        default: break;  // a control character
      }
    } else {
      len = utf8SequenceLength(s, i);
      if (len == 0) {
        // The wire carries text frames, which must be valid UTF-8.
        escape = "\\ufffd";
        len = 1;
      } else if (len == 3 && c == 0xE2 && bytes[i + 1] == 0x80 && (bytes[i + 2] & 0xFE) == 0xA8) {
        escape = bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        i += len;
        continue;
      }
    }
    out.append(s, run, i - run);
    if (escape) out += escape;
    else appendControlEscape(out, c);
    i += len;
    run = i;
  }
  out.append(s, run);
  out += '"';
}

void appendEventJson(std::string& out, const Event& event, bool withExtra) {
  out += "{\"id\":";
  appendWireString(out, event.id);
  out += ",\"pubkey\":";
  appendWireString(out, event.pubkey);
  out += ",\"created_at\":";
  appendInt(out, event.created_at);
  out += ",\"kind\":";
  appendInt(out, event.kind);
  out += ",\"tags\":";
  appendTags(out, event.tags, appendWireString);
  out += ",\"content\":";
  appendWireString(out, event.content);
  out += ",\"sig\":";
  appendWireString(out, event.sig);
  // extraMembers begins with a comma when not empty, as decodeEvent builds it, so no separator is
  // added here.
  if (withExtra) out += event.extraMembers;
  out += '}';
}

std::string eventToJson(const Event& event, bool withExtra) {
  std::string out;
  out.reserve(256 + event.content.size() + event.extraMembers.size());
  appendEventJson(out, event, withExtra);
  return out;
}

std::string filterToJson(const Filter& filter) {
  std::string out = "{";
  auto member = [&out](std::string_view name) {
    // out starts as the brace alone, so a size above 1 means that a member came before.
    if (out.size() > 1) out += ',';
    appendWireString(out, name);
    out += ':';
  };
  if (filter.ids) {
    member("ids");
    appendStringList(out, *filter.ids);
  }
  if (filter.authors) {
    member("authors");
    appendStringList(out, *filter.authors);
  }
  if (filter.kinds) {
    member("kinds");
    out += '[';
    for (size_t i = 0; i < filter.kinds->size(); i++) {
      if (i) out += ',';
      appendInt(out, (*filter.kinds)[i]);
    }
    out += ']';
  }
  for (const auto& [key, values] : filter.tags) {
    // Puts back the "#" that decodeFilter removes.
    member("#" + key);
    appendStringList(out, values);
  }
  if (filter.since) {
    member("since");
    appendInt(out, *filter.since);
  }
  if (filter.until) {
    member("until");
    appendInt(out, *filter.until);
  }
  if (filter.limit != 0) {
    member("limit");
    appendInt(out, filter.limit);
  }
  if (!filter.search.empty()) {
    member("search");
    appendWireString(out, filter.search);
  }
  out += '}';
  return out;
}

std::string serializeForId(const Event& event) {
  std::string out;
  out.reserve(128 + event.content.size());
  out += "[0,";
  appendIdString(out, event.pubkey);
  out += ',';
  appendInt(out, event.created_at);
  out += ',';
  appendInt(out, event.kind);
  out += ',';
  appendTags(out, event.tags, appendIdString);
  out += ',';
  appendIdString(out, event.content);
  out += ']';
  return out;
}

}  // namespace tiervale::nostr
