// A REQ client without a runtime of its own: each connection on its own thread, blocking
// sockets, REQs back to back, every subscription closed at its EOSE. Its latencies are the
// relay's and the kernel's, with no garbage collector or event loop of a client in them,
// so that a tail seen by a Node client can be told apart from the relay's.
//
//   build/bench/req_client PORT [--clients 16] [--reqs 4000] [--filter '{"kinds":[1],"limit":50}']
//                               [--warmup 200] [--idle 0] [--json]
//   build/bench/req_client PORT --idle N --hold
//
// --idle N opens N more connections first and holds them, idle, until the end (the
// process needs as many descriptors: raise `ulimit -n`). With --hold it only opens them,
// prints "holding N" and keeps them, answering the relay's pings, until its standard
// input ends.
// Prints the REQ-to-EOSE latency's p50, p90, p99, p99.9 and maximum in ms, the events read
// and the REQs per second; with --json one line of JSON. Loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) die("send");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A masked client frame (the mask is zero: the relay must unmask whatever it is).
std::string clientFrame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  f.append(4, '\0');
  f.append(payload);
  return f;
}

class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) die("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    writeAll(fd_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    while (buf_.find("\r\n\r\n") == std::string::npos) fill();
    if (buf_.rfind("HTTP/1.1 101", 0) != 0) {
      std::fprintf(stderr, "handshake refused: %.60s\n", buf_.c_str());
      std::exit(1);
    }
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
  }
  ~Conn() { ::close(fd_); }

  int fd() const { return fd_; }
  void sendText(std::string_view text) { writeAll(fd_, clientFrame(0x1, text)); }

  // An idle connection that has something to read: the pings are answered, anything else
  // is dropped, so that the relay keeps it open however long it is held.
  void answerPings() {
    fill();
    size_t header = 0, length = 0;
    while (frameReady(header, length)) {
      if ((static_cast<uint8_t>(buf_[0]) & 0x0f) == 0x9) writeAll(fd_, clientFrame(0xA, std::string_view(buf_).substr(header, length)));
      buf_.erase(0, header + length);
    }
  }

  // The next text message's payload; pings are answered on the way.
  std::string_view next() {
    for (;;) {
      buf_.erase(0, consumed_);
      consumed_ = 0;
      size_t header = 0, length = 0;
      while (!frameReady(header, length)) fill();
      const uint8_t opcode = static_cast<uint8_t>(buf_[0]) & 0x0f;
      consumed_ = header + length;
      std::string_view payload(buf_.data() + header, length);
      if (opcode == 0x9) {
        writeAll(fd_, clientFrame(0xA, payload));
        continue;
      }
      if (opcode == 0x8) {
        std::fprintf(stderr, "the relay closed the connection\n");
        std::exit(1);
      }
      if (opcode == 0x1) return payload;
    }
  }

 private:
  bool frameReady(size_t& header, size_t& length) const {
    if (buf_.size() < 2) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(buf_.data());
    length = b[1] & 0x7f;
    header = 2;
    if (length == 126) {
      if (buf_.size() < 4) return false;
      length = (size_t{b[2]} << 8) | b[3];
      header = 4;
    } else if (length == 127) {
      if (buf_.size() < 10) return false;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
      header = 10;
    }
    return buf_.size() >= header + length;
  }

  void fill() {
    char chunk[1 << 16];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) die("recv");
    buf_.append(chunk, static_cast<size_t>(n));
  }

  int fd_;
  std::string buf_;
  size_t consumed_ = 0;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(std::max(0.0, std::ceil(p * static_cast<double>(sorted.size())) - 1));
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: req_client PORT [--clients N] [--reqs N] [--filter JSON] [--warmup N] [--idle N] [--json | --hold]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  int clients = 16, reqs = 4000, warmup = 200, idle = 0;
  bool json = false, hold = false;
  std::string filter = R"({"kinds":[1],"limit":50})";
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
      }
      return std::string(argv[++i]);
    };
    if (a == "--clients") clients = std::atoi(value().c_str());
    else if (a == "--reqs") reqs = std::atoi(value().c_str());
    else if (a == "--filter") filter = value();
    else if (a == "--warmup") warmup = std::atoi(value().c_str());
    else if (a == "--idle") idle = std::atoi(value().c_str());
    else if (a == "--json") json = true;
    else if (a == "--hold") hold = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (clients < 1 || reqs < 1 || warmup < 0 || idle < 0) {
    std::fprintf(stderr, "--clients and --reqs must be positive, --warmup and --idle not negative\n");
    return 2;
  }

  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < idle; ++i) held.push_back(std::make_unique<Conn>(port));
  if (hold) {
    std::printf("holding %d\n", idle);
    std::fflush(stdout);
    std::vector<pollfd> fds{{0, POLLIN, 0}};
    for (const auto& c : held) fds.push_back({c->fd(), POLLIN, 0});
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) die("poll");
      if (fds[0].revents != 0) {
        char sink[256];
        if (::read(0, sink, sizeof sink) <= 0) return 0;
      }
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents != 0) held[i - 1]->answerPings();
    }
  }
  std::vector<std::unique_ptr<Conn>> conns;
  for (int c = 0; c < clients; ++c) conns.push_back(std::make_unique<Conn>(port));
  std::atomic<int> nextReq{-warmup};
  std::atomic<long> events{0};
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  Clock::time_point started;
  std::atomic<bool> timing{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Conn& conn = *conns[static_cast<size_t>(c)];
      for (;;) {
        const int n = nextReq.fetch_add(1);
        if (n >= reqs) return;
        if (n == 0) {
          started = Clock::now();
          timing = true;
        }
        const std::string sub = "q" + std::to_string(c) + "-" + std::to_string(n + warmup);
        const auto t0 = Clock::now();
        conn.sendText(R"(["REQ",")" + sub + R"(",)" + filter + "]");
        long got = 0;
        for (;;) {
          std::string_view m = conn.next();
          if (m.starts_with(R"(["EVENT")")) {
            ++got;
            continue;
          }
          if (m.starts_with(R"(["EOSE")") || m.starts_with(R"(["CLOSED")")) break;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        conn.sendText(R"(["CLOSE",")" + sub + R"("])");
        if (n >= 0) {
          lat[static_cast<size_t>(c)].push_back(ms);
          events += got;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const double p50 = percentile(all, 0.5), p90 = percentile(all, 0.9), p99 = percentile(all, 0.99),
               p999 = percentile(all, 0.999), max = all.empty() ? 0 : all.back();
  const double perReq = all.empty() ? 0 : static_cast<double>(events.load()) / static_cast<double>(all.size());
  if (json) {
    std::printf("{\"reqs\":%zu,\"seconds\":%.3f,\"eventsPerReq\":%.1f,\"p50\":%.3f,\"p90\":%.3f,\"p99\":%.3f,"
                "\"p999\":%.3f,\"max\":%.3f}\n",
                all.size(), seconds, perReq, p50, p90, p99, p999, max);
  } else {
    std::printf("%zu REQs in %.2f s (%.0f/s), %.1f events each; ms p50 %.3f p90 %.3f p99 %.3f p99.9 %.3f max %.3f\n",
                all.size(), seconds, static_cast<double>(all.size()) / seconds, perReq, p50, p90, p99, p999, max);
  }
  return 0;
}
