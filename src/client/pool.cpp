#include "client/pool.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <map>
#include <thread>

#include "client/channel_state.h"
#include "client/connection.h"
#include "client/relay_url.h"
#include "client/subscription_state.h"
#include "client/tls.h"
#include "nostr/crypto.h"
#include "nostr/json_read.h"
#include "nostr/json_write.h"
#include "util/logger.h"

namespace tiervale::client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Shared by the Pool and its Subscriptions, which may outlive it.
struct PoolCore {
  // First, so that it is destroyed last: connections and queued handlers refer to it.
  asio::io_context io;
  PoolOptions options;
  std::unordered_set<std::string> trusted;  // normalised trustedUrls
  // Atomic because subscribe() takes the number on the caller's thread. Ids run tv0, tv1 and so
  // on, unique within the pool, as connections key their subscriptions by them.
  std::atomic<uint64_t> nextSubscription{0};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;

  // I/O thread only.
  std::map<std::string, std::shared_ptr<Connection>> connections;
  bool stopping = false;
  std::shared_ptr<asio::ssl::context> tls;  // loaded on first use
  bool tlsFailed = false;

  // Loading the CA store takes a while, and many pools never see a wss relay.
  std::shared_ptr<asio::ssl::context> tlsContext() {
    // A failed load is remembered as well, so the store is tried once and the message logged once.
    if (tls || tlsFailed) return tls;
    auto made = makeTlsContext(options.caFile);
    if (made.ok()) {
      tls = std::move(*made);
    } else {
      tlsFailed = true;
      util::logDiagnostic("", "relay pool: wss relays unusable: " + made.status().message());
    }
    return tls;
  }

  std::shared_ptr<Connection> connectionFor(const std::string& url) {
    if (auto it = connections.find(url); it != connections.end()) return it->second;
    if (stopping || connections.size() >= options.maxConnections) return nullptr;
    auto address = relayAddress(url);
    if (!address) return nullptr;
    std::shared_ptr<asio::ssl::context> secure;
    if (address->secure && !(secure = tlsContext())) return nullptr;
    Connection::Settings settings;
    settings.publicOnly = !options.allowPrivateAddresses && !trusted.contains(url);
    settings.idleTimeout = options.idleTimeout;
    settings.authSecretKey = options.authSecretKey;
    auto conn = std::make_shared<Connection>(io, std::move(secure), url, std::move(*address), settings,
                                             [this, url] { connections.erase(url); });
    connections.emplace(url, conn);
    return conn;
  }

  void start(const std::shared_ptr<SubscriptionState>& sub, const std::vector<std::string>& urls,
             const std::string& req, Clock::time_point connectDeadline) {
    for (const std::string& url : urls) {
      auto conn = connectionFor(url);
      if (!conn) {
        sub->relayDone("could not connect");
        continue;
      }
      conn->add(sub, req, connectDeadline);
    }
  }

  void stop(const std::shared_ptr<SubscriptionState>& sub) {
    for (const auto& weak : sub->connections)
      if (auto conn = weak.lock()) conn->remove(sub->id);
    sub->connections.clear();
  }

  // Sends over the channel's connection, binding it to the pooled one on first use.
  void channelSend(const std::shared_ptr<ChannelState>& channel, const std::vector<std::string>& keys,
                   std::string text, Clock::time_point connectDeadline) {
    std::shared_ptr<Connection> conn;
    if (!channel->bound) {
      // Set even when no connection can be had: the channel ends now, and a later send finds the
      // weak pointer empty and ends it again instead of trying another connection.
      channel->bound = true;
      conn = connectionFor(channel->url);
      channel->connection = conn;
    } else {
      conn = channel->connection.lock();
    }
    if (!conn) return channel->end();
    conn->route(channel, keys, std::move(text), connectDeadline);
  }

  void shutdown() {
    stopping = true;
    auto all = std::move(connections);
    connections.clear();
    for (auto& [url, conn] : all) conn->shutdown();
  }
};

