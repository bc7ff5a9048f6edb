// The WebSocket frame reader on any bytes a client may send, cut into two reads at a
// point the first byte chooses: it either yields messages and control frames that hold to
// the protocol (text is UTF-8, within the size limit, control payloads at most 125 bytes,
// close codes valid) and re-encode, as a client's frame, to the same message, or stops at
// a protocol error with one of the codes the relay closes with. Never a crash.
#include "fuzz_check.h"
#include "relay/websocket/ws_frames.h"

using namespace tiervale::relay;

namespace {

constexpr size_t kLimit = 4096;
constexpr uint8_t kMask[4] = {0xA5, 0x01, 0x7E, 0xC3};

void checkReencodes(std::string_view message, bool binary) {
  std::string encoded;
  wsAppendFrame(encoded, binary ? WsOpcode::Binary : WsOpcode::Text, message, kMask);
  WsFrameReader again(kLimit);
  std::string_view in = encoded;
  FUZZ_CHECK(again.next(in) == WsFrameReader::Got::Message);
  FUZZ_CHECK(in.empty());
  FUZZ_CHECK(again.binary() == binary);
  FUZZ_CHECK(again.takeMessage() == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view all = fuzzText(data + 1, size - 1);
  size_t cut = std::min<size_t>(data[0], all.size());
  std::string_view pieces[2] = {all.substr(0, cut), all.substr(cut)};
  WsFrameReader reader(kLimit);
  for (std::string_view in : pieces) {
    for (;;) {
      using Got = WsFrameReader::Got;
      Got got = reader.next(in);
      if (got == Got::NeedMore) {
        FUZZ_CHECK(in.empty());
        break;
      }
      if (got == Got::Error) {
        uint16_t code = reader.errorCode();
        FUZZ_CHECK(code == kWsCloseProtocolError || code == kWsCloseBadPayload ||
                   code == kWsCloseTooBig);
        FUZZ_CHECK(reader.next(in) == Got::Error);
        return 0;
      }
      if (got == Got::Message) {
        bool binary = reader.binary();
        std::string message = reader.takeMessage();
        FUZZ_CHECK(message.size() <= kLimit);
        FUZZ_CHECK(binary || wsValidUtf8(message));
        checkReencodes(message, binary);
        continue;
      }
      FUZZ_CHECK(reader.control().size() <= kWsMaxControlBytes);
      if (got == Got::Close) {
        uint16_t code = reader.closeCode();
        FUZZ_CHECK(code == kWsCloseNoStatus || wsValidCloseCode(code));
        FUZZ_CHECK(wsValidUtf8(reader.closeReason()));
      }
    }
  }
  return 0;
}
