#include "client/subscription_state.h"

namespace tiervale::client {

void SubscriptionState::pushEvent(std::string json) {
  {
    std::lock_guard lock(mu);
    // The new text counts towards the byte bound, so a large one may be dropped while a later,
    // smaller one fits.
    if (ended || queue.size() >= kMaxQueued || queuedBytes + json.size() > kMaxQueuedBytes)
      return;
    queuedBytes += json.size();
    queue.push_back(std::move(json));
  }
  cv.notify_all();
}

void SubscriptionState::relayDone(std::string why) {
  {
    std::lock_guard lock(mu);
    if (pendingRelays > 0) pendingRelays--;
    if (failure.empty()) failure = std::move(why);
  }
  cv.notify_all();
}

void SubscriptionState::end() {
  {
    std::lock_guard lock(mu);
    ended = true;
    queue.clear();
    queuedBytes = 0;
  }
  cv.notify_all();
}

}  // namespace tiervale::client
