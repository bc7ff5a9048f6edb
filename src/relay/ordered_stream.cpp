#include "relay/ordered_stream.h"

#include <boost/asio/write.hpp>

namespace tiervale::relay {

void OrderedStream::writeFrames(boost::asio::const_buffer bytes,
                                std::function<void(boost::beast::error_code)> done) {
  frames_ = bytes;
  framesDone_ = std::move(done);
  framesPending_ = true;
  if (controlLeft_ == 0) startFrames();
}

void OrderedStream::startFrames() {
  framesPending_ = false;
  framesWriting_ = true;
  // Each step writes all that is left: the default condition would cut the bytes into
  // 64 KiB system calls.
  auto everything = [size = frames_.size()](const boost::beast::error_code& ec, size_t done) {
    return ec ? 0 : size - done;
  };
  boost::asio::async_write(stream_, frames_, everything, [this](boost::beast::error_code ec, size_t) {
    framesWriting_ = false;
    frames_ = {};
    auto done = std::move(framesDone_);
    framesDone_ = nullptr;
    // Control writes that waited go first, in the order they came.
    std::vector<std::function<void()>> waiting;
    waiting.swap(waiting_);
    for (auto& start : waiting) start();
    done(ec);
  });
}

void OrderedStream::releaseFrames() {
  if (framesPending_) startFrames();
}

void teardown(boost::beast::role_type role, OrderedStream& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace tiervale::relay
