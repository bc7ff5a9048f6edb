// The transport under a WebSocket connection: a TCP socket with two writers whose frames
// never interleave. The WebSocket layer writes the handshake answer and control frames
// (pings, pongs, the close) through async_write_some as usual; the connection writes its
// text frames, many at once in one buffer, through writeFrames. A WebSocket-layer write that comes while
// frames are being written waits for them, and frames wait for the WebSocket layer's
// frame in progress.
//
// A WebSocket-layer write counts as in progress until all the bytes of its first
// async_write_some are written: every such write after the handshake is one control
// frame, written by one composed write whose first call carries the whole frame.
//
// Thread-safety: like the socket, everything runs on the connection's strand.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <functional>
#include <memory>
#include <vector>

namespace tiervale::relay {

class OrderedStream {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using executor_type = Socket::executor_type;

  explicit OrderedStream(Socket&& socket) : stream_(std::move(socket)) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  Socket& next_layer() noexcept { return stream_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    stream_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (framesWriting_) {
      // Runs once the frames are written; the handler is kept in a shared holder because
      // the waiting list holds copyable functions.
      auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
      waiting_.push_back([this, buffers, held] { startControlWrite(buffers, std::move(*held)); });
      return;
    }
    startControlWrite(buffers, std::forward<Handler>(handler));
  }

  // Writes the bytes whole, after the control frame in progress if there is one, and
  // calls done(error) once they are written or have failed. The bytes stay valid until
  // then. One call at a time.
  void writeFrames(boost::asio::const_buffer bytes,
                   std::function<void(boost::beast::error_code)> done);

 private:
  template <class Buffers, class Handler>
  void startControlWrite(const Buffers& buffers, Handler&& handler) {
    if (controlLeft_ == 0) controlLeft_ = boost::asio::buffer_size(buffers);
    stream_.async_write_some(
        buffers, [this, handler = std::forward<Handler>(handler)](boost::beast::error_code ec,
                                                                   size_t n) mutable {
          controlLeft_ = ec ? 0 : controlLeft_ - std::min(controlLeft_, n);
          if (controlLeft_ == 0) releaseFrames();
          std::move(handler)(ec, n);
        });
  }
  void startFrames();
  void releaseFrames();

  Socket stream_;
  size_t controlLeft_ = 0;       // bytes of the control frame in progress
  bool framesPending_ = false;  // frames wait for the control frame in progress
  bool framesWriting_ = false;  // frames are being written
  boost::asio::const_buffer frames_;
  std::function<void(boost::beast::error_code)> framesDone_;
  std::vector<std::function<void()>> waiting_;  // control writes waiting for frames
};

// What the WebSocket layer calls to shut the transport down.
void teardown(boost::beast::role_type role, OrderedStream& stream, boost::beast::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, OrderedStream& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tiervale::relay
