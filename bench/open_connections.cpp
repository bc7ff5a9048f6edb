// Opens many WebSocket connections to a relay as fast as it lets them in, from a few
// threads that cost little per connection, so that the time measured is the relay's; then
// holds them open until its standard input closes.
//
//   open_connections --url ws://127.0.0.1:PORT[/path] [--connections 10000] [--inflight 50]
//                    [--threads 4]
//
// At most --inflight handshakes are under way at once, shared out among the threads (on
// loopback the kernel's work for both ends of a connection is done by the side that sends,
// so one client thread alone would set the pace). Once every connection is open it prints
// one JSON line on stdout:
//   {"connections":N,"seconds":S,"cpuSeconds":C}
// S: from the first connect to the last 101; C: this program's CPU time until then.
// While holding, it answers the relay's pings with masked pongs and reads whatever else it
// is sent. When stdin closes it sends each connection a close frame, waits (5 s at most)
// for the relay to close them, prints {"pings":P,"messages":M,"closedByRelay":C} and exits.
// A connection that cannot be opened (refused, an answer other than 101, a wrong
// Sec-WebSocket-Accept) ends the program with exit status 1 and the reason on stderr.
//
// Standard C++ and POSIX only: no library of the project, no WebSocket library.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// From any thread: the others are not waited for.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "open_connections: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// ---- SHA-1 and base64, for the handshake's accept key -------------------------------------

std::array<uint8_t, 20> sha1(std::string_view data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(data);
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  msg += static_cast<char>(0x80);
  while (msg.size() % 64 != 56) msg += '\0';
  for (int i = 7; i >= 0; --i) msg += static_cast<char>((bits >> (8 * i)) & 0xFF);
  auto rotl = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (size_t block = 0; block < msg.size(); block += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const uint8_t*>(msg.data() + block + 4 * i);
      w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else f = b ^ c ^ d, k = 0xCA62C1D6;
      uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::array<uint8_t, 20> out;
  for (int i = 0; i < 20; ++i) out[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

std::string base64(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (i + 1 < n) v |= uint32_t{data[i + 1]} << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < n ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kDigits[v & 63] : '=';
  }
  return out;
}

std::string acceptKeyFor(const std::string& key) {
  auto digest = sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  return base64(digest.data(), digest.size());
}

// ---- options ----------------------------------------------------------------------------

struct Options {
  std::string host, port, path = "/";
  size_t connections = 10000;
  size_t inflight = 50;
  size_t threads = 4;
};

size_t positive(const char* name, const char* text) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v == 0) die(std::string(name) + " must be a positive integer");
  return static_cast<size_t>(v);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  std::string url;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) die("usage: open_connections --url ws://HOST:PORT[/path] [--connections N] [--inflight W] [--threads T]");
    if (arg == "--url") url = argv[++i];
    else if (arg == "--connections") o.connections = positive("--connections", argv[++i]);
    else if (arg == "--inflight") o.inflight = positive("--inflight", argv[++i]);
    else if (arg == "--threads") o.threads = positive("--threads", argv[++i]);
    else die("unknown option " + std::string(arg));
  }
  if (url.rfind("ws://", 0) != 0) die("--url must be ws://HOST:PORT[/path]");
  std::string rest = url.substr(5);
  size_t slash = rest.find('/');
  if (slash != std::string::npos) o.path = rest.substr(slash), rest.resize(slash);
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon + 1 == rest.size()) die("--url needs a port");
  o.host = rest.substr(0, colon), o.port = rest.substr(colon + 1);
  if (o.host.size() >= 2 && o.host.front() == '[') o.host = o.host.substr(1, o.host.size() - 2);
  return o;
}

// ---- connections ------------------------------------------------------------------------

enum class State { Connecting, Handshake, Open, Closing, Done };

struct Conn {
  int fd = -1;
  State state = State::Connecting;
  std::string in;   // the answer's header, then the frames not yet whole
  std::string out;  // bytes the socket has not taken yet
  std::string accept;  // the Sec-WebSocket-Accept the relay must answer with
  bool wantWrite = false;  // registered for EPOLLOUT
};

