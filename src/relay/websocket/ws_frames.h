// The WebSocket wire format, server side: the handshake's accept key, a frame reader for
// what clients send and the encoding of what the relay sends.
//
// The reader takes the bytes as they arrive, in pieces of any size, and keeps only what a
// message in progress needs: its payload so far and the state of the frame being read
// (at most a frame header's 14 bytes, the mask, and a control frame's payload). It
// enforces the protocol a client must speak: every frame masked, no reserved bits (no
// extension is ever negotiated), known opcodes only, control frames final and at most
// 125 bytes, continuation frames only inside a fragmented message, the shortest length
// encoding, text messages valid UTF-8 (checked as they arrive, across frames), close
// frames with a valid code and a UTF-8 reason, and messages no longer than the limit.
//
// Thread-safety: none; one reader per connection, used on its strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tiervale::relay {

// Opcodes (RFC 6455, 5.2).
enum class WsOpcode : uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// Close codes the relay sends or judges.
inline constexpr uint16_t kWsCloseNormal = 1000;
inline constexpr uint16_t kWsCloseGoingAway = 1001;
inline constexpr uint16_t kWsCloseProtocolError = 1002;
inline constexpr uint16_t kWsCloseNoStatus = 1005;  // never on the wire: a close without a code
inline constexpr uint16_t kWsCloseBadPayload = 1007;
inline constexpr uint16_t kWsCloseTooBig = 1009;

// The largest payload of a control frame.
inline constexpr size_t kWsMaxControlBytes = 125;

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string wsAcceptKey(std::string_view clientKey);

// Whether a close frame may carry code.
bool wsValidCloseCode(uint16_t code);

// Whether bytes are valid UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool wsValidUtf8(std::string_view bytes);

// Appends one final frame. The relay's frames are unmasked; mask (4 bytes) masks the
// payload as a client's frame must be.
void wsAppendFrame(std::string& out, WsOpcode opcode, std::string_view payload,
                   const uint8_t* mask = nullptr);
// Appends the header of an unmasked final frame whose payload of length bytes follows.
void wsAppendFrameHeader(std::string& out, WsOpcode opcode, size_t length);
// The payload of a close frame with code (and no reason); empty for kWsCloseNoStatus.
std::string wsClosePayload(uint16_t code);

class WsFrameReader {
 public:
  enum class Got {
    NeedMore,  // all the input is consumed and nothing is complete
    Message,   // a whole text or binary message: takeMessage()
    Ping,      // control(): the payload to answer with a pong
    Pong,
    Close,     // closeCode() (kWsCloseNoStatus when none came) and closeReason()
    Error,     // errorCode() and errorText(); the reader is of no further use
  };

  explicit WsFrameReader(size_t maxMessageBytes) : maxMessageBytes_(maxMessageBytes) {}

  // Consumes bytes from the front of in up to the end of the next complete message or
  // control frame (or all of it), and says what completed.
  Got next(std::string_view& in);

  // After Message: the message, leaving the reader with no buffer.
  std::string takeMessage();
  bool binary() const { return messageOpcode_ == WsOpcode::Binary; }
  // After Ping, Pong or Close: the frame's payload.
  const std::string& control() const { return control_; }
  uint16_t closeCode() const;
  std::string_view closeReason() const;
  uint16_t errorCode() const { return errorCode_; }
  const char* errorText() const { return errorText_; }

 private:
  Got fail(uint16_t code, const char* text);
  Got startFrame();
  Got endFrame();
  // Unmasks bytes into to; checks UTF-8 when the message is text.
  bool appendPayload(std::string& to, std::string_view bytes);

  size_t maxMessageBytes_;
  std::string message_;  // the message so far
  std::string control_;  // the control frame's payload so far
  uint64_t left_ = 0;    // payload bytes of the current frame still to come
  uint8_t header_[14];
  uint8_t headerBytes_ = 0;  // of the current frame's header, read so far
  uint8_t mask_[4];
  uint8_t maskAt_ = 0;
  WsOpcode opcode_ = WsOpcode::Continuation;  // the current frame's
  WsOpcode messageOpcode_ = WsOpcode::Text;   // the message's first frame's
  bool fin_ = false;
  bool inFrame_ = false;    // a header is read, its payload not yet whole
  bool inMessage_ = false;  // a data frame without FIN came; continuations follow
  // UTF-8 check across the message's frames: continuation bytes still expected for the
  // current character, and the range the next one must lie in.
  uint8_t utf8Need_ = 0;
  uint8_t utf8Low_ = 0x80, utf8High_ = 0xBF;
  uint16_t errorCode_ = 0;
  const char* errorText_ = "";
};

}  // namespace tiervale::relay
