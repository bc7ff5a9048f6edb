#include "relay/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <optional>
#include <thread>

#include "relay/diagnostics.h"
#include "relay/http_session.h"
#include "relay/hub.h"
#include "relay/info_document.h"
#include "relay/limits.h"

namespace tiervale::relay {
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

unsigned orDefault(unsigned configured, unsigned fallback) {
  return configured != 0 ? configured : fallback;
}

unsigned cores() { return std::max(2u, std::thread::hardware_concurrency()); }

std::optional<unsigned short> parsePort(std::string_view port) {
  if (port.empty()) return 0;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// "Address already in use" reads "address already in use", as operators know it.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

constexpr std::chrono::milliseconds kFirstAcceptRetry{10};
constexpr std::chrono::milliseconds kLastAcceptRetry{500};
constexpr size_t kLimitLogAddresses = 10000;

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
  return info;
}

}  // namespace

struct Server::Impl {
  Impl(const RelayConfig& config, ServerOptions options)
      : options(options),
        workers(orDefault(options.workers, cores())),
        webWorkers(orDefault(options.webWorkers, std::max(16u, 4 * cores()))),
        hub{config,
            options,
            infoDocumentJson(withOwnBounds(config.info, options)),
            {},
            {},
            {},
            {},
            workers,
            webWorkers,
            ConnectionLimits(options.maxConnectionsPerAddress, options.maxConnections),
            util::KeyedRateLimiter(1.0 / 60, 1, kLimitLogAddresses),
            CompletionQueue(workers)},
        acceptStrand(net::make_strand(ioc)),
        acceptor(acceptStrand),
        acceptRetry(acceptStrand),
        signals(ioc) {
    for (int sig : options.stopSignals) signals.add(sig);
  }

  void accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](boost::system::error_code ec,
                                                        tcp::socket socket) {
      if (ec == net::error::operation_aborted || stopping) return;
      if (!ec) {
        if (acceptBackoff.count() != 0) {
          logRelay(fmt::format("accepting connections again ({} open)", hub.connections.open()));
          acceptBackoff = std::chrono::milliseconds(0);
        }
        // Replies are small writes: without this each waits for the peer's delayed ACK.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(hub, std::move(socket))->start();
        return accept();
      }
      if (!isResourceShortage(ec)) return accept();  // passing, such as a reset handshake
      // Out of descriptors (or memory): the waiting connection stays in the backlog and
      // every retry would fail at once. Wait a little longer each time, and say so once.
      if (acceptBackoff.count() == 0)
        logRelay(fmt::format("cannot accept connections: {}; {} open, retrying",
                             ec.message(), hub.connections.open()));
      acceptBackoff = std::clamp(acceptBackoff * 2, kFirstAcceptRetry, kLastAcceptRetry);
      acceptRetry.expires_after(acceptBackoff);
      acceptRetry.async_wait([this](boost::system::error_code waitError) {
        if (!waitError && !stopping) accept();
      });
    });
  }

  const ServerOptions options;
  net::io_context ioc;
  net::thread_pool workers;
  net::thread_pool webWorkers;
  Hub hub;
  net::strand<net::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;  // acceptStrand
  net::steady_timer acceptRetry;  // acceptStrand
  std::chrono::milliseconds acceptBackoff{0};  // acceptStrand; 0 while accepting works
  net::signal_set signals;
  bool stopping = false;   // acceptStrand
  std::atomic<unsigned short> boundPort{0};

  std::mutex mu;
  std::condition_variable stopRequested;
  bool stopFlag = false;  // guarded by mu
};

Server::Server(const RelayConfig& config, ServerOptions options)
    : impl_(std::make_unique<Impl>(config, options)) {}

Server::~Server() {
  impl_->workers.join();
  impl_->webWorkers.join();
}

unsigned short Server::port() const { return impl_->boundPort; }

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
    impl->acceptor.close(ignored);
    impl->acceptRetry.cancel();
    impl->hub.sessions.stopAll();
  });
}

util::Status Server::run(std::string_view port) {
  Impl& s = *impl_;
  std::string address = ":" + std::string(port);
  auto portNumber = parsePort(port);
  if (!portNumber) return util::Status::error("listen tcp " + address + ": unknown port");

  boost::system::error_code ec;
  tcp::endpoint endpoint(tcp::v4(), *portNumber);
  const char* step = "socket";
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) step = "bind", s.acceptor.bind(endpoint, ec);
  if (!ec) step = "listen", s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    return util::Status::error("listen tcp " + address + ": " + step + ": " +
                               lowerFirst(ec.message()));
  }
  s.boundPort = s.acceptor.local_endpoint().port();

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
  net::post(s.acceptStrand, [&s] { s.accept(); });

  auto guard = net::make_work_guard(s.ioc);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < orDefault(s.options.ioThreads, cores()); ++i)
    threads.emplace_back([&s] { s.ioc.run(); });

  {
    std::unique_lock lock(s.mu);
    s.stopRequested.wait(lock, [&s] { return s.stopFlag; });
  }
  // Every session and every message task holds a token; once none is left nothing can
  // reach the store hooks any more.
  s.hub.work.waitIdle();
  s.signals.cancel();
  guard.reset();
  s.ioc.stop();
  for (auto& t : threads) t.join();
  s.boundPort = 0;
  return util::Status::error(std::string(kServerClosed));
}

}  // namespace tiervale::relay