constexpr uint64_t kStop = ~uint64_t{0};

// One thread's connections, on its own epoll set.
struct Worker {
  const Options& opts;
  const addrinfo* address;
  int epoll = -1;
  std::vector<Conn> conns;
  std::vector<epoll_event> events = std::vector<epoll_event>(1024);
  std::mt19937_64 random{std::random_device{}()};
  size_t inflight = 0, opened = 0, done = 0;
  uint64_t pings = 0, messages = 0, closedByRelay = 0;
  Clock::time_point lastOpen;

  void watch(size_t i, bool write) {
    Conn& c = conns[i];
    epoll_event ev{};
    ev.events = write ? EPOLLIN | EPOLLOUT : EPOLLIN;
    ev.data.u64 = i;
    if (epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev) != 0) die(std::string("epoll_ctl: ") + std::strerror(errno));
    c.wantWrite = write;
  }

  Worker(const Options& o, const addrinfo* a) : opts(o), address(a) {}

  void connectOne(size_t i) {
    Conn& c = conns[i];
    c.fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) die(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev) != 0) die(std::string("epoll_ctl: ") + std::strerror(errno));
    c.wantWrite = true;
    if (::connect(c.fd, address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS)
      die("connection " + std::to_string(i) + ": connect: " + std::strerror(errno));
    uint8_t nonce[16];
    for (size_t k = 0; k < sizeof nonce; k += 8) {
      uint64_t v = random();
      std::memcpy(nonce + k, &v, 8);
    }
    std::string key = base64(nonce, sizeof nonce);
    c.accept = acceptKeyFor(key);
    c.out = "GET " + opts.path + " HTTP/1.1\r\nHost: " + opts.host + ":" + opts.port +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
            "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }

  // A masked frame of the client's, as the protocol asks of every client frame.
  void queueFrame(Conn& c, uint8_t opcode, std::string_view payload) {
    c.out += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      c.out += static_cast<char>(0x80 | payload.size());
    } else {  // a ping's payload is at most 125 bytes, so only a close could be larger
      c.out += static_cast<char>(0x80 | 126);
      c.out += static_cast<char>(payload.size() >> 8);
      c.out += static_cast<char>(payload.size() & 0xFF);
    }
    uint32_t mask = static_cast<uint32_t>(random());
    char m[4];
    std::memcpy(m, &mask, 4);
    c.out.append(m, 4);
    for (size_t k = 0; k < payload.size(); ++k) c.out += static_cast<char>(payload[k] ^ m[k % 4]);
  }

  void finish(size_t i) {
    Conn& c = conns[i];
    if (c.fd >= 0) ::close(c.fd);  // also leaves the epoll set
    c.fd = -1;
    c.state = State::Done;
    c.in.clear(), c.in.shrink_to_fit();
    c.out.clear(), c.out.shrink_to_fit();
    done++;
  }

  // Writes what is waiting; false when the connection broke.
  bool flush(size_t i) {
    Conn& c = conns[i];
    while (!c.out.empty()) {
      ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) return false;
      c.out.erase(0, static_cast<size_t>(n));
    }
    if (c.out.empty() != !c.wantWrite) watch(i, !c.out.empty());
    return true;
  }

  // The answer to the upgrade, once its header is whole.
  void checkHandshake(size_t i) {
    Conn& c = conns[i];
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() > 16384) die("connection " + std::to_string(i) + ": answer header too large");
      return;
    }
    std::string_view head(c.in.data(), end + 2);
    std::string_view status = head.substr(0, head.find("\r\n"));
    if (status.rfind("HTTP/1.1 101", 0) != 0)
      die("connection " + std::to_string(i) + ": answered \"" + std::string(status) + "\"");
    std::string lower(head);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    static constexpr std::string_view kField = "\r\nsec-websocket-accept:";
    size_t at = lower.find(kField);
    if (at == std::string::npos) die("connection " + std::to_string(i) + ": no Sec-WebSocket-Accept");
    size_t from = at + kField.size(), to = head.find("\r\n", from);
    std::string_view value = head.substr(from, to - from);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value != c.accept)
      die("connection " + std::to_string(i) + ": Sec-WebSocket-Accept \"" + std::string(value) +
          "\", expected \"" + c.accept + "\"");
    c.in.erase(0, end + 4);  // frames that came with the answer stay
    c.accept.clear(), c.accept.shrink_to_fit();
    c.state = State::Open;
    inflight--, opened++;
    lastOpen = Clock::now();
  }

  // Takes the whole frames out of the read bytes: pings are answered, a close is answered
  // once, anything else is counted and dropped.
  void readFrames(size_t i) {
    Conn& c = conns[i];
    size_t pos = 0;
    while (c.in.size() - pos >= 2) {
      const auto* p = reinterpret_cast<const uint8_t*>(c.in.data() + pos);
      const uint8_t opcode = p[0] & 0x0F;
      const bool masked = p[1] & 0x80;
      uint64_t length = p[1] & 0x7F;
      size_t header = 2;
      if (length == 126) {
        if (c.in.size() - pos < 4) break;
        length = (uint64_t{p[2]} << 8) | p[3];
        header = 4;
      } else if (length == 127) {
        if (c.in.size() - pos < 10) break;
        length = 0;
        for (int k = 0; k < 8; ++k) length = (length << 8) | p[2 + k];
        header = 10;
      }
      if (masked) header += 4;
      if (c.in.size() - pos < header + length) break;
      std::string payload = c.in.substr(pos + header, length);
      if (masked)
        for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(payload[k] ^ p[header - 4 + k % 4]);
      pos += header + length;
      if (opcode == 0x9) {
        pings++;
        queueFrame(c, 0xA, payload);
      } else if (opcode == 0x8) {
        if (c.state == State::Open) {
          closedByRelay++;
          queueFrame(c, 0x8, payload.substr(0, 2));
          c.state = State::Closing;
        }
      } else if (opcode != 0xA) {
        messages++;
      }
    }
    c.in.erase(0, pos);
  }

  // Reads what the socket holds; false at the end of the stream or on an error.
  bool readSome(size_t i) {
    Conn& c = conns[i];
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buf) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }

  void onEvent(size_t i, uint32_t events) {
    Conn& c = conns[i];
    if (c.state == State::Done) return;
    if (c.state == State::Connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) die("connection " + std::to_string(i) + ": connect: " + std::strerror(err));
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      c.state = State::Handshake;
      if (!flush(i)) die("connection " + std::to_string(i) + ": send: " + std::strerror(errno));
      return;
    }
    if (events & EPOLLOUT) {
      if (!flush(i)) {
        if (c.state == State::Handshake) die("connection " + std::to_string(i) + ": send: " + std::strerror(errno));
        if (c.state == State::Open) closedByRelay++;
        return finish(i);
      }
    }
    if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
    bool alive = readSome(i);
    if (c.state == State::Handshake) {
      checkHandshake(i);
      if (c.state == State::Handshake) {
        if (!alive) die("connection " + std::to_string(i) + ": closed during the handshake");
        return;
      }
    }
    readFrames(i);
    if (!alive) {
      if (c.state == State::Open) closedByRelay++;
      return finish(i);
    }
    if (!flush(i)) {
      if (c.state == State::Open) closedByRelay++;
      finish(i);
    }
  }

  int wait(epoll_event* events, int n, int ms) {
    for (;;) {
      int got = epoll_wait(epoll, events, n, ms);
      if (got >= 0) return got;
      if (errno != EINTR) die(std::string("epoll_wait: ") + std::strerror(errno));
    }
  }

  // Connects its share, up to its share of the handshakes under way at once.
  void open(size_t count, size_t limit) {
    epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) die(std::string("epoll_create1: ") + std::strerror(errno));
    conns.resize(count);
    size_t started = 0;
    while (opened < count) {
      while (inflight < limit && started < count) connectOne(started++), inflight++;
      int n = wait(events.data(), static_cast<int>(events.size()), 30000);
      if (n == 0) die("no handshake finished for 30 s (" + std::to_string(opened) + " open on a thread)");
      for (int k = 0; k < n; ++k) onEvent(events[k].data.u64, events[k].events);
      if (done > 0) die(std::to_string(done) + " connections closed by the relay while opening");
    }
  }

  // Holds the connections until stop becomes readable.
  void hold(int stop) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStop;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, stop, &ev) != 0) die(std::string("epoll_ctl: ") + std::strerror(errno));
    for (bool holding = true; holding;) {
      int n = wait(events.data(), static_cast<int>(events.size()), -1);
      for (int k = 0; k < n; ++k) {
        if (events[k].data.u64 == kStop) holding = false;
        else onEvent(events[k].data.u64, events[k].events);
      }
    }
    epoll_ctl(epoll, EPOLL_CTL_DEL, stop, nullptr);
  }

  // A close frame on each, then a wait (5 s at most) for the relay to end them.
  void closeAll() {
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (c.state != State::Open) continue;
      queueFrame(c, 0x8, std::string_view("\x03\xe8", 2));  // 1000, a normal close
      c.state = State::Closing;
      if (!flush(i)) finish(i);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (done < conns.size() && Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      int n = wait(events.data(), static_cast<int>(events.size()), static_cast<int>(std::max<long long>(1, left)));
      for (int k = 0; k < n; ++k) onEvent(events[k].data.u64, events[k].events);
    }
    for (size_t i = 0; i < conns.size(); ++i)
      if (conns[i].state != State::Done) finish(i);
    ::close(epoll);
  }
};

double cpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// One descriptor per connection: take as many as the hard limit allows.
void raiseDescriptors(size_t wanted) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  rlim_t want = static_cast<rlim_t>(wanted + 64);
  if (r.rlim_cur >= want) return;
  r.rlim_cur = r.rlim_max == RLIM_INFINITY ? want : std::min(want, r.rlim_max);
  setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = parseOptions(argc, argv);
  raiseDescriptors(opts.connections);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* address = nullptr;
  if (int rc = getaddrinfo(opts.host.c_str(), opts.port.c_str(), &hints, &address); rc != 0)
    die("lookup " + opts.host + ": " + gai_strerror(rc));
  const int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) die(std::string("eventfd: ") + std::strerror(errno));

  // The connections and the handshakes under way are shared out among the threads.
  const size_t threads = std::min({opts.threads, opts.inflight, opts.connections});
  std::vector<std::unique_ptr<Worker>> workers;
  for (size_t t = 0; t < threads; ++t) workers.push_back(std::make_unique<Worker>(opts, address));
  auto share = [threads](size_t total, size_t t) { return total / threads + (t < total % threads ? 1 : 0); };
  std::latch go(1), opened(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::thread> running;
  for (size_t t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      Worker& w = *workers[t];
      go.wait();
      w.open(share(opts.connections, t), share(opts.inflight, t));
      opened.count_down();
      w.hold(stop);
      w.closeAll();
    });
  }
  const auto first = Clock::now();
  go.count_down();
  opened.wait();
  Clock::time_point last = first;
  for (auto& w : workers) last = std::max(last, w->lastOpen);
  std::printf("{\"connections\":%zu,\"seconds\":%.4f,\"cpuSeconds\":%.4f}\n", opts.connections,
              std::chrono::duration<double>(last - first).count(), cpuSeconds());
  std::fflush(stdout);

  char buf[4096];
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  const uint64_t one = 1;
  if (::write(stop, &one, sizeof one) != sizeof one) die(std::string("eventfd write: ") + std::strerror(errno));
  for (auto& t : running) t.join();
  uint64_t pings = 0, messages = 0, closedByRelay = 0;
  for (auto& w : workers) pings += w->pings, messages += w->messages, closedByRelay += w->closedByRelay;
  std::printf("{\"pings\":%llu,\"messages\":%llu,\"closedByRelay\":%llu}\n",
              static_cast<unsigned long long>(pings), static_cast<unsigned long long>(messages),
              static_cast<unsigned long long>(closedByRelay));
  std::fflush(stdout);
  freeaddrinfo(address);
  return 0;
}
