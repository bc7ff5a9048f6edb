#include "util/context.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace tiervale::util {

struct Context::State {
  // The background's one state, shared by every caller: it never ends, so it keeps no
  // callbacks and its children need no link to it.
  bool endless = false;
  std::atomic<bool> cancelled{false};
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  uint64_t parentCallback = 0;

  std::mutex mu;  // guards callbacks and nextId
  // Few at a time (a connection's REQs), ids ascending.
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t nextId = 1;

  ~State() {
    // Without this a long-lived parent would keep a dead callback for each child it outlives; id 0
    // means none was registered.
    if (parent) removeCallback(*parent, parentCallback);
  }

  static void fire(State& s) {
    if (s.endless) return;
    std::vector<std::pair<uint64_t, std::function<void()>>> fns;
    {
      std::lock_guard lock(s.mu);
      if (s.cancelled.exchange(true)) return;
      fns.swap(s.callbacks);
    }
    for (auto& [id, fn] : fns) fn();
  }

  static uint64_t addCallback(State& s, std::function<void()> fn) {
    if (s.endless) return 0;
    {
      std::lock_guard lock(s.mu);
      if (!s.cancelled.load()) {
        uint64_t id = s.nextId++;
        s.callbacks.emplace_back(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  static void removeCallback(State& s, uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(s.mu);
    auto it = std::find_if(s.callbacks.begin(), s.callbacks.end(), [id](const auto& c) { return c.first == id; });
    if (it != s.callbacks.end()) s.callbacks.erase(it);
  }
};

Context Context::background() {
  static const std::shared_ptr<State> endless = [] {
    auto s = std::make_shared<State>();
    s->endless = true;
    return s;
  }();
  return Context(endless);
}

Context Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.state_->deadline;
  if (parent.state_->endless) return Context(std::move(s));
  s->parent = parent.state_;
  std::weak_ptr<State> weak = s;
  s->parentCallback = State::addCallback(*parent.state_, [weak] {
    if (auto child = weak.lock()) State::fire(*child);
  });
  return Context(std::move(s));
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = withCancel(parent);
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

void Context::cancel() const { State::fire(*state_); }

bool Context::done() const {
  if (state_->cancelled.load(std::memory_order_acquire)) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

uint64_t Context::onDone(std::function<void()> fn) const {
  return State::addCallback(*state_, std::move(fn));
}

void Context::removeOnDone(uint64_t id) const { State::removeCallback(*state_, id); }

}  // namespace tiervale::util
