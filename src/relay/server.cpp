#include "relay/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include "relay/diagnostics.h"
#include "relay/http/http_session.h"
#include "relay/hub.h"
#include "relay/http/info_document.h"
#include "relay/limits/filter_bounds.h"
#include "relay/limits/limits.h"

namespace tiervale::relay {
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

unsigned orDefault(unsigned configured, unsigned fallback) {
  return configured != 0 ? configured : fallback;
}

// hardware_concurrency() may return 0 when the count is unknown; the floor of two covers that and
// single-core machines.
unsigned cores() { return std::max(2u, std::thread::hardware_concurrency()); }

// Empty text gives 0, which lets the system choose. Otherwise the whole text must be a number in
// range: "80a" leaves characters unread, "70000" is over 65535 and "-1" does not parse as
// unsigned.
std::optional<unsigned short> parsePort(std::string_view port) {
  if (port.empty()) return 0;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// "Address already in use" reads "address already in use", as operators know it.
std::string lowerFirst(std::string text) {
  // std::tolower is undefined for negative char values, hence the cast to unsigned char first.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

constexpr std::chrono::milliseconds kFirstAcceptRetry{10};
constexpr std::chrono::milliseconds kLastAcceptRetry{500};
constexpr size_t kLimitLogAddresses = 10000;
constexpr int kAcceptBatch = 32;

// A descriptor just accepted, closed unless a socket takes it (a hand-over that never
// runs, at stop, leaks nothing).
class AcceptedFd {
 public:
  explicit AcceptedFd(int fd) : fd_(fd) {}
  AcceptedFd(AcceptedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AcceptedFd& operator=(AcceptedFd&&) = delete;
  ~AcceptedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void release() { fd_ = -1; }  // a socket owns it now

 private:
  int fd_;
};

// Accept errors that last until something else frees a resource.
bool isResourceShortage(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

// The document as the application filled it, with the bounds the server enforces.
InfoDocument withOwnBounds(InfoDocument info, const ServerOptions& options) {
  info.maxMessageLength = options.maxMessageBytes;
  info.maxSubscriptions = kMaxSubscriptions;
  info.maxFilters = kMaxFiltersPerReq;
  info.maxSubidLength = kMaxSubscriptionIdLength;
  return info;
}

// Opens, binds and listens; the error names the step that failed.
util::Status listenAt(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                      const std::string& address) {
  boost::system::error_code ec;
  const char* step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Replies are small writes: without this each waits for the peer's delayed ACK. Linux
  // gives the listener's setting to every socket it accepts.
  if (!ec) acceptor.set_option(tcp::no_delay(true), ec);
  if (!ec) step = "bind", acceptor.bind(endpoint, ec);
  if (!ec) step = "listen", acceptor.listen(net::socket_base::max_listen_connections, ec);
  // The accept loop takes connections until the backlog is empty.
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) return {};
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return util::Status::error("listen tcp " + address + ": " + step + ": " +
                             lowerFirst(ec.message()));
}

// host:port ("127.0.0.1:9100", "[::1]:9100", "localhost:9100") as an endpoint.
util::Result<tcp::endpoint> resolveHostPort(net::io_context& ioc, const std::string& address) {
  // The last colon separates the port, so "[::1]:9100" splits into "[::1]" and "9100"; the
  // brackets are then removed for the resolver.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return util::Status::error("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parsePort(std::string_view(address).substr(colon + 1));
  // parsePort takes empty text as 0, so "localhost:" has to be refused here; an explicit
  // "localhost:0" passes.
  if (!port || colon + 1 == address.size())
    return util::Status::error("listen tcp " + address + ": unknown port");
  boost::system::error_code ec;
  auto found = tcp::resolver(ioc).resolve(host, std::to_string(*port),
                                          tcp::resolver::numeric_service, ec);
  if (ec || found.empty())
    return util::Status::error("listen tcp " + address + ": lookup " + host + ": " +
                               lowerFirst(ec ? ec.message() : "no such host"));
  return found.begin()->endpoint();
}

}  // namespace

struct Server::Impl {
  Impl(const RelayConfig& config, ServerOptions options, prometheus::Registry& metrics)
      : options(options),
        contexts(makeContexts(orDefault(options.ioThreads, cores()))),
        workers(orDefault(options.workers, cores())),
        webWorkers(orDefault(options.webWorkers, std::max(16u, 4 * cores()))),
        hub{config,
            options,
            infoDocumentJson(withOwnBounds(config.info, options)),
            {},
            {},
            {},
            AliveSweep(contexts.front()->get_executor()),
            workers,
            FairQueue(workers),
            webWorkers,
            ConnectionLimits(options.maxConnectionsPerAddress, options.maxConnections),
            {},
            ConnectionLimits(kMaxNegSessionsPerAddress, 0),
            util::KeyedRateLimiter(1.0 / 60, 1, kLimitLogAddresses),
            CompletionQueue(hub.tasks),
            RelayMetrics(metrics)},
        acceptStrand(contexts.front()->get_executor()),
        publicSide(acceptStrand, HttpSession::Listener::Public),
        metricsSide(acceptStrand, HttpSession::Listener::Metrics),
        signals(*contexts.front()) {
    for (int sig : options.stopSignals) signals.add(sig);
  }

  // One context per I/O thread: a connection stays on the thread it was accepted to, so
  // its handlers are serialised without a strand, and no thread contends for another's
  // queue or wakes it for a connection that is not its own.
  static std::vector<std::unique_ptr<net::io_context>> makeContexts(unsigned n) {
    std::vector<std::unique_ptr<net::io_context>> out;
    for (unsigned i = 0; i < n; ++i) {
      out.push_back(std::make_unique<net::io_context>(1));
      // A timer makes the context's reactor and its descriptors now: made at the first
      // connection, when descriptors may be short, it would throw.
      net::steady_timer(*out.back());
    }
    return out;
  }

  struct Listening;
  // One wake-up takes what waits in the backlog (kAcceptBatch at most, so that the other
  // connections of this thread get their turn) and hands each connection to its I/O
  // thread, which registers its socket and makes its session: this thread does no more
  // per connection than the accept and the hand-over.
  void accept(Listening& on) {
    on.acceptor.async_wait(tcp::acceptor::wait_read, [this, &on](boost::system::error_code ec) {
      if (ec == net::error::operation_aborted || stopping) return;
      size_t accepted = 0;
      if (!ec) ec = acceptWaiting(on, accepted);
      if (!ec || !isResourceShortage(ec)) {
        // A turn that took connections and met no shortage ends a shortage.
        if (accepted > 0 && on.backoff.count() != 0) {
          logRelay(fmt::format("accepting connections again ({} open)", hub.connections.open()));
          on.backoff = std::chrono::milliseconds(0);
        }
        return accept(on);
      }
      // Out of descriptors (or memory): the waiting connection stays in the backlog and
      // every retry would fail at once. Wait a little longer each time (a little only
      // while connections still get in), and say so once.
      if (on.backoff.count() == 0)
        logRelay(fmt::format("cannot accept connections: {}; {} open, retrying",
                             ec.message(), hub.connections.open()));
      on.backoff = accepted > 0 ? kFirstAcceptRetry
                                : std::clamp(on.backoff * 2, kFirstAcceptRetry, kLastAcceptRetry);
      on.retry.expires_after(on.backoff);
      on.retry.async_wait([this, &on](boost::system::error_code waitError) {
        if (!waitError && !stopping) accept(on);
      });
    });
  }

  // The connections go to the I/O threads in turn; not to the accepting one while there
  // are others, so that a turn of accepting never waits behind a connection's work.
  net::io_context& nextHome() {
    if (contexts.size() == 1) return *contexts.front();
    return *contexts[1 + nextContext++ % (contexts.size() - 1)];
  }

  // The shortage that stopped accepting, if one did; accepted counts the connections taken.
  boost::system::error_code acceptWaiting(Listening& on, size_t& accepted) {
    for (int n = 0; n < kAcceptBatch; ++n) {
      tcp::endpoint peer;
      socklen_t length = static_cast<socklen_t>(peer.capacity());
      int fd = ::accept4(on.acceptor.native_handle(), peer.data(), &length, SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return {};
        boost::system::error_code ec(error, boost::system::system_category());
        if (isResourceShortage(ec)) return ec;
        continue;  // passing, such as a reset handshake
      }
      peer.resize(length);
      accepted++;
      net::io_context& home = nextHome();
      net::post(home, [this, &home, &on, fd = AcceptedFd(fd), peer]() mutable {
        ConnectionSocket socket(home.get_executor());
        boost::system::error_code ec;
        socket.assign(peer.protocol(), fd.get(), ec);
        if (ec) return;  // not registered (the reactor is full): fd closes it
        fd.release();
        std::make_shared<HttpSession>(hub, std::move(socket), peer.address(), on.kind)->start();
      });
    }
    return {};
  }

  const ServerOptions options;
  const std::vector<std::unique_ptr<net::io_context>> contexts;
  net::thread_pool workers;
  net::thread_pool webWorkers;
  Hub hub;
  // The first context's, whose one thread serialises the accept loops and the stop.
  net::io_context::executor_type acceptStrand;
  size_t nextContext = 0;  // acceptStrand: where the next connection goes
  // A listening socket, the kind of connection it takes, and its accept loop's back-off.
  struct Listening {
    Listening(net::io_context::executor_type& strand, HttpSession::Listener kind)
        : acceptor(strand), retry(strand), kind(kind) {}
    tcp::acceptor acceptor;
    net::steady_timer retry;
    std::chrono::milliseconds backoff{0};  // 0 while accepting works
    const HttpSession::Listener kind;
  };
  Listening publicSide;   // acceptStrand
  Listening metricsSide;  // acceptStrand; open only with a metrics address
  net::signal_set signals;
  bool stopping = false;   // acceptStrand
  // Atomic because port() may be called from any thread while run() sets and clears it.
  std::atomic<unsigned short> boundPort{0};

  std::mutex mu;
  std::condition_variable stopRequested;
  // Wakes run() and makes shutdown() idempotent; stopping is its counterpart for handlers on the
  // strand.
  bool stopFlag = false;  // guarded by mu
};

Server::Server(const RelayConfig& config, ServerOptions options, prometheus::Registry& metrics)
    : impl_(std::make_unique<Impl>(config, options, metrics)) {}

Server::~Server() {
  // Tasks still on the pools may use the hub, so both pools finish before Impl's members are
  // destroyed.
  impl_->workers.join();
  impl_->webWorkers.join();
}

unsigned short Server::port() const { return impl_->boundPort; }

size_t Server::broadcast(const nostr::Event& event) const {
  // No delivery timing is passed, as there is no store commit to measure from, and no completion
  // callback.
  size_t sent = impl_->hub.registry.broadcast(event, impl_->hub.workers, nullptr, {});
  if (sent != 0) impl_->hub.metrics.liveDeliveries.Increment(static_cast<double>(sent));
  return sent;
}

void Server::shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopFlag) return;
    impl_->stopFlag = true;
  }
  impl_->stopRequested.notify_all();
  net::post(impl_->acceptStrand, [impl = impl_.get()] {
    impl->stopping = true;
    boost::system::error_code ignored;
    for (Impl::Listening* side : {&impl->publicSide, &impl->metricsSide}) {
      side->acceptor.close(ignored);
      side->retry.cancel();
    }
    // Connections accepted before the close may still be on their way to their threads.
    // A thread's queue keeps the order of what this thread posts, so once every thread has
    // run this, each of them has made its session, and stopping all reaches them too.
    auto left = std::make_shared<std::atomic<size_t>>(impl->contexts.size());
    for (auto& context : impl->contexts)
      net::post(*context, [impl, left] {
        if (left->fetch_sub(1) == 1) impl->hub.sessions.stopAll();
      });
  });
}

