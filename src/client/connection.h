// One relay connection of a pool and the subscriptions it carries. Internal to the
// client layer.
//
// States: closed -> opening -> open -> closed. A subscription added while closed starts
// an opening, bounded by that subscription's connect deadline; one added while opening
// waits for it (and extends the bound to its own deadline when that is later); one added
// while open is sent at once. Failure of any step, or of the
// open connection, ends the relay's part in every subscription it carries; the next
// subscription opens it anew. Without subscriptions for the pool's idle time the
// connection closes itself.
//
// With an auth key the opening lasts until the relay has accepted or refused the answer
// to its AUTH challenge, or kAuthWait has passed with no challenge (a relay that does not
// ask); later challenges are answered as they come.
//
// Channels (pool.h) ride on the same connection: their messages are sent as given and
// the relay's messages are routed to them by the key in their second element; they end
// when the connection fails or closes.
//
// Thread-safety: none; every member function runs on the pool's I/O thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/channel_state.h"
#include "client/relay_url.h"
#include "client/subscription_state.h"
#include "client/ws_stream.h"

namespace tiervale::client {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    bool publicOnly = true;  // refuse non-public resolved addresses
    std::chrono::milliseconds idleTimeout{120000};
    // Answers the relay's AUTH challenges (NIP-42) as this key (64 hex digits); empty:
    // challenges go unanswered.
    std::string authSecretKey;
  };

  // With an auth key, how long an open connection waits for a challenge before it sends
  // anything else: a relay that asks for AUTH on connect would otherwise refuse what was
  // sent before the answer reached it.
  static constexpr std::chrono::milliseconds kAuthWait{1500};

  // tls: required for a wss address, unused otherwise. onClosed runs (on the I/O thread)
  // each time the connection has gone back to closed with no subscription left, so that
  // the pool can forget it.
  Connection(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls,
             std::string url, RelayAddress address, Settings settings,
             std::function<void()> onClosed);

  // Sends REQ (the given text) for the subscription once the connection is open.
  void add(std::shared_ptr<SubscriptionState> sub, std::string req,
           Clock::time_point connectDeadline);
  // Forgets the subscription; sends CLOSE if the relay still holds it.
  void remove(const std::string& subId);
  // Routes every relay message whose second element is one of keys to the channel, then
  // sends text once the connection is open (text may be empty: routing only).
  void route(const std::shared_ptr<ChannelState>& channel, const std::vector<std::string>& keys,
             std::string text, Clock::time_point connectDeadline);
  // Stops routing keys (to whichever channel).
  void unroute(const std::vector<std::string>& keys);
  // Ends everything at once (the pool is stopping).
  void shutdown();

  bool idle() const { return subs_.empty() && routes_.empty(); }

 private:
  enum class State { Closed, Opening, Open };
  struct Sub {
    std::shared_ptr<SubscriptionState> state;
    std::string req;
    bool done = false;  // EOSE counted
  };

  void open(Clock::time_point deadline);
  void armOpenTimer();
  void onResolved(uint64_t gen, boost::system::error_code ec,
                  boost::asio::ip::tcp::resolver::results_type results);
  void onOpened(uint64_t gen, boost::system::error_code ec);
  void becameOpen();
  void answerChallenge(const std::string& challenge);
  void readNext();
  void onMessage(const std::string& text);
  void send(std::string text);
  void writeNext();
  // Ends the connection; subscriptions not yet at EOSE learn why.
  void fail(const std::string& why);
  void finishSub(std::map<std::string, Sub>::iterator it, bool erase, std::string why = {});
  void armIdleTimer();
  void closeIdle();
  void endChannels();
  void becameClosed();

  boost::asio::io_context& io_;
  const std::shared_ptr<boost::asio::ssl::context> tls_;
  const std::string url_;
  const RelayAddress address_;
  const Settings settings_;
  std::function<void()> onClosed_;

  State state_ = State::Closed;
  uint64_t generation_ = 0;  // bumped on every opening and failure; stale handlers return
  std::shared_ptr<WsStream> stream_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer openTimer_;
  Clock::time_point openDeadline_;
  boost::asio::steady_timer idleTimer_;
  boost::asio::steady_timer authTimer_;
  std::string authId_;    // the id of the AUTH answer awaiting its OK while opening
  std::string answered_;  // the challenge last answered on this connection
  std::map<std::string, Sub> subs_;
  // Channels: the keys routed to each, and their messages sent before the opening ended.
  std::map<std::string, std::shared_ptr<ChannelState>> routes_;
  std::vector<std::string> early_;
  std::deque<std::shared_ptr<const std::string>> outbox_;  // front is in flight while writing_
  bool writing_ = false;
};

}  // namespace tiervale::client
