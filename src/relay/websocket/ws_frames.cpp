/*
 * Computes the handshake's accept key, encodes frames and decodes a client's byte stream piece by
 * piece. WsFrameReader::next gathers a header, startFrame checks it and sets how much payload is
 * due, appendPayload unmasks what has arrived, and endFrame decides whether there is something to
 * report. Control payloads have their own buffer, so a ping between two fragments leaves the
 * message untouched. After Message the caller must call takeMessage before next, or the following
 * message is appended to the old one.
 */
#include "relay/websocket/ws_frames.h"

#include <openssl/evp.h>

#include <cstring>

namespace tiervale::relay {

namespace {

// Checks bytes as the continuation of a UTF-8 text whose state need (continuation bytes
// still expected) and [low, high] (the range the next one must lie in) carry over from
// the previous piece. False at the first byte that cannot continue it.
bool utf8Step(uint8_t& need, uint8_t& low, uint8_t& high, const uint8_t* p, size_t n) {
  // True with need above 0 means the bytes stop inside a character, so at the end of a text need
  // must be checked too. E2 82 leaves need at 1, and AC at the start of the next piece completes
  // it.
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    if (need > 0) {
      if (b < low || b > high) return false;
      --need;
      // Only the byte right after the lead can have a narrowed range; later ones may be anything
      // from 80 to BF.
      low = 0x80;
      high = 0xBF;
      continue;
    }
    if (b < 0x80) {
      // Runs of ASCII, the common case, eight bytes at a time.
      while (i + 9 <= n) {
        uint64_t v;
        std::memcpy(&v, p + i + 1, 8);
        // A set top bit in any of the eight bytes ends the run; the outer loop then takes them one
        // by one.
        if (v & 0x8080808080808080ull) break;
        i += 8;
      }
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) low = 0xA0;   // overlong
      if (b == 0xED) high = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) low = 0x90;   // overlong
      if (b == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
      // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5
      // upwards.
      return false;
    }
  }
  return true;
}

void appendHeader(std::string& out, WsOpcode opcode, size_t length, bool masked) {
  out += static_cast<char>(0x80 | static_cast<uint8_t>(opcode));
  uint8_t maskBit = masked ? 0x80 : 0;
  if (length < 126) {
    out += static_cast<char>(maskBit | length);
    return;
  }
  // The length goes most significant byte first: 300 becomes 126, 01, 2C, while 65536 needs 127
  // and eight bytes.
  int bytes = length <= 0xFFFF ? 2 : 8;
  out += static_cast<char>(maskBit | (bytes == 2 ? 126 : 127));
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
}

}  // namespace

std::string wsAcceptKey(std::string_view clientKey) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text;
  text.reserve(clientKey.size() + kGuid.size());
  text.append(clientKey).append(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestBytes = 0;
  EVP_Digest(text.data(), text.size(), digest, &digestBytes, EVP_sha1(), nullptr);
  // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a zero byte that n
  // does not count: SHA-1's 20 bytes give 28 characters.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestBytes));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
}

bool wsValidCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;  // for libraries and applications
  // 1004 to 1006 and 1015 are reserved and may not appear in a frame.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

bool wsValidUtf8(std::string_view bytes) {
  uint8_t need = 0, low = 0x80, high = 0xBF;
  return utf8Step(need, low, high, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) &&
         need == 0;
}

void wsAppendFrameHeader(std::string& out, WsOpcode opcode, size_t length) {
  appendHeader(out, opcode, length, false);
}

void wsAppendFrame(std::string& out, WsOpcode opcode, std::string_view payload,
                   const uint8_t* mask) {
  appendHeader(out, opcode, payload.size(), mask != nullptr);
  if (!mask) {
    out += payload;
    return;
  }
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ static_cast<char>(mask[i & 3]));
}

