/*
 * Carries many subscriptions and channels over one relay socket, as a state machine driven by
 * asynchronous handlers. A subscription or text that arrives while closed starts an opening: name
 * lookup, address filter, connect. Once open, the waiting REQs and early texts are sent, and a
 * read loop hands messages to a subscription or a routed channel. Writes go through one queue, one
 * at a time. Handlers that act on the connection carry the generation they were started under and
 * return when it has moved on, which is how fail() and closeIdle() disown pending operations.
 */
#include "client/connection.h"

#include <utility>

#include "client/public_address.h"
#include "client/relay_message.h"
#include "nostr/json_write.h"

namespace tiervale::client {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// A connection whose outgoing messages pile up this far is not being read: give up on it.
constexpr size_t kMaxOutbox = 1024;

}  // namespace

Connection::Connection(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls,
                       std::string url, RelayAddress address, Settings settings,
                       std::function<void()> onClosed)
    : io_(io),
      tls_(std::move(tls)),
      url_(std::move(url)),
      address_(std::move(address)),
      settings_(settings),
      onClosed_(std::move(onClosed)),
      resolver_(io),
      openTimer_(io),
      idleTimer_(io) {}

void Connection::add(std::shared_ptr<SubscriptionState> sub, std::string req,
                     Clock::time_point connectDeadline) {
  // The id must be new to this connection. On a duplicate the first entry stays, and the new state
  // is told this relay is done, so its reader does not wait for answers that would go to the other
  // one.
  auto [it, inserted] = subs_.emplace(sub->id, Sub{sub, std::move(req)});
  if (!inserted) return sub->relayDone();
  sub->connections.push_back(weak_from_this());
  idleTimer_.cancel();
  if (state_ == State::Closed) return open(connectDeadline);
  if (state_ == State::Open) return send(it->second.req);
  // An opening is already under way, and its bound moves later but not earlier: with 5 s left, a
  // deadline 8 s away extends it and one 3 s away changes nothing.
  if (connectDeadline > openDeadline_) {
    openDeadline_ = connectDeadline;
    armOpenTimer();
  }
}

void Connection::remove(const std::string& subId) {
  auto it = subs_.find(subId);
  if (it == subs_.end()) return;
  subs_.erase(it);
  // Before the opening ends no REQ has gone out, so dropping the entry is enough and no CLOSE is
  // owed.
  if (state_ != State::Open) return;
  std::string close = "[\"CLOSE\",";
  nostr::appendWireString(close, subId);
  close += "]";
  send(std::move(close));
  if (subs_.empty() && state_ == State::Open) armIdleTimer();
}

void Connection::route(const std::shared_ptr<ChannelState>& channel,
                       const std::vector<std::string>& keys, std::string text,
                       Clock::time_point connectDeadline) {
  for (const std::string& key : keys) routes_[key] = channel;
  idleTimer_.cancel();
  if (text.empty()) return;
  if (state_ == State::Open) return send(std::move(text));
  early_.push_back(std::move(text));
  if (state_ == State::Closed) return open(connectDeadline);
  if (connectDeadline > openDeadline_) {
    openDeadline_ = connectDeadline;
    armOpenTimer();
  }
}

void Connection::unroute(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) routes_.erase(key);
  if (idle() && state_ == State::Open) armIdleTimer();
}

void Connection::shutdown() {
  // Cleared first, so that fail() does not call back into the pool.
  onClosed_ = nullptr;
  fail();
}

void Connection::open(Clock::time_point deadline) {
  state_ = State::Opening;
  const uint64_t gen = ++generation_;
  openDeadline_ = deadline;
  armOpenTimer();
  resolver_.async_resolve(address_.host, address_.port,
                          [self = shared_from_this(), gen](error_code ec,
                                                           tcp::resolver::results_type r) {
                            self->onResolved(gen, ec, std::move(r));
                          });
}

void Connection::armOpenTimer() {
  // Re-arming cancels the previous wait, whose handler then sees an error and returns.
  openTimer_.expires_at(openDeadline_);
  openTimer_.async_wait([self = shared_from_this(), gen = generation_](error_code ec) {
    // onOpened() keeps the generation, so the state check is what stops an expiry already queued
    // at that moment from failing an open connection.
    if (!ec && gen == self->generation_ && self->state_ == State::Opening) self->fail();
  });
}