Pool::Pool(PoolOptions options) : core_(std::make_shared<PoolCore>()) {
  // Done before the thread starts, which can then read trusted and options without a lock. The
  // URLs must also be read before options is moved away.
  for (const std::string& url : options.trustedUrls) core_->trusted.insert(normalizeUrl(url));
  core_->options = std::move(options);
  core_->thread = std::thread([c = core_.get()] { c->io.run(); });
}

Pool::~Pool() {
  // Posted while the work guard still holds, so that run() cannot return before the shutdown has
  // run.
  asio::post(core_->io, [c = core_.get()] { c->shutdown(); });
  // Once every connection has wound down the context runs out of work and the thread
  // ends; what subscriptions post after that is never run.
  core_->work.reset();
  core_->thread.join();
}

std::unique_ptr<Subscription> Pool::subscribe(const util::Context& ctx,
                                              const std::vector<std::string>& urls,
                                              std::vector<nostr::Filter> filters) {
  std::vector<std::string> relays;
  // Repeated URLs count once, unusable ones each time. Given one relay twice and one bad URL,
  // relays has 1 entry and unusable is 1, so the state is made for 2 relays and 1 is reported done
  // below.
  size_t unusable = 0;
  for (const std::string& url : urls) {
    std::string n = normalizeUrl(url);
    if (n.empty()) {
      unusable++;
    } else if (std::find(relays.begin(), relays.end(), n) == relays.end()) {
      relays.push_back(std::move(n));
    }
  }
  std::string id = "tv" + std::to_string(core_->nextSubscription.fetch_add(1));
  std::string req = "[\"REQ\",";
  nostr::appendWireString(req, id);
  for (const nostr::Filter& f : filters) req += "," + nostr::filterToJson(f);
  req += "]";

  auto state = std::make_shared<SubscriptionState>(std::move(id), std::move(filters),
                                                   relays.size() + unusable);
  for (size_t i = 0; i < unusable; i++) state->relayDone();
  Clock::time_point connectDeadline = Clock::now() + core_->options.connectTimeout;
  if (auto d = ctx.deadline()) connectDeadline = std::min(connectDeadline, *d);
  if (!relays.empty() && !ctx.done()) {
    // A plain pointer is enough, as tasks run only until the pool has joined its thread; a shared
    // one would make a cycle of core, context and queued task.
    asio::post(core_->io, [c = core_.get(), state, relays = std::move(relays),
                           req = std::move(req), connectDeadline] {
      c->start(state, relays, req, connectDeadline);
    });
  }
  return std::unique_ptr<Subscription>(new Subscription(core_, std::move(state), ctx));
}

std::unique_ptr<Channel> Pool::channel(const util::Context& ctx, const std::string& url) {
  std::string normal = normalizeUrl(url);
  if (normal.empty() || !relayAddress(normal)) return nullptr;
  return std::unique_ptr<Channel>(
      new Channel(core_, std::make_shared<ChannelState>(std::move(normal)), ctx));
}

Channel::Channel(std::shared_ptr<PoolCore> core, std::shared_ptr<ChannelState> state,
                 util::Context ctx)
    : core_(std::move(core)), state_(std::move(state)), ctx_(std::move(ctx)) {
  onDoneId_ = ctx_.onDone([weak = std::weak_ptr(state_)] {
    if (auto s = weak.lock()) s->end();
  });
}

Channel::~Channel() { close(); }

void Channel::send(std::string text, std::vector<std::string> keys) {
  if (closed_) return;
  // Remembered on this side so that close() can unroute whatever has not been forgotten; it must
  // precede the move of keys below.
  keys_.insert(keys.begin(), keys.end());
  Clock::time_point connectDeadline = Clock::now() + core_->options.connectTimeout;
  if (auto d = ctx_.deadline()) connectDeadline = std::min(connectDeadline, *d);
  asio::post(core_->io, [c = core_.get(), state = state_, keys = std::move(keys),
                         text = std::move(text), connectDeadline]() mutable {
    c->channelSend(state, keys, std::move(text), connectDeadline);
  });
}

