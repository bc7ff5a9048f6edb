// What one channel shares between the pool's I/O thread, which feeds it the relay's
// messages, and the thread that reads it. Internal to the client layer.
//
// Thread-safety: the marked members are guarded by mu; connection is touched only on
// the I/O thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace tiervale::client {

class Connection;

struct ChannelState {
  // A reader that falls this far behind loses its channel rather than the pool's memory.
  static constexpr size_t kMaxQueuedBytes = 64 << 20;

  explicit ChannelState(std::string url) : url(std::move(url)) {}
  const std::string url;  // normalised

  // I/O thread only: the one connection the channel speaks over, fixed by its first
  // message; a channel never moves to another, since relay-side state (a NEG session)
  // belongs to the connection.
  std::weak_ptr<Connection> connection;
  bool bound = false;

  // I/O thread: a whole message routed here.
  void push(std::string text);
  // Any thread: the connection failed or closed, or the reader is gone; next() ends.
  void end();

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;  // guarded by mu
  size_t queuedBytes = 0;         // guarded by mu
  bool ended = false;             // guarded by mu
};

}  // namespace tiervale::client
