#include "relay/websocket/client_messages.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "nostr/crypto.h"
#include "nostr/expiration.h"
#include "nostr/json_read.h"
#include "nostr/kinds.h"
#include "relay/websocket/auth.h"
#include "relay/diagnostics.h"
#include "relay/websocket/filter_narrowing.h"
#include "relay/limits/filter_bounds.h"
#include "relay/nip77/negentropy_messages.h"
#include "relay/websocket/protected_events.h"
#include "relay/websocket/read_gate.h"
#include "relay/websocket/wire.h"
#include "relay/websocket/ws_session.h"

namespace tiervale::relay {
namespace {

using ConnPtr = std::shared_ptr<WsSession>;
using EventPtr = std::shared_ptr<const nostr::Event>;
using Clock = std::chrono::steady_clock;
// Receives "" for success or the reply text of a failure, and when the store last
// reported on the event (unset when the store was not asked).
using Finish = std::function<void(std::string, Clock::time_point)>;

MessageType messageType(nostr::ClientMessage::Type t) {
  switch (t) {
    case nostr::ClientMessage::Type::Event: return MessageType::Event;
    case nostr::ClientMessage::Type::Req: return MessageType::Req;
    case nostr::ClientMessage::Type::Count: return MessageType::Count;
    case nostr::ClientMessage::Type::Close: return MessageType::Close;
    case nostr::ClientMessage::Type::Auth: return MessageType::Auth;
    case nostr::ClientMessage::Type::NegOpen: return MessageType::NegOpen;
    case nostr::ClientMessage::Type::NegMsg: return MessageType::NegMsg;
    case nostr::ClientMessage::Type::NegClose: return MessageType::NegClose;
    case nostr::ClientMessage::Type::Ignored: break;
  }
  return MessageType::Ignored;
}

// The first stored event of a filter over the query hooks, or none. Asks for one event
// only, so the stream is read to its end at once.
std::optional<nostr::Event> firstStored(const RelayConfig& config, const util::Context& ctx,
                                        nostr::Filter filter) {
  filter.limit = 1;
  for (const QueryHook& query : config.queryEvents) {
    auto stream = query(ctx, filter);
    if (!stream.ok()) continue;
    nostr::Event first, rest;
    bool found = (*stream)->next(first);
    while (found && (*stream)->next(rest)) {
    }
    if (found) return first;
  }
  return std::nullopt;
}

bool withheld(const ConnPtr& conn, const nostr::Event& event) {
  const auto& rules = conn->hub().config.withholdBroadcast;
  return std::any_of(rules.begin(), rules.end(),
                     [&](const BroadcastRule& rule) { return rule(conn->context(), event); });
}

// Success: broadcast (unless a rule withholds it, or it has expired while it was being
// stored), then OK true once every copy is queued. Failure: AUTH first when the text asks
// for it, then OK false. Refusals are counted here, acceptances where their kind is known.
// committed: when the store reported the event durable, where the live delivery's times
// start.
void complete(const ConnPtr& conn, const nostr::Event& event, const std::string& error,
              Clock::time_point committed = {}) {
  const RelayMetrics& metrics = conn->hub().metrics;
  if (error.empty()) {
    auto ok = [conn, id = event.id] { conn->send(okMessage(id, true, "")); };
    if (withheld(conn, event) || nostr::expiredNow(event)) return ok();
    auto live = committed == Clock::time_point{} ? nullptr
        : std::make_shared<LiveDelivery>(committed, metrics.liveFirstWriteSeconds, metrics.liveLastWriteSeconds);
    if (size_t sent = conn->hub().registry.broadcast(event, conn->hub().workers, std::move(live), std::move(ok)))
      metrics.liveDeliveries.Increment(static_cast<double>(sent));
    return;
  }
  metrics.event(refusalOutcome(error)).Increment();
  if (asksForAuth(error)) conn->send(authMessage(conn->challenge()));
  conn->send(okMessage(event.id, false, error));
}

// Store completions arrive on the store's thread, which must only hand them on, with
// the time they arrived.
WriteDone onWorkers(const ConnPtr& conn, std::function<void(util::Status, Clock::time_point)> next) {
  return [&queue = conn->hub().completions, next = std::move(next)](util::Status status) {
    queue.post([next, status = std::move(status), reported = Clock::now()] { next(status, reported); });
  };
}

// The OK text of a failed save: the store's own refusals (a replaced version, a deleted
// or banned id) as they are; anything else is the store failing (a full disk, an I/O
// error), which the client is told as such and the operator reads in the log, at most
// once every 10 s.
std::string storeRefusal(const util::Status& status) {
  const std::string& message = status.message();
  size_t sep = message.find(": ");
  bool foreignPrefix = sep != std::string::npos && message.substr(0, sep).find(' ') == std::string::npos &&
                       !isReplyPrefix(std::string_view(message).substr(0, sep));
  if (!foreignPrefix) return prefixed("error", message);
  static std::atomic<int64_t> lastLogged{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  int64_t last = lastLogged.load();
  if (now - last >= 10 && lastLogged.compare_exchange_strong(last, now))
    logRelay(fmt::format("the store failed a save: {}", message));
  return std::string(kCannotStoreNow);
}

// duplicate: an earlier hook already held the event. accepted: the outcome counted when
// the event is newly stored. committed: when the last hook reported.
void saveFrom(const ConnPtr& conn, EventPtr event, size_t hook, bool duplicate,
              EventOutcome accepted, Clock::time_point committed, Finish finish) {
  const RelayConfig& config = conn->hub().config;
  if (hook == config.storeEvent.size()) {
    conn->hub().metrics.event(duplicate ? EventOutcome::Duplicate : accepted).Increment();
    return finish("", committed);
  }
  config.storeEvent[hook](
      conn->context(), *event,
      onWorkers(conn, [conn, event, hook, duplicate, accepted, finish](util::Status status,
                                                                       Clock::time_point reported) {
        bool dup = status.is(conn->hub().config.duplicateError);
        if (!status.ok() && !dup) return finish(storeRefusal(status), {});
        saveFrom(conn, event, hook + 1, duplicate || dup, accepted, reported, finish);
      }));
}

std::string refusalText(const RuleResult& r) {
  return r.message.empty() ? std::string("blocked: no reason") : prefixed("blocked", r.message);
}

// The first refusal of a list of sender rules, if any.
std::optional<std::string> senderRefusal(const ConnPtr& conn, const nostr::Event& event,
                                         const std::vector<SenderRule>& rules) {
  for (const SenderRule& rule : rules)
    if (RuleResult r = rule(conn->context(), event, conn->clientAddress()); r.reject) return refusalText(r);
  return std::nullopt;
}

// A replaceable event's older versions are removed by the store, in the save's own
// transaction, and a version older than the stored one is refused there.
void admit(const ConnPtr& conn, EventPtr event, Finish finish) {
  const RelayConfig& config = conn->hub().config;
  const util::Context& ctx = conn->context();
  auto refuse = [&](const RuleResult& r) {
    if (r.concealed) {
      conn->hub().metrics.event(EventOutcome::Concealed).Increment();
      return conn->send(okMessage(event->id, true, ""));
    }
    finish(refusalText(r), {});
  };
  for (const SenderRule& rule : config.screenEventFromSender)
    if (RuleResult r = rule(ctx, *event, conn->clientAddress()); r.reject) return refuse(r);
  for (const EventRule& rule : config.rejectEvent)
    if (RuleResult r = rule(ctx, *event); r.reject) return refuse(r);
  if (auto refusal = senderRefusal(conn, *event, config.rejectEventFromSender)) return finish(*refusal, {});
  // Ephemeral events are for those listening now: sent, never stored.
  if (nostr::isEphemeralKind(event->kind)) {
    conn->hub().metrics.event(EventOutcome::Ephemeral).Increment();
    return finish("", {});
  }
  saveFrom(conn, std::move(event), 0, false, EventOutcome::Stored, {}, std::move(finish));
}

// Deletes events through the delete hooks; then runs (with when the last reported) once
// every delete has reported, whatever it reported.
void deleteAll(const ConnPtr& conn, const std::vector<nostr::Event>& events,
               std::function<void(Clock::time_point)> then) {
  const RelayConfig& config = conn->hub().config;
  size_t writes = events.size() * config.deleteEvent.size();
  if (writes == 0) return then({});
  auto left = std::make_shared<std::atomic<size_t>>(writes);
  WriteDone done = onWorkers(conn, [left, then = std::move(then)](util::Status, Clock::time_point reported) {
    if (left->fetch_sub(1) == 1) then(reported);
  });
  for (const nostr::Event& target : events)
    for (const DeleteHook& del : config.deleteEvent) del(conn->context(), target, done);
}

// The request's own targets are looked up first: naming another author's event refuses
// it (the targets found before that one are still deleted, and the request is not
// stored), unless a rule lets the request delete that event too. A request that deletes
// only such events is carried out and answered, never kept nor broadcast. Otherwise it is
// stored, unless a rule says it may be only when it deletes a stored event and it deletes
// none; the store then deletes its own targets in the save's transaction, and refuses from
// then on what the request names; other authors' targets are deleted just before.
void deleteRequested(const ConnPtr& conn, EventPtr request, Finish finish) {
  const RelayConfig& config = conn->hub().config;
  std::vector<nostr::Event> targets;  // the request's author's
  std::vector<nostr::Event> others;   // other authors' that a rule lets it delete
  std::string error;
  const bool conceal = std::any_of(
      config.concealDeletionTargets.begin(), config.concealDeletionTargets.end(),
      [&](const DeletionRule& rule) { return rule(conn->context(), *request); });
  for (const nostr::Tag& tag : request->tags) {
    if (tag.size() < 2 || tag[0] != "e") continue;
    nostr::Filter byId;
    byId.ids = std::vector<std::string>{tag[1]};
    auto target = firstStored(config, conn->context(), std::move(byId));
    if (!target) continue;
    if (target->pubkey != request->pubkey) {
      const bool deletable = std::any_of(
          config.deleteOthersEvent.begin(), config.deleteOthersEvent.end(),
          [&](const DeletionTargetRule& rule) { return rule(conn->context(), *request, *target); });
      if (deletable) {
        others.push_back(std::move(*target));
        continue;
      }
      if (conceal) continue;
      error = "blocked: you are not the author of this event";
      break;
    }
    targets.push_back(std::move(*target));
  }
  if (error.empty()) {
    const auto& rules = config.storeDeletionOnlyWhenEffective;
    bool onlyWhenEffective = std::any_of(rules.begin(), rules.end(), [&](const DeletionRule& rule) {
      return rule(conn->context(), *request);
    });
    if (targets.empty() && !others.empty()) {
      // Kept or broadcast, it would tell others of what was addressed to its author.
      return deleteAll(conn, others, [conn, request, finish](Clock::time_point) {
        (void)finish;  // not called, but it holds the message's work until this answer
        conn->hub().metrics.event(EventOutcome::Deletion).Increment();
        conn->send(okMessage(request->id, true, ""));
      });
    }
    if (!targets.empty() || !onlyWhenEffective) {
      // A kept request passes the sender rules once, from whichever list holds them.
      for (const auto* rules : {&config.screenEventFromSender, &config.rejectEventFromSender})
        if (auto refusal = senderRefusal(conn, *request, *rules)) return finish(*refusal, {});
      return deleteAll(conn, others, [conn, request, finish](Clock::time_point) {
        saveFrom(conn, request, 0, false, EventOutcome::Deletion, {}, finish);
      });
    }
    // Deletes nothing, and is not kept.
    conn->hub().metrics.event(EventOutcome::Deletion).Increment();
    return finish("", {});
  }
  // OK only once every delete is durable.
  targets.insert(targets.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
  deleteAll(conn, targets, [finish, error](Clock::time_point reported) { finish(error, reported); });
}

// The first answer hook's reply to an event the application handles itself.
std::optional<EventReply> answered(const ConnPtr& conn, const nostr::Event& event) {
  const auto& hooks = conn->hub().config.answerEvent;
  if (hooks.empty()) return std::nullopt;
  const std::string key = conn->authenticated();
  for (const AnswerHook& hook : hooks)
    if (std::optional<EventReply> reply = hook(conn->context(), event, key)) return reply;
  return std::nullopt;
}

// The generate hooks' events for the filters as sent, those that match their filter,
// or the first refusal.
Generated generated(const ConnPtr& conn, const util::Context& ctx, const std::string& key,
                    const std::vector<nostr::Filter>& filters) {
  Generated out;
  const RelayConfig& config = conn->hub().config;
  if (config.generateEvents.empty()) return out;
  for (const nostr::Filter& filter : filters) {
    if (filter.limit < 0) continue;
    for (const GenerateHook& hook : config.generateEvents) {
      Generated g = hook(ctx, filter, key);
      if (g.refusal) return g;
      for (nostr::Event& event : g.events)
        if (nostr::matches(filter, event) && audienceAdmits(config, event, key)) out.events.push_back(std::move(event));
    }
  }
  return out;
}

void handleEvent(const ConnPtr& conn, nostr::Event decoded, const WorkTracker::Token& token) {
  // Every write of the event is asked for, or refused, before this returns.
  const auto& announce = conn->hub().config.announceWrite;
  std::shared_ptr<void> announced = announce ? announce() : nullptr;
  auto event = std::make_shared<const nostr::Event>(std::move(decoded));
  if (nostr::computeId(*event) != event->id)
    return complete(conn, *event, "invalid: id is computed incorrectly");
  switch (nostr::verifyCanonicalSignature(*event)) {
    case nostr::SigCheck::Ok:
      break;
    case nostr::SigCheck::Malformed:
      return complete(conn, *event, "error: failed to verify signature");
    case nostr::SigCheck::Invalid:
      return complete(conn, *event, "invalid: signature is invalid");
  }
  if (nostr::expiredNow(*event)) return complete(conn, *event, "invalid: this event has expired");
  // Before every event rule, so that a client that has not authenticated is asked to,
  // whatever the other rules would answer.
  if (auto refusal = protectedEventRefusal(*event, conn->authenticated()))
    return complete(conn, *event, *refusal);
  if (std::optional<EventReply> reply = answered(conn, *event)) {
    if (!reply->accepted) {
      conn->hub().metrics.event(refusalOutcome(reply->message)).Increment();
      if (asksForAuth(reply->message)) conn->send(authMessage(conn->challenge()));
    }
    return conn->send(okMessage(event->id, reply->accepted, reply->message));
  }
  Finish finish = [conn, event, token](std::string error, Clock::time_point committed) {
    complete(conn, *event, error, committed);
  };
  if (nostr::isDeletionKind(event->kind)) return deleteRequested(conn, std::move(event), std::move(finish));
  admit(conn, std::move(event), std::move(finish));
}

// The stored-event delivery of one REQ: every query hook for every narrowed filter in
// turn, then EOSE. It pauses whenever the connection has much output waiting and is
// resumed on the pool once the client has read it; the stream (a read-only snapshot,
// usable from any thread) is kept meanwhile.
class ReqDelivery : public std::enable_shared_from_this<ReqDelivery> {
 public:
  ReqDelivery(ConnPtr conn, std::string subId, std::string reader, std::vector<nostr::Filter> queries,
              std::vector<nostr::Event> made, util::Context ctx, WsSession::ReqSlot slot,
              Clock::time_point arrived)
      : conn_(std::move(conn)),
        subId_(std::move(subId)),
        reader_(std::move(reader)),
        queries_(std::move(queries)),
        made_(std::move(made)),
        ctx_(std::move(ctx)),
        slot_(std::move(slot)),
        arrived_(arrived),
        groupEvents_(fewEvents() ? SIZE_MAX : kEventsPerGroup) {}
  ~ReqDelivery() { countSent(); }

  // Messages go to the connection in groups, so the writer wakes once for many events.
  // An answer that cannot hold more than kWholeAnswerEvents goes out whole, EOSE
  // included, in one write; a longer one in groups of kEventsPerGroup, so that its first
  // events are on their way while the rest are read.
  void run() {
    const std::vector<QueryHook>& hooks = conn_->hub().config.queryEvents;
    std::vector<std::string> out;
    size_t outBytes = 0;
    auto add = [&](std::string message) {
      outBytes += message.size();
      out.push_back(std::move(message));
    };
    // The application's generated events go first; they are few.
    for (const nostr::Event& event : made_) add(eventMessage(subId_, event));
    sent_ += made_.size();
    made_.clear();
    size_t thisTurn = 0;
    while (!ctx_.done()) {
      if (!stream_) {
        if (next_ == queries_.size() * hooks.size()) {
          countSent();
          conn_->hub().metrics.reqEoseSeconds.Observe(
              std::chrono::duration<double>(Clock::now() - arrived_).count());
          out.push_back(eoseMessage(subId_));
          conn_->send(std::move(out));
          return;
        }
        const nostr::Filter& query = queries_[next_ / hooks.size()];
        auto opened = hooks[next_ % hooks.size()](ctx_, query);
        ++next_;
        if (!opened.ok()) {
          add(noticeMessage(opened.status().message()));
          continue;
        }
        stream_ = std::move(*opened);
      }
      if (!stream_->next(event_)) {
        stream_.reset();
        continue;
      }
      if (!audienceAdmits(conn_->hub().config, event_, reader_)) continue;
      add(eventMessage(subId_, event_));
      ++sent_;
      ++thisTurn;
      if (out.size() >= groupEvents_ || outBytes >= kMaxGroupBytes) {
        conn_->send(std::move(out));
        out.clear();
        outBytes = 0;
        if (conn_->pauseWhileBacklogged([self = shared_from_this()] { self->run(); })) return;
        // A long answer takes turns with the other addresses' work.
        if (thisTurn >= kEventsPerTurn) return conn_->post([self = shared_from_this()] { self->run(); });
      }
    }
  }

 private:
  // The events sent are counted at the end, not one by one: before EOSE, so that a
  // client that has seen EOSE sees them counted; else when the REQ is given up.
  void countSent() {
    if (sent_ != 0) conn_->hub().metrics.storedEventsSent.Increment(static_cast<double>(sent_));
    sent_ = 0;
  }

  // Whether the filters' limits keep the answer within kWholeAnswerEvents.
  bool fewEvents() const {
    const int64_t cap = conn_->hub().config.info.maxLimit;
    int64_t most = static_cast<int64_t>(made_.size());
    for (const nostr::Filter& query : queries_) {
      int64_t limit = query.limit == 0 || (cap != 0 && query.limit > cap) ? cap : query.limit;
      if (query.ids && (limit == 0 || static_cast<int64_t>(query.ids->size()) < limit))
        limit = static_cast<int64_t>(query.ids->size());
      if (limit == 0 && !query.ids) return false;  // no bound known
      most += limit * static_cast<int64_t>(conn_->hub().config.queryEvents.size());
      if (most > static_cast<int64_t>(kWholeAnswerEvents)) return false;
    }
    return true;
  }

  // With its EOSE, within what the connection writes in one system call.
  static constexpr size_t kWholeAnswerEvents = 100;
  static constexpr size_t kEventsPerGroup = 32;
  // Whatever the count, a group is handed on once it holds this much, and the backlog
  // looked at.
  static constexpr size_t kMaxGroupBytes = 256u << 10;
  // How many events one REQ sends before it gives its worker up.
  static constexpr size_t kEventsPerTurn = 256;

  const ConnPtr conn_;
  const std::string subId_;
  const std::string reader_;  // the key the connection had authenticated as at the REQ
  const std::vector<nostr::Filter> queries_;
  std::vector<nostr::Event> made_;  // sent by the first run
  const util::Context ctx_;
  const WsSession::ReqSlot slot_;
  const Clock::time_point arrived_;
  const size_t groupEvents_;  // events per group
  size_t sent_ = 0;
  size_t next_ = 0;  // index into queries x hooks of the stream to open next
  std::unique_ptr<nostr::EventStream> stream_;
  nostr::Event event_;  // decoded into again and again, so its buffers are reused
};

void handleReq(const ConnPtr& conn, std::string subId, const std::vector<nostr::Filter>& filters,
               WsSession::ReqSlot slot, Clock::time_point arrived) {
  if (conn->context().done()) return;
  if (std::optional<std::string> refusal = readRefusal(*conn)) {
    if (asksForAuth(*refusal)) conn->send(authMessage(conn->challenge()));
    conn->send(closedMessage(subId, *refusal));
    return;
  }
  util::Context reqCtx = util::Context::withCancel(conn->context());
  // The key is read once: the AUTH barrier keeps it from changing under this REQ.
  const std::string reader = conn->authenticated();
  Generated made = generated(conn, reqCtx, reader, filters);
  if (made.refusal) {
    if (asksForAuth(*made.refusal)) conn->send(authMessage(conn->challenge()));
    conn->send(closedMessage(subId, *made.refusal));
    reqCtx.cancel();
    return;
  }
  NarrowedFilters narrowed = narrowFilters(conn->hub().config, reqCtx, reader, filters);
  if (narrowed.refusal) {
    const std::string& refusal = *narrowed.refusal;
    if (!narrowed.byReaderRule) conn->send(noticeMessage(refusal));
    if (asksForAuth(refusal)) conn->send(authMessage(conn->challenge()));
    conn->send(closedMessage(subId, narrowed.byReaderRule ? refusal : prefixed("blocked", refusal)));
    reqCtx.cancel();
    return;
  }
  switch (conn->hub().registry.add(conn, subId, filters, reqCtx)) {
    case SubscriptionRegistry::Added::Yes:
      break;
    case SubscriptionRegistry::Added::TooMany:
      conn->send(closedMessage(subId, "error: too many open subscriptions on this connection"));
      reqCtx.cancel();
      return;
    case SubscriptionRegistry::Added::TooLarge:
      conn->send(closedMessage(subId, subscriptionBytesRefusal()));
      reqCtx.cancel();
      return;
  }
  conn->hub().metrics.reqs.Increment();
  std::make_shared<ReqDelivery>(conn, std::move(subId), reader, std::move(narrowed.queries),
                                std::move(made.events), std::move(reqCtx), std::move(slot), arrived)
      ->run();
}

void handleAuth(const ConnPtr& conn, const nostr::ClientMessage& msg) {
  bool valid = msg.authEventIsObject &&
               validAuthEvent(msg.event, conn->challenge(), conn->hub().options.domain,
                              std::chrono::system_clock::now());
  if (!valid) return conn->send(okMessage(msg.event.id, false, "error: failed to authenticate"));
  conn->setAuthenticated(msg.event.pubkey);
  conn->send(okMessage(msg.event.id, true, ""));
}

bool takeReqToken(const ConnPtr& conn) {
  if (conn->rates().takeReq()) return true;
  logLimit(conn->hub().limitLog, conn->clientAddress(), "too many REQs");
  conn->hub().metrics.limited(LimitKind::Reqs).Increment();
  return false;
}

// The event's rate: the application's own where one of its rules takes the event, else
// the connection's.
std::optional<std::string> eventRateRefusal(const ConnPtr& conn, const nostr::Event& event) {
  std::optional<std::string> refusal;
  for (const EventRateRule& rule : conn->hub().config.rateEventInstead) {
    std::optional<RuleResult> r = rule(event, conn->clientAddress());
    if (!r) continue;
    if (!r->reject) return std::nullopt;
    refusal = r->message.empty() ? "rate-limited: slow down" : prefixed("rate-limited", r->message);
    break;
  }
  if (!refusal && conn->rates().takeEvent()) return std::nullopt;
  // The log line names the limit without the reply's prefix, as the connection's does.
  logLimit(conn->hub().limitLog, conn->clientAddress(),
           refusal ? std::string_view(*refusal).substr(refusal->find(": ") + 2) : "too many events");
  if (!refusal) refusal = std::string(kEventRateRefusal);
  conn->hub().metrics.limited(LimitKind::Events).Increment();
  return refusal;
}

// A refusal for the rate, as the message's type is answered.
void refuseForRate(const ConnPtr& conn, nostr::ClientMessage::Type type, std::string_view subId) {
  if (type == nostr::ClientMessage::Type::NegOpen)
    conn->send(negErrMessage(subId, kReqRateRefusal));
  else
    conn->send(closedMessage(subId, kReqRateRefusal));
}

}  // namespace

EarlyRate takeRateEarly(const ConnPtr& conn, const nostr::ClientMessagePeek& peek) {
  using Type = nostr::ClientMessage::Type;
  if ((peek.type != Type::Req && peek.type != Type::NegOpen) || !peek.subscriptionId)
    return EarlyRate::NotTaken;
  if (takeReqToken(conn)) return EarlyRate::Taken;
  conn->hub().metrics.message(messageType(peek.type)).Increment();
  refuseForRate(conn, peek.type, *peek.subscriptionId);
  return EarlyRate::Refused;
}

void handleClientMessage(const ConnPtr& conn, std::string_view text,
                         const WorkTracker::Token& token, EarlyRate rate) {
  nostr::ClientMessage msg = nostr::parseClientMessage(text);
  conn->hub().metrics.message(messageType(msg.type)).Increment();
  const bool reqRateTaken = rate == EarlyRate::Taken;
  switch (msg.type) {
    case nostr::ClientMessage::Type::Ignored:
      return;
    case nostr::ClientMessage::Type::Event:
      if (std::optional<std::string> refusal = eventRateRefusal(conn, msg.event))
        return complete(conn, msg.event, *refusal);
      return handleEvent(conn, std::move(msg.event), token);
    case nostr::ClientMessage::Type::Req:
      if (!reqRateTaken && !takeReqToken(conn))
        return refuseForRate(conn, msg.type, msg.subscriptionId);
      if (std::optional<std::string> refusal = requestBoundRefusal(msg.subscriptionId, msg.filters))
        return conn->send(closedMessage(msg.subscriptionId, *refusal));
      return conn->runReq([conn, token, subId = std::move(msg.subscriptionId),
                           filters = std::move(msg.filters),
                           arrived = Clock::now()](WsSession::ReqSlot slot) {
        handleReq(conn, subId, filters, std::move(slot), arrived);
      });
    case nostr::ClientMessage::Type::Count:
      return conn->send(
          closedMessage(msg.subscriptionId, "unsupported: this relay does not support NIP-45"));
    case nostr::ClientMessage::Type::Close:
      return conn->hub().registry.remove(conn.get(), msg.subscriptionId);
    case nostr::ClientMessage::Type::Auth:
      return handleAuth(conn, msg);
    case nostr::ClientMessage::Type::NegOpen:
      if (!reqRateTaken && !takeReqToken(conn))
        return refuseForRate(conn, msg.type, msg.subscriptionId);
      return handleNegOpen(conn, std::move(msg), token);
    case nostr::ClientMessage::Type::NegMsg:
      return handleNegMsg(conn, msg);
    case nostr::ClientMessage::Type::NegClose:
      return handleNegClose(conn, msg);
  }
}

}  // namespace tiervale::relay
