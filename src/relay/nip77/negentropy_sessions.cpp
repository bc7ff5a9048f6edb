/*
 * Keeps a connection's session table in step with the sessions' lifetimes. Entries are added,
 * swapped or removed under the table's mutex, while ending a session, which cancels its context
 * and then its timer, happens after that mutex is released. A caller that still holds a session
 * pointer can go on using the object, but must check its context to learn that it has ended.
 */
#include "relay/nip77/negentropy_sessions.h"

#include <boost/asio/post.hpp>

#include "relay/limits/limits.h"

namespace tiervale::relay {

std::shared_ptr<NegSession> NegentropySessions::open(const std::string& id,
                                                     const util::Context& parent,
                                                     ConnectionLimits::Lease lease) {
  std::shared_ptr<NegSession> replaced;
  auto session =
      std::make_shared<NegSession>(util::Context::withCancel(parent), executor_, std::move(lease));
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      // Applies to new ids only; reusing an open id works even when the table is full.
      if (sessions_.size() >= kMaxNegSessions) return nullptr;
      sessions_.emplace(id, session);
    } else {
      replaced = std::exchange(it->second, session);
    }
  }
  if (replaced) end(replaced);
  return session;
}

std::shared_ptr<NegSession> NegentropySessions::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool NegentropySessions::close(const std::string& id, const NegSession* session) {
  std::shared_ptr<NegSession> removed;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    // The pointer check spares a newer session that has taken over the id.
    if (it == sessions_.end() || (session && it->second.get() != session)) return false;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  end(removed);
  return true;
}

void NegentropySessions::closeAll() {
  std::unordered_map<std::string, std::shared_ptr<NegSession>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(sessions_);
  }
  for (auto& [id, session] : all) end(session);
}

void NegentropySessions::end(const std::shared_ptr<NegSession>& session) {
  session->ctx.cancel();
  // The timer belongs to the strand; its pending wait holds the session until cancelled.
  boost::asio::post(session->idle.get_executor(), [session] { session->idle.cancel(); });
}

}  // namespace tiervale::relay
