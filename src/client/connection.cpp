#include "client/connection.h"

#include <boost/beast/websocket/error.hpp>
#include <utility>

#include "client/public_address.h"
#include "client/relay_message.h"
#include "client/relay_reply.h"
#include "nostr/crypto.h"
#include "nostr/json_write.h"
#include "util/unix_time.h"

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
      idleTimer_(io),
      authTimer_(io) {}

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
  onClosed_ = nullptr;
  fail("the pool stopped");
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
    if (!ec && gen == self->generation_ && self->state_ == State::Opening) self->fail("could not connect in time");
  });
}

void Connection::onResolved(uint64_t gen, error_code ec, tcp::resolver::results_type results) {
  if (gen != generation_) return;
  if (ec) return fail("could not connect: " + ec.message());
  // The address check is made here, on what the name resolved to, and the connection
  // goes only to the addresses that passed: a name cannot point somewhere else between
  // the check and the connect.
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : results)
    if (!settings_.publicOnly || isPublicAddress(r.endpoint().address()))
      endpoints.push_back(r.endpoint());
  if (endpoints.empty()) return fail("could not connect: no public address");
  stream_ = makeWsStream(io_, address_.secure ? tls_.get() : nullptr);
  stream_->open(endpoints, address_,
                [self = shared_from_this(), gen](error_code ec) { self->onOpened(gen, ec); });
}

void Connection::onOpened(uint64_t gen, error_code ec) {
  if (gen != generation_) return;
  if (ec) return fail("could not connect: " + ec.message());
  readNext();
  if (settings_.authSecretKey.empty()) return becameOpen();
  // Still opening (the open timer bounds it) until the challenge is answered or none came.
  authTimer_.expires_after(kAuthWait);
  authTimer_.async_wait([self = shared_from_this(), gen](error_code ec) {
    if (!ec && gen == self->generation_ && self->state_ == State::Opening && self->authId_.empty())
      self->becameOpen();
  });
}

void Connection::answerChallenge(const std::string& challenge) {
  // A relay repeating its challenge gets one answer, not a signature per message.
  if (challenge == answered_) return;
  answered_ = challenge;
  nostr::Event auth;
  auth.kind = 22242;
  auth.created_at = util::unixNow();
  auth.tags = {{"relay", url_}, {"challenge", challenge}};
  if (!nostr::signEvent(auth, settings_.authSecretKey)) return;
  if (state_ == State::Opening) authId_ = auth.id;
  send("[\"AUTH\"," + nostr::eventToJson(auth) + "]");
}

void Connection::becameOpen() {
  state_ = State::Open;
  authId_.clear();
  openTimer_.cancel();
  authTimer_.cancel();
  for (auto& [id, sub] : subs_) send(sub.req);
  for (std::string& text : std::exchange(early_, {})) send(std::move(text));
  if (idle()) armIdleTimer();
}

void Connection::readNext() {
  stream_->read([self = shared_from_this(), gen = generation_](error_code ec, std::string text) {
    if (gen != self->generation_) return;
    if (ec == boost::beast::websocket::error::message_too_big)
      return self->fail("a message over " + std::to_string(kMaxRelayMessage) + " bytes");
    if (ec) return self->fail("the connection failed: " + ec.message());
    self->onMessage(text);
    if (gen == self->generation_) self->readNext();
  });
}

void Connection::onMessage(const std::string& text) {
  auto m = parseRelayMessage(text);
  if (!m) return;
  if (m->type == "AUTH") {
    if (!settings_.authSecretKey.empty() && stream_) answerChallenge(m->subId);
    return;
  }
  if (m->type == "OK" && !authId_.empty() && m->subId == authId_) {
    // Accepted or not, the relay has had its answer; what it then refuses, it says.
    if (state_ == State::Opening) becameOpen();
    return;
  }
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
    auto reply = readRelayReply(text);
    finishSub(it, true, "CLOSED: " + (reply ? reply->text : std::string()));
  }
}

void Connection::finishSub(std::map<std::string, Sub>::iterator it, bool erase, std::string why) {
  if (!it->second.done) {
    it->second.done = true;
    it->second.state->relayDone(std::move(why));
  }
  if (!erase) return;
  subs_.erase(it);
  if (subs_.empty() && state_ == State::Open) armIdleTimer();
}

void Connection::send(std::string text) {
  if (outbox_.size() >= kMaxOutbox) return fail("the relay does not read");
  outbox_.push_back(std::make_shared<const std::string>(std::move(text)));
  if (!writing_) writeNext();
}

void Connection::writeNext() {
  writing_ = !outbox_.empty();
  if (!writing_) return;
  stream_->write(outbox_.front(), [self = shared_from_this(), gen = generation_](error_code ec) {
    if (gen != self->generation_) return;
    if (ec) return self->fail("the connection failed: " + ec.message());
    self->outbox_.pop_front();
    self->writeNext();
  });
}

void Connection::fail(const std::string& why) {
  ++generation_;
  state_ = State::Closed;
  openTimer_.cancel();
  idleTimer_.cancel();
  authTimer_.cancel();
  authId_.clear();
  answered_.clear();
  resolver_.cancel();
  if (stream_) stream_->abort();
  stream_.reset();
  outbox_.clear();
  writing_ = false;
  auto subs = std::move(subs_);
  subs_.clear();
  for (auto& [id, sub] : subs)
    if (!sub.done) sub.state->relayDone(why);
  endChannels();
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
  if (writing_) return fail("closed while idle");
  ++generation_;
  state_ = State::Closed;
  answered_.clear();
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
