#include "relay/nip77/negentropy_messages.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "nostr/negentropy.h"
#include "relay/websocket/filter_narrowing.h"
#include "relay/limits/filter_bounds.h"
#include "relay/limits/limits.h"
#include "relay/websocket/read_gate.h"
#include "relay/websocket/wire.h"
#include "relay/websocket/ws_session.h"
#include "util/hex.h"

namespace tiervale::relay {
namespace {

namespace neg = nostr::negentropy;
using ConnPtr = std::shared_ptr<WsSession>;
using SessionPtr = std::shared_ptr<NegSession>;

// The largest answer whose NEG-MSG, in hex, stays within the client-message limit.
size_t frameLimit(const WsSession& conn, const std::string& id) {
  size_t limit = conn.hub().options.maxMessageBytes;
  size_t wrapper = 64 + 2 * id.size();  // label, quotes, an id escaped at worst
  // Halved because each byte becomes two hex digits: with a limit of 65536 and an 11-character id,
  // the wrapper is 86 and the answer may take 32725 bytes, if that is above the minimum. Comparing
  // before subtracting keeps the unsigned difference from wrapping.
  return limit > wrapper + 2 * neg::kMinFrameLimit ? (limit - wrapper) / 2 : neg::kMinFrameLimit;
}

// Ends session id with NEG-ERR reason (when it is still session, if one is given).
void fail(const ConnPtr& conn, const std::string& id, const std::string& reason,
          const NegSession* session = nullptr) {
  // Of several failures racing on one session, only the one that removes it from the table sends
  // NEG-ERR.
  if (session && !conn->negentropy().close(id, session)) return;  // ended meanwhile
  // Without a session, whatever is open under the id is ended, and NEG-ERR goes out even if
  // nothing was.
  if (!session) conn->negentropy().close(id);
  conn->send(negErrMessage(id, reason));
}

// On nullopt the client has already had its NEG-ERR, so callers just return.
std::optional<std::string> decodeHex(const ConnPtr& conn, const std::string& id,
                                     const std::string& text, const NegSession* session) {
  auto bytes = util::hexDecode(text);
  if (!bytes) fail(conn, id, "invalid: negentropy message is not hex", session);
  return bytes;
}

// Starts the idle wait anew, on the timer's executor. The wait holds the session but only a weak
// reference to the connection, so an idle session does not keep its connection alive.
void armIdle(const ConnPtr& conn, const std::string& id, const SessionPtr& session) {
  boost::asio::post(session->idle.get_executor(), [weak = std::weak_ptr<WsSession>(conn), id,
                                                   session] {
    auto conn = weak.lock();
    if (!conn || session->ctx.done()) return;
    // Setting a new expiry cancels the wait still pending; its handler then gets an error code and
    // returns, which leaves one live wait.
    session->idle.expires_after(conn->hub().options.negIdleTimeout);
    session->idle.async_wait([weak, id, session](boost::system::error_code ec) {
      auto conn = weak.lock();
      // A step under way re-arms the timer when it is done.
      if (ec || !conn || session->busy) return;
      fail(conn, id,
           fmt::format("closed: you took too long to respond (sessions idle for {} s are closed)",
                       conn->hub().options.negIdleTimeout.count()),
           session.get());
    });
  });
}

// Answers one message of the client from the session's items. Holds session->mu.
void answer(const ConnPtr& conn, const std::string& id, const SessionPtr& session,
            const std::string& message) {
  // The opening message counts as the first round.
  if (++session->rounds > kMaxNegRounds)
    return fail(conn, id,
                fmt::format("blocked: this reconciliation took too many rounds (the most is {})",
                            kMaxNegRounds),
                session.get());
  session->busy = true;
  auto reply = neg::respond(session->items, message, frameLimit(*conn, id));
  session->busy = false;
  // The session may have been closed or replaced while the reply was computed; sending it would
  // put a stale answer under the id.
  if (session->ctx.done()) return;
  if (!reply.ok()) return fail(conn, id, "invalid: " + reply.status().message(), session.get());
  conn->send(negMsgMessage(id, util::hexEncode(*reply)));
  armIdle(conn, id, session);
}

// Builds a session's item list from every event the narrowed filters select and reader
// may read, then answers the NEG-OPEN's message. With audience rules installed each event
// is decoded to be judged; without, the stream gives its items alone. A large set is read kItemsPerTurn at a time, each share in the
// connection's turn on the pool (the stream is kept between them), so a reconciliation over
// a big store does not hold a worker for long.
class SessionBuild : public std::enable_shared_from_this<SessionBuild> {
 public:
  SessionBuild(ConnPtr conn, std::string id, std::string reader, SessionPtr session,
               std::vector<nostr::Filter> queries, std::string message, WsSession::ReqSlot slot)
      : conn_(std::move(conn)),
        id_(std::move(id)),
        reader_(std::move(reader)),
        session_(std::move(session)),
        queries_(std::move(queries)),
        message_(std::move(message)),
        slot_(std::move(slot)) {
    const size_t most = conn_->hub().options.negMaxItems;
    // A limit of the client's own is kept; else one more than the bound shows excess.
    for (nostr::Filter& query : queries_)
      if (query.limit <= 0 || static_cast<size_t>(query.limit) > most)
        query.limit = static_cast<int64_t>(most) + 1;
  }