std::string wsClosePayload(uint16_t code) {
  if (code == kWsCloseNoStatus) return {};
  // Most significant byte first: 1000 becomes 03 E8.
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

WsFrameReader::Got WsFrameReader::next(std::string_view& in) {
  // An error is final: later calls report it again and consume nothing.
  if (errorCode_ != 0) return Got::Error;
  for (;;) {
    if (!inFrame_) {
      if (in.empty()) return Got::NeedMore;
      // The header: its first two bytes say how long the rest is (length bytes and mask).
      auto headerSize = [this] {
        if (headerBytes_ < 2) return size_t{2};
        uint8_t len = header_[1] & 0x7F;
        return size_t{2} + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
      };
      // The size is asked again for each byte because the second one raises it: a masked frame
      // with length mark 126 needs 2 + 2 + 4 = 8 bytes. The most is 2 + 8 + 4 = 14, which header_
      // just holds.
      while (headerBytes_ < headerSize() && !in.empty()) {
        header_[headerBytes_++] = static_cast<uint8_t>(in.front());
        in.remove_prefix(1);
      }
      if (headerBytes_ < headerSize()) return Got::NeedMore;
      if (Got got = startFrame(); got == Got::Error) return got;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
    bool control = static_cast<uint8_t>(opcode_) >= 0x8;
    // A frame without payload skips this and completes at once, even when no input is left.
    if (take > 0) {
      if (!appendPayload(control ? control_ : message_, in.substr(0, take)))
        return fail(kWsCloseBadPayload, "invalid UTF-8 in a text message");
      in.remove_prefix(take);
      left_ -= take;
    }
    if (left_ > 0) return Got::NeedMore;
    // NeedMore here means a fragment ended but its message did not, so the loop goes on to the
    // next header.
    if (Got got = endFrame(); got != Got::NeedMore) return got;
  }
}

WsFrameReader::Got WsFrameReader::startFrame() {
  headerBytes_ = 0;
  uint8_t b0 = header_[0], b1 = header_[1];
  if (b0 & 0x70) return fail(kWsCloseProtocolError, "reserved bits set");
  uint8_t op = b0 & 0x0F;
  if (op > 0x2 && (op < 0x8 || op > 0xA)) return fail(kWsCloseProtocolError, "unknown opcode");
  if (!(b1 & 0x80)) return fail(kWsCloseProtocolError, "unmasked frame");
  uint64_t length = b1 & 0x7F;
  const uint8_t* p = header_ + 2;
  if (length >= 126) {
    int bytes = length == 126 ? 2 : 8;
    length = 0;
    for (int i = 0; i < bytes; ++i) length = (length << 8) | *p++;
    // The smallest length each long form may carry: 100 sent in two bytes is refused, as is 65535
    // sent in eight.
    uint64_t least = bytes == 2 ? 126 : 0x10000;
    if (length < least || (length >> 63)) return fail(kWsCloseProtocolError, "bad frame length");
  }
  std::memcpy(mask_, p, 4);
  maskAt_ = 0;
  fin_ = b0 & 0x80;
  opcode_ = static_cast<WsOpcode>(op);
  if (op >= 0x8) {
    if (!fin_) return fail(kWsCloseProtocolError, "fragmented control frame");
    if (length > kWsMaxControlBytes) return fail(kWsCloseProtocolError, "control frame too long");
    control_.clear();
  } else {
    if (opcode_ == WsOpcode::Continuation) {
      if (!inMessage_) return fail(kWsCloseProtocolError, "continuation without a message");
    } else {
      if (inMessage_) return fail(kWsCloseProtocolError, "new message inside a fragmented one");
      messageOpcode_ = opcode_;
      // Reset only at a message's first frame, since a character may be split between fragments.
      utf8Need_ = 0;
      utf8Low_ = 0x80;
      utf8High_ = 0xBF;
    }
    // Checked before any payload is taken. message_ never exceeds the limit, so the subtraction
    // cannot wrap, whereas adding a huge length could.
    if (length > maxMessageBytes_ - message_.size())
      return fail(kWsCloseTooBig, "message too big");
  }
  left_ = length;
  inFrame_ = true;
  return Got::NeedMore;
}

WsFrameReader::Got WsFrameReader::endFrame() {
  inFrame_ = false;
  switch (opcode_) {
    case WsOpcode::Ping:
      return Got::Ping;
    case WsOpcode::Pong:
      return Got::Pong;
    case WsOpcode::Close:
      if (control_.size() == 1) return fail(kWsCloseProtocolError, "close payload of one byte");
      // An empty payload is allowed, but closeCode() then gives kWsCloseNoStatus, which
      // wsValidCloseCode refuses; hence the size test first.
      if (control_.size() >= 2 && !wsValidCloseCode(closeCode()))
        return fail(kWsCloseProtocolError, "invalid close code");
      if (!wsValidUtf8(closeReason())) return fail(kWsCloseBadPayload, "invalid UTF-8 in a close reason");
      return Got::Close;
    default:
      break;
  }
  if (!fin_) {
    inMessage_ = true;
    return Got::NeedMore;
  }
  inMessage_ = false;
  if (messageOpcode_ == WsOpcode::Text && utf8Need_ != 0)
    return fail(kWsCloseBadPayload, "invalid UTF-8 in a text message");
  return Got::Message;
}

bool WsFrameReader::appendPayload(std::string& to, std::string_view bytes) {
  size_t old = to.size();
  size_t n = bytes.size();
  // Grows by the bytes that arrived, not by the length the header announced.
  to.resize(old + n);
  auto* d = reinterpret_cast<uint8_t*>(to.data() + old);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  if (n >= 16) {
    // The mask turned to the current offset, eight bytes at a time: 8 is a multiple of
    // the mask's 4, so it stays turned right.
    uint8_t m[8];
    // With maskAt_ at 1, m holds mask bytes 1, 2, 3, 0, 1, 2, 3, 0.
    for (int k = 0; k < 8; ++k) m[k] = mask_[(maskAt_ + k) & 3];
    uint64_t mask;
    std::memcpy(&mask, m, 8);
    for (; i + 8 <= n; i += 8) {
      uint64_t v;
      std::memcpy(&v, s + i, 8);
      v ^= mask;
      std::memcpy(d + i, &v, 8);
    }
  }
  for (; i < n; ++i) d[i] = s[i] ^ mask_[(maskAt_ + i) & 3];
  // Keeps the mask in step when a frame arrives in pieces: 5 bytes from offset 0 leave it at 1.
  maskAt_ = static_cast<uint8_t>((maskAt_ + n) & 3);
  // messageOpcode_ stays Text while a control frame interrupts a text message, so the buffer is
  // compared as well; otherwise a ping's bytes would disturb the UTF-8 state.
  if (&to != &message_ || messageOpcode_ != WsOpcode::Text) return true;
  return utf8Step(utf8Need_, utf8Low_, utf8High_, d, n);
}

std::string WsFrameReader::takeMessage() {
  std::string out = std::move(message_);
  // A moved-from string has unspecified contents; the next message must start from an empty one.
  message_ = std::string();
  return out;
}

uint16_t WsFrameReader::closeCode() const {
  if (control_.size() < 2) return kWsCloseNoStatus;
  // char may be signed, so each byte is made unsigned before it is widened; otherwise E8 would set
  // the upper bits.
  return static_cast<uint16_t>((static_cast<uint8_t>(control_[0]) << 8) | static_cast<uint8_t>(control_[1]));
}

std::string_view WsFrameReader::closeReason() const {
  // A view into control_, valid only until the next control frame overwrites it.
  return control_.size() > 2 ? std::string_view(control_).substr(2) : std::string_view();
}

WsFrameReader::Got WsFrameReader::fail(uint16_t code, const char* text) {
  errorCode_ = code;
  // Only the pointer is kept, so text must outlive the reader, as string literals do.
  errorText_ = text;
  return Got::Error;
}

}  // namespace tiervale::relay
