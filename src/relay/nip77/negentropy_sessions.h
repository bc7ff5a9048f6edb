// One connection's reconciliation sessions (NEG-OPEN to NEG-CLOSE), by subscription id,
// at most kMaxNegSessions at once.
//
// A session is opened empty, filled once its item list is built, and then answers one
// client message at a time. Its context ends when it is closed, replaced by a NEG-OPEN
// with the same id, dropped for idleness, or when the connection ends, which stops a
// build still reading the store.
//
// Thread-safety: every member may be called from any thread; one mutex guards the table,
// each session's own mutex its items and steps.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "nostr/negentropy_codec.h"
#include "relay/limits/connection_limits.h"
#include "util/context.h"

namespace tiervale::relay {

struct NegSession {
  NegSession(util::Context ctx, boost::asio::any_io_executor executor, ConnectionLimits::Lease lease)
      : ctx(std::move(ctx)), idle(std::move(executor)), lease(std::move(lease)) {}

  const util::Context ctx;
  std::mutex mu;
  std::vector<nostr::negentropy::Item> items;  // guarded by mu; sorted
  bool ready = false;                           // guarded by mu: items are built
  size_t rounds = 0;                            // guarded by mu: messages answered
  // A step is under way; the idle timer then waits for the next one.
  std::atomic<bool> busy{false};
  // Runs on the connection's strand only.
  boost::asio::steady_timer idle;
  // The session's place in its address's count, held while the session lives.
  const ConnectionLimits::Lease lease;
};

class NegentropySessions {
 public:
  // timers of the sessions run on executor (the connection's strand).
  explicit NegentropySessions(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Opens session id as a child of parent, replacing (and ending) one with that id; the
  // session keeps lease. nullptr when kMaxNegSessions others are open.
  std::shared_ptr<NegSession> open(const std::string& id, const util::Context& parent,
                                   ConnectionLimits::Lease lease);
  // The open session id, or nullptr.
  std::shared_ptr<NegSession> find(const std::string& id);
  // Removes and ends session id when it is still session (any session when null).
  // Returns whether something was removed.
  bool close(const std::string& id, const NegSession* session = nullptr);
  // Ends every session (the connection is ending).
  void closeAll();

 private:
  static void end(const std::shared_ptr<NegSession>& session);

  const boost::asio::any_io_executor executor_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<NegSession>> sessions_;  // guarded by mu_
};

}  // namespace tiervale::relay
