/*
 * Hands relay messages to a channel's reader and marks the channel's end.
 */
#include "client/channel_state.h"

namespace tiervale::client {

void ChannelState::push(std::string text) {
  {
    std::lock_guard lock(mu);
    if (ended) return;
    if (queuedBytes + text.size() > kMaxQueuedBytes) {
      ended = true;
      // Ends the reader at once: next() would otherwise still hand out queued messages.
      queue.clear();
      queuedBytes = 0;
    } else {
      queuedBytes += text.size();
      queue.push_back(std::move(text));
    }
  }
  cv.notify_all();
}

void ChannelState::end() {
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
}

}  // namespace tiervale::client
