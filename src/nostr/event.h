// A Nostr event as NIP-01 defines it, and its tags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tiervale::nostr {

using Tag = std::vector<std::string>;
using Tags = std::vector<Tag>;

struct Event {
  // 64 lowercase hex digits as received (empty when the sender left it out); compare it
  // with computeId before relying on it.
  std::string id;
  std::string pubkey;  // 64 hex digits, x-only key
  int64_t created_at = 0;
  int64_t kind = 0;
  Tags tags;
  std::string content;
  std::string sig;  // 128 hex digits
  // Members the publisher sent besides the seven above, already in wire form: each as
  // ,"name":value (leading comma included), in the order received. Kept only for the
  // broadcast of a freshly published event; never stored. Empty for stored events.
  std::string extraMembers;

  bool operator==(const Event& o) const {
    return id == o.id && pubkey == o.pubkey && created_at == o.created_at && kind == o.kind &&
           tags == o.tags && content == o.content && sig == o.sig;
  }
};

// The first tag, in tag order, with at least two elements whose first element is key;
// nullptr when there is none.
const Tag* firstTag(const Event& event, std::string_view key);

}  // namespace tiervale::nostr