util::Status Server::run(std::string_view port) {
  Impl& s = *impl_;
  std::string address = ":" + std::string(port);
  auto portNumber = parsePort(port);
  if (!portNumber) return util::Status::error("listen tcp " + address + ": unknown port");

  // The metrics listener first: a start that fails on it never listened on the public
  // port, so no client is let in by a relay that is about to exit.
  if (!s.options.metricsAddress.empty()) {
    auto endpoint = resolveHostPort(*s.contexts.front(), s.options.metricsAddress);
    util::Status st = endpoint.ok()
                          ? listenAt(s.metricsSide.acceptor, *endpoint, s.options.metricsAddress)
                          : endpoint.status();
    if (!st.ok()) return st;
  }
  if (util::Status st =
          listenAt(s.publicSide.acceptor, tcp::endpoint(tcp::v4(), *portNumber), address);
      !st.ok()) {
    boost::system::error_code ignored;
    s.metricsSide.acceptor.close(ignored);
    return st;
  }
  s.boundPort = s.publicSide.acceptor.local_endpoint().port();

  // The first signal stops the server; later ones are caught and ignored until the
  // signal set is released with the server. A signal that came before run is delivered
  // now.
  std::function<void(const boost::system::error_code&, int)> onSignal =
      [&](const boost::system::error_code& error, int) {
        if (error) return;
        shutdown();
        s.signals.async_wait(onSignal);
      };
  s.signals.async_wait(onSignal);
  s.hub.sweep.start();
  net::post(s.acceptStrand, [&s] {
    s.accept(s.publicSide);
    if (s.metricsSide.acceptor.is_open()) s.accept(s.metricsSide);
  });

  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (auto& context : s.contexts) {
    guards.push_back(net::make_work_guard(*context));
    threads.emplace_back([&context] { context->run(); });
  }

  {
    std::unique_lock lock(s.mu);
    s.stopRequested.wait(lock, [&s] { return s.stopFlag; });
  }
  // Every session and every message task holds a token; once none is left nothing can
  // reach the store hooks any more.
  s.hub.work.waitIdle();
  s.hub.sweep.stop();
  s.signals.cancel();
  guards.clear();
  for (auto& context : s.contexts) context->stop();
  for (auto& t : threads) t.join();
  s.boundPort = 0;
  return util::Status::error(std::string(kServerClosed));
}

}  // namespace tiervale::relay
