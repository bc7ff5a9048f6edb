// Shared set-up of the web interface tests: a membership file and an LMDB store in a
// temporary directory, a profile lookup with no outside relays, and signed login cookies.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "signed_event.h"
#include "app/moderation/member_events.h"
#include "app/web/components.h"
#include "app/web/login.h"
#include "nostr/crypto.h"
#include "nostr/json_write.h"
#include "notehold/lmdb_backend.h"
#include "relay/http/http.h"
#include "util/logger.h"

namespace tiervale::app::testing {

// Serves as the Host header, the Domain setting and the domain tag of login events, so by default
// the three agree, port included.
inline constexpr const char* kDomain = "relay.test:3334";

// What a browser sends for encodeURIComponent(text).
inline std::string encodeURIComponent(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would index before the start of kHex and is not a
  // valid argument for isalnum. A double quote, 0x22, becomes %22.
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A signed login event for the domain, made now (a login expires).
inline nostr::Event loginEvent(const nostr::KeyPair& key, std::string domain = kDomain,
                               int64_t kind = kLoginKind) {
  return ::tiervale::testing::signedEvent(key, kind, "", {{"domain", std::move(domain)}},
                                          static_cast<int64_t>(std::time(nullptr)));
}

// The Cookie header value the page script leaves for a login event.
inline std::string loginCookie(const nostr::Event& ev) {
  return "nip98=" + encodeURIComponent(nostr::eventToJson(ev));
}

// Without a cookie argument no Cookie header is added at all, which stands for a visitor who is
// not logged in.
inline relay::HttpRequest request(std::string method, std::string path, std::string cookie = "") {
  relay::HttpRequest r;
  r.method = std::move(method);
  // Copied here because the next line moves path away; the two statements cannot be swapped.
  r.path = path;
  r.target = std::move(path);
  r.headers.emplace_back("Host", kDomain);
  if (!cookie.empty()) r.headers.emplace_back("Cookie", std::move(cookie));
  return r;
}

// A POST of the urlencoded field pubkey.
inline relay::HttpRequest postKey(std::string path, const std::string& pubkey, std::string cookie) {
  relay::HttpRequest r = request("POST", std::move(path), std::move(cookie));
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = "pubkey=" + encodeURIComponent(pubkey);
  return r;
}

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tiervale-web-XXXXXX";
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
    // literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = nostr::generateKeyPair();
    settings_.Domain = kDomain;
    settings_.RelayName = "test relay";
    settings_.RelayPubkey = root_.publicHex;
    settings_.ProfileViewerUrl = "https://njump.me/";
    settings_.TailwindUrl = "https://cdn.test/tailwind";
    settings_.HtmxUrl = "https://cdn.test/htmx";
    settings_.HyperscriptUrl = "https://cdn.test/hyperscript";
    db_.Path = (dir_ / "db").string();
    util::Status st = db_.Init();
    ASSERT_TRUE(st.ok()) << st.message();
    sys_ = std::make_unique<LookupSystem>(LookupConfig{}, &db_);
  }

  void TearDown() override {
    actions_.reset();
    sys_.reset();
    db_.Close();
    std::filesystem::remove_all(dir_);
  }

  std::string membersPath() const { return (dir_ / "users.json").string(); }

  // Writes the membership file by hand (member -> inviter) and loads it.
  void loadMembers(const std::map<std::string, std::string>& members) {
    std::string json = "{";
    for (const auto& [k, v] : members) {
      if (json.size() > 1) json += ',';
      json += "\"" + k + "\":\"" + v + "\"";
    }
    json += "}";
    std::ofstream(membersPath()) << json;
    whitelist_ = std::make_unique<Whitelist>(membersPath(), root_.publicHex);
    util::Status st = whitelist_->loadWhitelist();
    ASSERT_TRUE(st.ok()) << st.message();
    codes_ = std::make_unique<InviteCodes>(inviteCodesPath(membersPath()), 3600);
    actions_ = std::make_unique<MembershipActions>(*whitelist_, *codes_, relayKey_, settings_, db_,
                                                   util::Logger(stdout, false));
    journal_ = std::make_unique<MembershipJournal>(membershipJournalPath(membersPath()));
    st = journal_->load();
    ASSERT_TRUE(st.ok()) << st.message();
    actions_->useJournal(*journal_);
    actions_->addRemovalStep(eventDeletionStep(db_));
  }

  std::string readMembersFile() const {
    std::ifstream in(membersPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  WebDeps deps() { return WebDeps{settings_, *whitelist_, db_, *sys_, *actions_, moderator()}; }
  Moderator moderator() { return Moderator{*whitelist_, db_, root_.publicHex, log_, *actions_}; }

  // Everything logged so far.
  std::string logText() const {
    // Flushing brings buffered log output into the file before it is read from the start. Reading
    // on to the end leaves the position where the next log line belongs.
    std::fflush(logFile_.get());
    std::rewind(logFile_.get());
    std::string out;
    // c is an int so that a byte of 0xFF is not mistaken for EOF.
    for (int c; (c = std::fgetc(logFile_.get())) != EOF;) out += static_cast<char>(c);
    return out;
  }

  std::filesystem::path dir_;
  nostr::KeyPair root_;
  Settings settings_;
  notehold::LMDBBackend db_;
  std::unique_ptr<LookupSystem> sys_;
  std::unique_ptr<Whitelist> whitelist_;
  RelayKey relayKey_ = [] {
    nostr::KeyPair k = nostr::generateKeyPair();
    return RelayKey{k.secretHex, k.publicHex};
  }();
  std::unique_ptr<InviteCodes> codes_;
  std::unique_ptr<MembershipJournal> journal_;
  std::unique_ptr<MembershipActions> actions_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> logFile_{std::tmpfile(), &std::fclose};
  util::Logger log_{logFile_.get(), false};
};

}  // namespace tiervale::app::testing
