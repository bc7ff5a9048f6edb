// A small relay on 127.0.0.1 for tests of the outbound client: answers REQ with the
// stored events that match, then EOSE; stores EVENTs (OK true); answers NEG-OPEN and
// NEG-MSG over its events within a small frame; counts what it is sent; can stay silent,
// send events that match nothing, speak TLS, or drop its clients.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nostr/json_read.h"
#include "nostr/json_write.h"
#include "nostr/negentropy.h"
#include "util/hex.h"

namespace tiervale::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Waits until pred holds, at most the given time; returns whether it held.
inline bool waitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds atMost = std::chrono::seconds(10)) {
  // The steady clock keeps the deadline right even if the system time is set while waiting. pred
  // is tested before the deadline, so a condition that already holds returns true at once, even
  // with atMost at zero. pred runs on the calling thread and must read only what is fit to share,
  // such as the relay's atomic counters.
  auto end = std::chrono::steady_clock::now() + atMost;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A self-signed certificate with one subjectAltName ("IP:127.0.0.1", "DNS:localhost"),
// written as PEM files into dir.
struct TestCertificate {
  std::string certFile, keyFile;

  static TestCertificate make(const std::filesystem::path& dir, const std::string& altName) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, which leaves room for small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tiervale test"), -1, -1, 0);
    // The issuer is the certificate's own subject, and its own key signs it below: that makes it
    // self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, altName.c_str()},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // X509_add_ext stores a copy, so the extension made here is still ours to free.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // The signature covers all the fields set above, so signing has to come last.
    X509_sign(cert, key, EVP_sha256());
    TestCertificate out{(dir / "cert.pem").string(), (dir / "key.pem").string()};
    FILE* f = std::fopen(out.certFile.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(out.keyFile.c_str(), "w");
    // With no cipher given the key is written unencrypted, and the relay can load it without a
    // passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }
};

struct TestRelayOptions {
  bool answer = true;                    // false: take REQs and send nothing back
  bool checkFilters = true;              // false: send every stored event to every REQ
  // Must be valid while the relay is constructed, when the file names are read; afterwards the
  // pointer is only tested for null.
  const TestCertificate* tls = nullptr;  // wss with this certificate when set
};

// One thread runs io_, and all socket work and message handling happens there. Test threads reach
// in only through posted tasks, the atomic counters and events_ under mu_. New code that touches
// sessions_ or negItems_ from outside has to be posted to io_ too.
class TestRelay {
 public:
  using Options = TestRelayOptions;

  explicit TestRelay(Options options = {}) : options_(options), acceptor_(io_) {
    if (options_.tls) {
      tls_.use_certificate_chain_file(options_.tls->certFile);
      tls_.use_private_key_file(options_.tls->keyFile, ssl::context::pem);
    }
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    // Port 0 lets the system pick a free port, which port() reads back, so several relays can run
    // side by side.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // The first accept is set up before the thread starts, so run() finds work at once and nothing
    // here races with a handler.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  // The order matters: closing is posted because the acceptor and sessions belong to the I/O
  // thread; releasing work_ then lets run() return once the last handlers have ended with errors.
  // Without the reset, join() would wait for ever.
  ~TestRelay() {
    asio::post(io_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      closeAll();
    });
    work_.reset();
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const {
    return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port());
  }

  void add(const nostr::Event& event) {
    // The test's thread and the I/O thread, on an incoming EVENT, both add here. Nothing is pushed
    // to clients: a REQ sees only what is stored when it is handled.
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  // Counts a client once its WebSocket handshake is done, so a bare TCP connection or a failed TLS
  // handshake does not show.
  int connections() const { return connections_.load(); }  // ever accepted
  int openConnections() const { return open_.load(); }
  int reqs() const { return reqs_.load(); }
  int closes() const { return closes_.load(); }
  // Goes up for each successful negentropy answer, to a NEG-OPEN as well as to a NEG-MSG.
  int negRounds() const { return negRounds_.load(); }  // NEG-MSGs answered
  // Every stored event, copied.
  std::vector<nostr::Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Closes every client's socket without a closing handshake.
  void dropConnections() {
    // Returns before the sockets are closed; wait for openConnections() to fall. The acceptor
    // stays open, so clients can connect again.
    asio::post(io_, [this] { closeAll(); });
  }

 private:
  // Lets sessions_ hold plain and TLS sessions, which are different types, in one list.
  struct SessionBase {
    virtual ~SessionBase() = default;
    virtual void abort() = 0;
  };

  template <typename Next>
  struct Session : SessionBase, std::enable_shared_from_this<Session<Next>> {
    template <typename... Args>
    Session(TestRelay& relay, Args&&... args) : relay(relay), ws(std::forward<Args>(args)...) {}

    // Call only on a session held by a shared_ptr: each pending operation keeps its own reference
    // through self, and the session dies when none is left. TLS has to be agreed before the
    // WebSocket handshake can be read.
    void start() {
      if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
        acceptWs();
      } else {
        ws.next_layer().async_handshake(ssl::stream_base::server,
                                        [self = this->shared_from_this()](beast::error_code ec) {
                                          if (!ec) self->acceptWs();
                                        });
      }
    }
    void acceptWs() {
      ws.async_accept([self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->relay.connections_++;
        self->relay.open_++;
        self->read();
      });
    }
    void read() {
      // async_read appends to the buffer, so without this each message would arrive glued to the
      // earlier ones.
      buffer.clear();
      ws.async_read(buffer, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        // Any end of the connection, ours or the client's, lands here. No further read is started,
        // so open_ drops exactly once for each rise in acceptWs().
        if (ec) {
          self->relay.open_--;
          return;
        }
        self->relay.handle(beast::buffers_to_string(self->buffer.data()),
                           [self](std::string out) { self->send(std::move(out)); });
        self->read();
      });
    }
    // A WebSocket stream allows one async_write at a time, so texts wait in the queue. If one REQ
    // yields three texts, the first makes the size 1 and starts the write; the other two are sent
    // from the completion handler, in order.
    void send(std::string text) {
      queue.push_back(std::move(text));
      if (queue.size() == 1) writeNext();
    }
    void writeNext() {
      // The buffer only points at the string, so it stays at the front until the write is done.
      // Adding to the end of a deque leaves references to its elements valid.
      ws.async_write(asio::buffer(queue.front()),
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return;
                       self->queue.pop_front();
                       if (!self->queue.empty()) self->writeNext();
                     });
    }
    void abort() override {
      beast::error_code ec;
      // Closing the TCP socket makes pending operations finish with an error, which releases the
      // references that keep the session alive.
      beast::get_lowest_layer(ws).socket().close(ec);
    }

    TestRelay& relay;
    websocket::stream<Next> ws;
    beast::flat_buffer buffer;
    std::deque<std::string> queue;
  };

  // Accepts one client, then calls itself again; closing the acceptor brings an error and ends the
  // loop.
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true), ec);
      if (options_.tls) {
        auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            *this, std::move(socket), tls_);
        sessions_.push_back(s);
        s->start();
      } else {
        auto s = std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket));
        sessions_.push_back(s);
        s->start();
      }
      accept();
    });
  }

  void closeAll() {
    // The list holds weak references, so sessions that have already ended are passed over here.
    for (auto& weak : sessions_)
      if (auto s = weak.lock()) s->abort();
    sessions_.clear();
  }

  void handleNeg(const nostr::ClientMessage& m, const std::function<void(std::string)>& send) {
    namespace neg = nostr::negentropy;
    std::string sub;
    nostr::appendWireString(sub, m.subscriptionId);
    // NEG-OPEN fixes the set for this subscription id: later NEG-MSGs work on the same sorted
    // items even if events were stored meanwhile. Another NEG-OPEN with the id replaces it.
    if (m.type == nostr::ClientMessage::Type::NegOpen) {
      std::vector<neg::Item> items;
      for (const nostr::Event& e : events())
        if (nostr::matches(m.filters[0], e)) items.push_back(neg::itemOf(e));
      neg::sortItems(items);
      negItems_[m.subscriptionId] = std::move(items);
    }
    auto message = util::hexDecode(m.negPayload);
    // A payload that is not hex is passed on as an empty message, and an id never opened gets an
    // empty set.
    auto answer = neg::respond(negItems_[m.subscriptionId], message.value_or(""), neg::kMinFrameLimit);
    if (!answer.ok()) return send("[\"NEG-ERR\"," + sub + ",\"invalid: " + answer.status().message() + "\"]");
    negRounds_++;
    send("[\"NEG-MSG\"," + sub + ",\"" + util::hexEncode(*answer) + "\"]");
  }

  // Runs on the I/O thread for each message. CLOSE is only counted; it and the types with no
  // branch here get no reply.
  void handle(const std::string& text, const std::function<void(std::string)>& send) {
    nostr::ClientMessage m = nostr::parseClientMessage(text);
    if (m.type == nostr::ClientMessage::Type::Close) closes_++;
    if (m.type == nostr::ClientMessage::Type::NegOpen || m.type == nostr::ClientMessage::Type::NegMsg)
      return handleNeg(m, send);
    if (m.type == nostr::ClientMessage::Type::Event) {
      // Stored as it came, with no check of id or signature and no search for duplicates.
      add(m.event);
      return send("[\"OK\",\"" + m.event.id + "\",true,\"\"]");
    }
    if (m.type != nostr::ClientMessage::Type::Req) return;
    // Counted before the silent option is looked at, so a test can see that a REQ arrived though
    // nothing comes back.
    reqs_++;
    if (!options_.answer) return;
    std::vector<nostr::Event> events;
    {
      // The copy keeps the lock short: matching and writing JSON happen without it.
      std::lock_guard lock(mu_);
      events = events_;
    }
    std::string sub;
    nostr::appendWireString(sub, m.subscriptionId);
    for (const nostr::Event& e : events) {
      // One matching filter is enough, and an event that matches two is still sent once. A
      // filter's limit is not applied.
      bool wanted = !options_.checkFilters;
      for (const nostr::Filter& f : m.filters) wanted = wanted || nostr::matches(f, e);
      if (wanted) send("[\"EVENT\"," + sub + "," + nostr::eventToJson(e) + "]");
    }
    send("[\"EOSE\"," + sub + "]");
  }

  Options options_;
  // Declared before work_ and acceptor_, which are built from it and must be destroyed first.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::vector<std::weak_ptr<SessionBase>> sessions_;  // I/O thread only
  std::thread thread_;
  std::mutex mu_;  // guards events_
  std::vector<nostr::Event> events_;
  std::atomic<int> connections_{0}, open_{0}, reqs_{0}, closes_{0}, negRounds_{0};
  std::map<std::string, std::vector<nostr::negentropy::Item>> negItems_;  // I/O thread only
};

// A TCP listener that accepts and then never says a word: no TLS, no WebSocket.
class BlackHole {
 public:
  BlackHole() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Same order as in ~TestRelay: close on the I/O thread, release the guard, join.
  ~BlackHole() {
    asio::post(io_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      for (auto& s : held_) s.close(ec);
    });
    work_.reset();
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      // Keeping the socket holds the connection open; letting it go would close it, and the client
      // would see an end instead of silence.
      held_.push_back(std::move(s));
      accept();
    });
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;
  std::thread thread_;
};

}  // namespace tiervale::testing
