// The event reader, and what the relay does next with an event it accepts: the id and
// signature checks, and the stored record, which must decode to the same event.
#include <cctype>

#include "event_checks.h"
#include "fuzz_check.h"
#include "nostr/crypto.h"
#include "nostr/json_read.h"
#include "notehold/binary/record.h"
#include "notehold/store.h"

using namespace tiervale;

namespace {

bool isLowerHex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto event = nostr::parseEvent(fuzzText(data, size));
  if (!event.ok()) return 0;
  checkAcceptedEvent(*event);

  FUZZ_CHECK(nostr::computeId(*event).size() == 64);
  (void)nostr::verifySignature(*event);
  for (const nostr::Tag& tag : event->tags)
    if (tag.size() >= 2) (void)notehold::GetAddrTagElements(tag[1]);

  auto record = notehold::binary::Marshal(*event);
  if (!record.ok()) return 0;
  nostr::Event stored;
  FUZZ_CHECK(notehold::binary::Unmarshal(*record, stored).ok());
  FUZZ_CHECK(stored.created_at == event->created_at && stored.kind == event->kind);
  FUZZ_CHECK(stored.tags == event->tags && stored.content == event->content);
  if (isLowerHex(event->id, 64)) FUZZ_CHECK(stored.id == event->id);
  if (isLowerHex(event->pubkey, 64)) FUZZ_CHECK(stored.pubkey == event->pubkey);
  if (isLowerHex(event->sig, 128)) FUZZ_CHECK(stored.sig == event->sig);
  auto again = notehold::binary::Marshal(stored);
  FUZZ_CHECK(again.ok() && *again == *record);
  return 0;
}
