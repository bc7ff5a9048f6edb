// Cancellation handle with an optional deadline, handed down from whoever owns a piece of
// work (a connection, a REQ, a web request) to the operations it starts. A context ends
// when it is cancelled, when its deadline passes, or when its parent ends.
//
// Long-running work either polls done() between steps or registers a callback with
// onDone() (run once, on the thread that ends the context, or at once if it has ended
// already; deadlines are not watched by a thread, so code that must wake up at the
// deadline arms its own timer from deadline()).
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tiervale::util {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends (cancelling it does nothing); one state shared by all.
  static Context background();
  // A child that ends with its parent or when cancel() is called on it.
  static Context withCancel(const Context& parent);
  // A child that also ends at the given time (the earlier of its own and the parent's).
  static Context withDeadline(const Context& parent, Clock::time_point deadline);
  static Context withTimeout(const Context& parent, Clock::duration timeout);

  // Ends this context and its children. Idempotent.
  void cancel() const;
  // True once cancelled (here or in a parent) or past the deadline.
  bool done() const;
  // The effective deadline, if any.
  std::optional<Clock::time_point> deadline() const;

  // Runs fn once when the context is cancelled (not when the deadline merely passes).
  // Returns an id for removeOnDone; fn runs at once if the context is already cancelled.
  uint64_t onDone(std::function<void()> fn) const;
  void removeOnDone(uint64_t id) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tiervale::util
