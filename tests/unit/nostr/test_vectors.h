// Known answers made by a real client (tests/unit/testdata/make_vectors.mjs).
#pragma once

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <vector>

namespace tiervale::nostr::testing {

// The id, pubkey and sig are taken from the parsed event object in the data file, not from the
// `json` text.
struct SignedVector {
  std::string name;
  std::string secret;      // hex
  std::string json;        // the event as JSON.stringify wrote it
  std::string serialized;  // JSON.stringify([0, pubkey, created_at, kind, tags, content])
  std::string id, pubkey, sig;
};

struct NpubVector {
  std::string hex;
  std::string npub;
};

struct NamedText {
  std::string name;
  std::string text;
};

struct Vectors {
  std::vector<SignedVector> events;
  std::vector<NpubVector> npubs;
  std::vector<NamedText> notNpubs;  // valid bech32, but not the npub of a 32-byte key
};

// Loads the data file on the first call and keeps it for the whole run, so the tests share one
// read-only copy.
inline const Vectors& vectors() {
  static const Vectors v = [] {
    Vectors out;
    simdjson::dom::parser parser;
    simdjson::padded_string text;
    std::string path = std::string(TIERVALE_TESTDATA_DIR) + "/events.json";
    // A file that can't be read gives empty lists, and the failure counts for the first calling
    // test alone. Tests should therefore assert that a list isn't empty before looping over it.
    if (simdjson::padded_string::load(path).get(text)) {
      ADD_FAILURE() << "cannot read " << path;
      return out;
    }
    // value() throws when the file isn't valid JSON or a member is missing or of another type.
    simdjson::dom::element root = parser.parse(text).value();
    // Copies the text, because elements point into memory owned by `parser`, which is gone once
    // the lambda returns.
    auto str = [](simdjson::dom::element e, const char* key) {
      return std::string(e[key].get_string().value());
    };
    simdjson::dom::array events = root["events"].get_array().value();
    for (simdjson::dom::element e : events) {
      simdjson::dom::element ev = e["event"].value();
      out.events.push_back({str(e, "name"), str(e, "secret"), str(e, "json"), str(e, "serialized"),
                            str(ev, "id"), str(ev, "pubkey"), str(ev, "sig")});
    }
    simdjson::dom::array npubs = root["npubs"].get_array().value();
    for (simdjson::dom::element e : npubs)
      out.npubs.push_back({str(e, "hex"), str(e, "npub")});
    simdjson::dom::array notNpubs = root["notNpubs"].get_array().value();
    for (simdjson::dom::element e : notNpubs)
      out.notNpubs.push_back({str(e, "name"), str(e, "text")});
    return out;
  }();
  return v;
}

}  // namespace tiervale::nostr::testing