void Channel::forget(std::vector<std::string> keys) {
  if (closed_) return;
  for (const std::string& key : keys) keys_.erase(key);
  asio::post(core_->io, [state = state_, keys = std::move(keys)] {
    if (auto conn = state->connection.lock()) conn->unroute(keys);
  });
}

void Channel::close() {
  if (closed_) return;
  closed_ = true;
  ctx_.removeOnDone(onDoneId_);
  state_->end();
  std::vector<std::string> keys(keys_.begin(), keys_.end());
  asio::post(core_->io, [state = state_, keys = std::move(keys)] {
    if (auto conn = state->connection.lock()) conn->unroute(keys);
  });
}

// False means a timeout as well as an end. Messages queued before end() are still handed out, one
// per call, unless the context is done or the channel was closed or overflowed.
bool Channel::next(std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (auto d = ctx_.deadline()) deadline = std::min(deadline, *d);
  std::unique_lock lock(state_->mu);
  auto ready = [this] { return state_->ended || !state_->queue.empty(); };
  if (!state_->cv.wait_until(lock, deadline, ready)) return false;
  if (state_->queue.empty() || ctx_.done() || closed_) return false;
  text = std::move(state_->queue.front());
  state_->queue.pop_front();
  state_->queuedBytes -= text.size();
  return true;
}

Subscription::Subscription(std::shared_ptr<PoolCore> core,
                           std::shared_ptr<SubscriptionState> state, util::Context ctx)
    : core_(std::move(core)), state_(std::move(state)), ctx_(std::move(ctx)) {
  // Weak: the context may run the callback while this subscription is being destroyed.
  onDoneId_ = ctx_.onDone([weak = std::weak_ptr(state_)] {
    if (auto s = weak.lock()) s->end();
  });
}

Subscription::~Subscription() { close(); }

void Subscription::close() {
  if (closed_) return;
  closed_ = true;
  ctx_.removeOnDone(onDoneId_);
  state_->end();
  asio::post(core_->io, [c = core_.get(), state = state_] { c->stop(state); });
}

std::string Subscription::failure() const {
  std::lock_guard lock(state_->mu);
  return state_->failure;
}

bool Subscription::next(nostr::Event& out) {
  const auto deadline = ctx_.deadline();
  for (;;) {
    std::string json;
    {
      std::unique_lock lock(state_->mu);
      // Once the last relay is done, what is queued is still handed out, and then next() returns
      // false rather than wait for later events. An ended subscription, unlike a channel, drops
      // what is still queued.
      auto ready = [this] {
        return state_->ended || !state_->queue.empty() || state_->pendingRelays == 0;
      };
      if (deadline) {
        if (!state_->cv.wait_until(lock, *deadline, ready)) return false;
      } else {
        state_->cv.wait(lock, ready);
      }
      if (state_->ended || state_->queue.empty() || ctx_.done()) return false;
      json = std::move(state_->queue.front());
      state_->queue.pop_front();
      state_->queuedBytes -= json.size();
    }
    // The lock is released by now, so the I/O thread can queue more while this event is parsed and
    // verified.
    auto event = nostr::parseEvent(json);
    if (!event.ok() || acceptedIds_.contains(event->id)) continue;
    if (event->id != nostr::computeId(*event)) continue;
    if (nostr::verifySignature(*event) != nostr::SigCheck::Ok) continue;
    // A relay may send what was not asked for. With an empty filter list none_of is true, so no
    // event is accepted at all.
    if (std::none_of(state_->filters.begin(), state_->filters.end(),
                     [&](const nostr::Filter& f) { return nostr::matches(f, *event); }))
      continue;
    // Recorded only after the checks above: a bad copy of an event must not make a good one with
    // the same id count as a duplicate.
    acceptedIds_.insert(event->id);
    out = std::move(*event);
    return true;
  }
}

}  // namespace tiervale::client
