/*
 * Checks the websocket framing in both directions, and the handshake key. The helpers build client
 * frames by hand, so that broken ones can be made without the encoder, and readAll turns what
 * WsFrameReader reports into lines a table can hold. The reader is fed each input whole and then
 * byte by byte, and must give the same result. The last test covers the encoder, and reads one of
 * its masked frames back through the reader.
 */
#include "relay/websocket/ws_frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace tiervale::relay {
namespace {

// The four bytes all differ, so unmasking with the wrong offset gives other text instead of
// passing by chance.
constexpr uint8_t kMask[4] = {0x37, 0xFA, 0x21, 0x3D};

// A client frame with its first byte given whole (FIN, reserved bits, opcode), so that
// fragments and broken frames can be written too.
std::string frame(uint8_t first, std::string_view payload, bool masked = true) {
  std::string out(1, static_cast<char>(first));
  uint8_t maskBit = masked ? 0x80 : 0;
  size_t n = payload.size();
  // Lengths up to 125 sit in the second byte itself. 126 there announces two length bytes and 127
  // eight, high byte first: 300 is 0x012C and goes out as 01 2C, while 70000 is 0x11170 and ends
  // in 01 11 70.
  if (n < 126) {
    out += static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  if (!masked) return out + std::string(payload);
  out.append(reinterpret_cast<const char*>(kMask), 4);
  // The mask repeats every four bytes, counted from the start of this frame's payload, so each
  // fragment starts again at kMask[0].
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ kMask[i & 3]);
  return out;
}

// 0x81 is FIN plus the text opcode, a whole message in one frame.
std::string text(std::string_view p) { return frame(0x81, p); }
std::string closeFrame(uint16_t code, std::string_view reason = "") {
  // The status code comes first, high byte first: 1000 is 0x03E8, sent as 03 E8. The reason
  // follows directly.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return frame(0x88, payload + std::string(reason));
}

// What the reader made of some input, one line per event: "text:…", "binary:…",
// "ping:…", "pong:…", "close:<code>:<reason>" or "error:<code>" (the last line).
std::vector<std::string> readAll(WsFrameReader& reader, std::string_view in) {
  std::vector<std::string> got;
  for (;;) {
    using Got = WsFrameReader::Got;
    // The reader takes what it uses off the front of in, so one call may leave bytes for the next
    // and the loop goes on until the input is used up.
    switch (reader.next(in)) {
      case Got::NeedMore:
        // Needing more ends the loop only when nothing is left to feed. The reader keeps its
        // partial frame, so a later readAll with the same reader carries on from there.
        if (in.empty()) return got;
        break;
      case Got::Message: {
        // Asked before takeMessage, so the kind belongs to the message being taken, whatever order
        // the operands of + are evaluated in.
        bool binary = reader.binary();
        got.push_back((binary ? "binary:" : "text:") + reader.takeMessage());
        break;
      }
      case Got::Ping:
        got.push_back("ping:" + reader.control());
        break;
      case Got::Pong:
        got.push_back("pong:" + reader.control());
        break;
      case Got::Close:
        got.push_back("close:" + std::to_string(reader.closeCode()) + ":" + std::string(reader.closeReason()));
        break;
      case Got::Error:
        got.push_back("error:" + std::to_string(reader.errorCode()));
        // Returns with input possibly left over, since an error ends the connection; the case
        // "nothing after an error" relies on this.
        return got;
    }
  }
}

// Code 1002 marks a breach of the protocol, 1007 text that is not UTF-8 and 1009 a message over
// the limit. The limit counts the whole message, so fragments of 70000 and 1 bytes fail together.
// Control frames may come between fragments, but may not be fragmented or exceed 125 bytes. A
// close without a code is reported as 1005, though 1005 inside a frame is an error.
TEST(WsFrames, ReaderTable) {
  // Inputs and results with a NUL byte are built with an explicit length, as a plain literal would
  // end there: "binary:" and two bytes make 9.
  struct Case {
    std::string name, input;
    std::vector<std::string> want;
  };
  // 300 needs the 16-bit length and 70000 the 64-bit one, being above 65535; the second is also
  // exactly the reader's limit, so one more byte must fail.
  const std::string big16(300, 'a'), big64(70000, 'b');
  // Limit of the reader below: 70000 bytes a message.
  const Case cases[] = {
      {"text", text("hello"), {"text:hello"}},
      {"empty text", text(""), {"text:"}},
      {"binary, not checked as UTF-8", frame(0x82, std::string_view("\xff\x00", 2)), {std::string("binary:\xff\x00", 9)}},
      {"16-bit length", text(big16), {"text:" + big16}},
      {"64-bit length, exactly the limit", text(big64), {"text:" + big64}},
      {"two messages at once", text("a") + text("b"), {"text:a", "text:b"}},
      {"fragments", frame(0x01, "he") + frame(0x00, "ll") + frame(0x80, "o"), {"text:hello"}},
      {"control frames between fragments",
       frame(0x01, "a") + frame(0x89, "p") + frame(0x8A, "q") + frame(0x80, "b"),
       {"ping:p", "pong:q", "text:ab"}},
      {"ping with 125 bytes", frame(0x89, std::string(125, 'x')), {"ping:" + std::string(125, 'x')}},
      {"close with code and reason", closeFrame(1000, "bye"), {"close:1000:bye"}},
      {"close without code", frame(0x88, ""), {"close:1005:"}},
      {"close with an application code", closeFrame(4537), {"close:4537:"}},
      {"unmasked", frame(0x81, "hi", false), {"error:1002"}},
      {"reserved bit", frame(0xC1, "hi"), {"error:1002"}},
      {"reserved data opcode", frame(0x83, "hi"), {"error:1002"}},
      {"reserved control opcode", frame(0x8B, ""), {"error:1002"}},
      {"fragmented ping", frame(0x09, "p"), {"error:1002"}},
      {"ping of 126 bytes", frame(0x89, std::string(126, 'x')), {"error:1002"}},
      {"continuation without a message", frame(0x80, "x"), {"error:1002"}},
      {"new message inside a fragmented one", frame(0x01, "a") + text("b"), {"error:1002"}},
      {"length not in its shortest form",
       std::string("\x81\xFE\x00\x05", 4) + std::string(reinterpret_cast<const char*>(kMask), 4) + "hello",
       {"error:1002"}},
      {"64-bit length with the top bit",
       std::string("\x81\xFF\x80\0\0\0\0\0\0\0", 10) + std::string(reinterpret_cast<const char*>(kMask), 4),
       {"error:1002"}},
      {"one byte over the limit", text(big64 + "b"), {"error:1009"}},
      {"fragments over the limit", frame(0x01, big64) + frame(0x80, "b"), {"error:1009"}},
      {"invalid UTF-8", text("a\xff"), {"error:1007"}},
      {"UTF-8 split across fragments", frame(0x01, "\xe2\x82") + frame(0x80, "\xac"), {"text:\xe2\x82\xac"}},
      {"broken UTF-8 across fragments", frame(0x01, "\xe2\x82") + frame(0x80, "a"), {"error:1007"}},
      {"UTF-8 cut at the message's end", frame(0x01, "a") + frame(0x80, "\xe2\x82"), {"error:1007"}},
      {"overlong UTF-8", text("\xc0\xaf"), {"error:1007"}},
      {"UTF-8 surrogate", text("\xed\xa0\x80"), {"error:1007"}},
      {"past U+10FFFF", text("\xf4\x90\x80\x80"), {"error:1007"}},
      {"four-byte UTF-8", text("\xf0\x9f\x98\x80"), {"text:\xf0\x9f\x98\x80"}},
      {"close code 999", closeFrame(999), {"error:1002"}},
      {"close code 1004", closeFrame(1004), {"error:1002"}},
      {"close code 1005 on the wire", closeFrame(1005), {"error:1002"}},
      {"close code 1006 on the wire", closeFrame(1006), {"error:1002"}},
      {"close code 1015", closeFrame(1015), {"error:1002"}},
      {"close code 2999", closeFrame(2999), {"error:1002"}},
      {"close code 5000", closeFrame(5000), {"error:1002"}},
      {"close payload of one byte", frame(0x88, "\x03"), {"error:1002"}},
      {"close reason not UTF-8", closeFrame(1000, "\xff"), {"error:1007"}},
      {"nothing after an error", frame(0x81, "x", false) + text("y"), {"error:1002"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsFrameReader whole(70000);
    EXPECT_EQ(readAll(whole, c.input), c.want);
    // The same bytes arriving one at a time.
    WsFrameReader bytewise(70000);
    std::vector<std::string> got;
    for (char ch : c.input) {
      // Each call sees a single byte, so headers, masks and UTF-8 sequences are all split. Most
      // calls return no lines.
      for (std::string& line : readAll(bytewise, std::string_view(&ch, 1))) got.push_back(std::move(line));
      // readAll forgets the error once it returns, so the feeding has to stop here. Otherwise the
      // failed reader would be called again and could add lines that c.want does not hold.
      if (!got.empty() && got.back().rfind("error:", 0) == 0) break;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(WsFrames, ServerFramesAndHandshake) {
  struct Case {
    size_t length;
    std::string header;
  };
  // The lengths sit on both sides of each change of form: 125 fits in the second byte (7D), 126
  // needs 7E and two bytes, 65536 needs 7F and eight. The mask bit is clear throughout, as server
  // frames go out unmasked.
  const Case cases[] = {
      {5, std::string("\x81\x05", 2)},
      {125, std::string("\x81\x7D", 2)},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, std::string("\x81\x7E\xFF\xFF", 4)},
      {65536, std::string("\x81\x7F\0\0\0\0\0\x01\0\0", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string out;
    wsAppendFrameHeader(out, WsOpcode::Text, c.length);
    EXPECT_EQ(out, c.header);
  }
  // A client's masked frame as the encoder writes it reads back.
  std::string masked;
  wsAppendFrame(masked, WsOpcode::Text, "round trip", kMask);
  WsFrameReader reader(100);
  EXPECT_EQ(readAll(reader, masked), std::vector<std::string>{"text:round trip"});
  // 1009 is 0x03F1, high byte first.
  EXPECT_EQ(wsClosePayload(1009), std::string("\x03\xF1", 2));
  // With no status to send the payload is empty, not two bytes, matching the "close without code"
  // case the reader accepts.
  EXPECT_EQ(wsClosePayload(kWsCloseNoStatus), "");
  // The example of RFC 6455, 1.3.
  EXPECT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace tiervale::relay