void Connection::onResolved(uint64_t gen, error_code ec, tcp::resolver::results_type results) {
  if (gen != generation_) return;
  if (ec) return fail();
  // The address check is made here, on what the name resolved to, and the connection
  // goes only to the addresses that passed: a name cannot point somewhere else between
  // the check and the connect.
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : results)
    if (!settings_.publicOnly || isPublicAddress(r.endpoint().address()))
      endpoints.push_back(r.endpoint());
  if (endpoints.empty()) return fail();
  stream_ = makeWsStream(io_, address_.secure ? tls_.get() : nullptr);
  stream_->open(endpoints, address_,
                [self = shared_from_this(), gen](error_code ec) { self->onOpened(gen, ec); });
}

void Connection::onOpened(uint64_t gen, error_code ec) {
  if (gen != generation_) return;
  if (ec) return fail();
  state_ = State::Open;
  openTimer_.cancel();
  readNext();
  for (auto& [id, sub] : subs_) send(sub.req);
  for (std::string& text : std::exchange(early_, {})) send(std::move(text));
  // Whatever asked for this opening may have been removed meanwhile, and remove() and unroute()
  // arm no timer before the open state.
  if (idle()) armIdleTimer();
}

void Connection::readNext() {
  stream_->read([self = shared_from_this(), gen = generation_](error_code ec, std::string text) {
    if (gen != self->generation_) return;
    if (ec) return self->fail();
    self->onMessage(text);
    if (gen == self->generation_) self->readNext();
  });
}

void Connection::onMessage(const std::string& text) {
  auto m = parseRelayMessage(text);
  if (!m) return;
  auto it = subs_.find(m->subId);
  if (it == subs_.end()) {
    if (auto route = routes_.find(m->subId); route != routes_.end()) route->second->push(text);
    return;  // else ended here already; late messages are dropped
  }
  if (m->type == "EVENT") {
    it->second.state->pushEvent(std::move(m->eventJson));
  } else if (m->type == "EOSE") {
    finishSub(it, false);
  } else if (m->type == "CLOSED") {
    finishSub(it, true);
  }
}

void Connection::finishSub(std::map<std::string, Sub>::iterator it, bool erase) {
  // EOSE followed by CLOSED reports the relay done once: EOSE sets done and keeps the entry for
  // later events, CLOSED then just erases it.
  if (!it->second.done) {
    it->second.done = true;
    it->second.state->relayDone();
  }
  if (!erase) return;
  subs_.erase(it);
  if (subs_.empty() && state_ == State::Open) armIdleTimer();
}

void Connection::send(std::string text) {
  // The message being written counts too: with 1024 entries queued, the next one fails the
  // connection.
  if (outbox_.size() >= kMaxOutbox) return fail();
  outbox_.push_back(std::make_shared<const std::string>(std::move(text)));
  if (!writing_) writeNext();
}

void Connection::writeNext() {
  writing_ = !outbox_.empty();
  if (!writing_) return;
  stream_->write(outbox_.front(), [self = shared_from_this(), gen = generation_](error_code ec) {
    if (gen != self->generation_) return;
    if (ec) return self->fail();
    self->outbox_.pop_front();
    self->writeNext();
  });
}

void Connection::fail() {
  // Disowns the handlers still pending; those woken by the cancels below find a newer generation
  // and return.
  ++generation_;
  state_ = State::Closed;
  openTimer_.cancel();
  idleTimer_.cancel();
  resolver_.cancel();
  if (stream_) stream_->abort();
  stream_.reset();
  outbox_.clear();
  writing_ = false;
  auto subs = std::move(subs_);
  subs_.clear();
  for (auto& [id, sub] : subs)
    if (!sub.done) sub.state->relayDone();
  endChannels();
  // Comes last, since the pool drops its reference here and the connection then lives on through
  // the shared pointers of callers and handlers.
  becameClosed();
}

void Connection::armIdleTimer() {
  idleTimer_.expires_after(settings_.idleTimeout);
  idleTimer_.async_wait([self = shared_from_this(), gen = generation_](error_code ec) {
    if (!ec && gen == self->generation_ && self->state_ == State::Open && self->subs_.empty())
      self->closeIdle();
  });
}

void Connection::closeIdle() {
  // A closing handshake may not overlap a write; with one in flight, just drop the socket.
  if (writing_) return fail();
  ++generation_;
  state_ = State::Closed;
  // The close handler's copy keeps the stream alive until the closing handshake ends; the
  // connection lets go of it now, and the pending read returns on its old generation.
  auto stream = std::move(stream_);
  stream->close([stream](error_code) {});
  endChannels();
  becameClosed();
}

void Connection::endChannels() {
  early_.clear();
  // A channel routed under several keys is ended several times, which just sets the same flag and
  // wakes the reader again.
  for (auto& [key, channel] : std::exchange(routes_, {})) channel->end();
}

void Connection::becameClosed() {
  if (onClosed_) onClosed_();
}

}  // namespace tiervale::client