  void run() {
    const std::vector<QueryHook>& hooks = conn_->hub().config.queryAllEvents;
    const size_t most = conn_->hub().options.negMaxItems;
    size_t thisTurn = 0;
    while (!session_->ctx.done()) {  // else closed, replaced or the connection ended
      if (!stream_) {
        if (next_ == queries_.size() * hooks.size()) return finish();
        auto opened = hooks[next_ % hooks.size()](session_->ctx, queries_[next_ / hooks.size()]);
        ++next_;
        if (!opened.ok()) return fail(conn_, id_, prefixed("error", opened.status().message()), session_.get());
        stream_ = std::move(*opened);
      }
      neg::Item item;
      if (!nextItem(item)) {
        stream_.reset();
        continue;
      }
      if (items_.size() == most)
        return fail(conn_, id_, fmt::format("blocked: this query is too big (more than {} events match)", most),
                    session_.get());
      items_.push_back(item);
      if (++thisTurn == kItemsPerTurn) return conn_->post([self = shared_from_this()] { self->run(); });
    }
  }

 private:
  static constexpr size_t kItemsPerTurn = 5000;

  // The stream's next item the reader may read.
  bool nextItem(neg::Item& item) {
    const RelayConfig& config = conn_->hub().config;
    if (config.eventAudience.empty()) return stream_->nextItem(item);
    while (stream_->next(event_)) {
      if (!audienceAdmits(config, event_, reader_)) continue;
      item = neg::itemOf(event_);
      return true;
    }
    return false;
  }

  void finish() {
    neg::sortItems(items_);
    // The set's weight beyond the NEG-OPEN's own token.
    conn_->rates().chargeReqs(static_cast<double>(items_.size() / conn_->hub().options.negItemsPerToken));
    // Taken only now, so that reading the store never blocks a NEG-MSG; items and ready change
    // together under it.
    std::lock_guard lock(session_->mu);
    session_->items = std::move(items_);
    session_->ready = true;
    answer(conn_, id_, session_, message_);
  }

  const ConnPtr conn_;
  const std::string id_;
  const std::string reader_;  // the key the connection had authenticated as at the NEG-OPEN
  const SessionPtr session_;
  std::vector<nostr::Filter> queries_;
  const std::string message_;
  const WsSession::ReqSlot slot_;
  size_t next_ = 0;  // index into queries x hooks of the stream to open next
  std::unique_ptr<nostr::EventStream> stream_;
  nostr::Event event_;  // decoded into again and again, so its buffers are reused
  std::vector<neg::Item> items_;
};

void openSession(const ConnPtr& conn, const std::string& id, const SessionPtr& session,
                 const std::vector<nostr::Filter>& filters, std::string message, WsSession::ReqSlot slot) {
  if (session->ctx.done()) return;
  std::string reader = conn->authenticated();
  NarrowedFilters narrowed = narrowFilters(conn->hub().config, session->ctx, reader, filters);
  if (narrowed.refusal) {
    const std::string& refusal = *narrowed.refusal;
    if (asksForAuth(refusal)) conn->send(authMessage(conn->challenge()));
    return fail(conn, id, narrowed.byReaderRule ? refusal : prefixed("blocked", refusal), session.get());
  }
  std::make_shared<SessionBuild>(conn, id, std::move(reader), session, std::move(narrowed.queries), std::move(message),
                                 std::move(slot))
      ->run();
}

}  // namespace

void handleNegOpen(const ConnPtr& conn, nostr::ClientMessage msg, const WorkTracker::Token& token) {
  const std::string& id = msg.subscriptionId;
  if (!msg.malformed.empty()) return fail(conn, id, "invalid: " + msg.malformed);
  if (std::optional<std::string> refusal = requestBoundRefusal(id, msg.filters))
    return fail(conn, id, *refusal);
  if (std::optional<std::string> refusal = readRefusal(*conn)) {
    if (asksForAuth(*refusal)) conn->send(authMessage(conn->challenge()));
    return fail(conn, id, *refusal);
  }
  std::optional<std::string> message = decodeHex(conn, id, msg.negPayload, nullptr);
  if (!message) return;
  ConnectionLimits::Refusal why;
  ConnectionLimits::Lease lease = conn->hub().negSessions.open(conn->clientAddress(), why);
  if (!lease)
    return conn->send(negErrMessage(
        id, fmt::format("blocked: too many open negentropy sessions from your address (the most "
                        "is {})",
                        kMaxNegSessionsPerAddress)));
  // If the table is full, the lease is released along with the session that was not kept.
  SessionPtr session = conn->negentropy().open(id, conn->context(), std::move(lease));
  if (!session)
    return conn->send(negErrMessage(
        id, fmt::format("blocked: too many open negentropy sessions on this connection "
                        "(the most is {})",
                        kMaxNegSessions)));
  // id refers into msg, which ends with this function; the capture copies the string.
  conn->runReq([conn, id, session, token, filters = std::move(msg.filters),
                message = std::move(*message)](WsSession::ReqSlot slot) {
    openSession(conn, id, session, filters, message, std::move(slot));
  });
}

void handleNegMsg(const ConnPtr& conn, const nostr::ClientMessage& msg) {
  const std::string& id = msg.subscriptionId;
  if (!msg.malformed.empty()) return fail(conn, id, "invalid: " + msg.malformed);
  SessionPtr session = conn->negentropy().find(id);
  if (!session) return conn->send(negErrMessage(id, "closed: no negentropy session with this id is open"));
  std::optional<std::string> message = decodeHex(conn, id, msg.negPayload, session.get());
  if (!message) return;
  std::lock_guard lock(session->mu);
  // The build does not hold the mutex while it reads, so an early message gets here at once;
  // ending the session cancels the build.
  if (!session->ready)
    return fail(conn, id, "invalid: NEG-MSG before the answer to NEG-OPEN", session.get());
  answer(conn, id, session, *message);
}

void handleNegClose(const ConnPtr& conn, const nostr::ClientMessage& msg) {
  if (!msg.malformed.empty()) return fail(conn, msg.subscriptionId, "invalid: " + msg.malformed);
  conn->negentropy().close(msg.subscriptionId);
}

}  // namespace tiervale::relay
