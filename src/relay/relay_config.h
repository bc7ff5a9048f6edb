// The relay framework's configuration surface: the ordered lists of rules and storage
// hooks that the application installs, the information document, and the HTTP router
// for everything that is neither a WebSocket upgrade nor an information-document request.
// The framework knows nothing of membership; the lists are the policy.
//
// Thread-safety: the lists, the document and the routes are filled before serving starts
// and only read afterwards. Every installed function is called from many threads at once
// and must be safe for that.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/event.h"
#include "nostr/event_stream.h"
#include "nostr/filter.h"
#include "relay/http/http.h"
#include "util/context.h"
#include "util/status.h"

namespace tiervale::relay {

struct RuleResult {
  bool reject = false;
  std::string message;
  // With reject: a refusal its sender must not tell from an acceptance. The event is
  // answered OK true and neither stored nor broadcast; message is not sent.
  bool concealed = false;
};

using EventRule = std::function<RuleResult(const util::Context&, const nostr::Event&)>;
// An event rule that also needs the sender's address (the client under the trusted-proxy
// rule): either run before the event rules, on every event they will see, or once every
// event rule has passed, so that it sees only events that would otherwise be stored.
using SenderRule = std::function<RuleResult(const util::Context&, const nostr::Event&,
                                            const std::string& clientAddress)>;
using FilterOverwrite = std::function<void(const util::Context&, nostr::Filter&)>;
using FilterRule = std::function<RuleResult(const util::Context&, const nostr::Filter&)>;
// True keeps an event that was handled successfully from the live subscriptions; it is
// still stored (or, for a deletion request, carried out) and answered as usual.
using BroadcastRule = std::function<bool(const util::Context&, const nostr::Event&)>;
// A rule over a deletion request (kind 5), by the list it is in: whether its author must
// not learn which of the ids it names are stored (its targets by other authors are then
// passed over as unknown ids are, instead of refusing the request), or whether it is
// stored only when it deletes at least one stored event.
using DeletionRule = std::function<bool(const util::Context&, const nostr::Event& request)>;
// Whether a connection may read, judged by the key it has authenticated as with NIP-42
// ("" until a valid AUTH). Consulted before every REQ is served and before a live event
// reaches the connection's subscriptions (see relay/websocket/read_gate.h).
using ReaderRule = std::function<RuleResult(const util::Context&, const std::string& authenticatedKey)>;

// Who may read an event, beyond the read gate: asked once per event whether the rule
// restricts it at all (cheap: a kind or tag check), and only then, per reader, whether the
// key that reader's connection has authenticated as ("" before AUTH) may read it. Applied
// to every way an event leaves the relay for a client: a REQ's stored and generated
// events, live delivery and a reconciliation's item set (read_gate.h).
struct EventAudience {
  std::function<bool(const nostr::Event&)> restricts;
  std::function<bool(const nostr::Event&, const std::string& authenticatedKey)> mayRead;
};
// Per filter and reader, after the generate hooks and before the overwrites: may narrow the
// filter to what this reader may read (e.g. #p = its key), drop it (a negative limit), or
// refuse the REQ or NEG-OPEN (CLOSED or NEG-ERR with the text as it stands, AUTH first when
// the text asks for it, as the generate hooks' refusals do). Narrowing serves the index;
// what a reader may not read is held back by eventAudience whatever the filter.
using ReaderFilterRule = std::function<RuleResult(const util::Context&, nostr::Filter&,
                                                  const std::string& authenticatedKey)>;

// Completion of a save or delete: called once, possibly on another thread, after the
// write is durable or has failed. Must not block.
using WriteDone = std::function<void(util::Status)>;
using SaveHook = std::function<void(const util::Context&, const nostr::Event&, WriteDone)>;
using DeleteHook = std::function<void(const util::Context&, const nostr::Event&, WriteDone)>;
using QueryHook = std::function<util::Result<std::unique_ptr<nostr::EventStream>>(
    const util::Context&, const nostr::Filter&)>;

// Events the application makes on demand rather than stores (a list generated from its
// own state, a one-time code), for one filter of a REQ as the client sent it. A refusal
// ends the REQ with CLOSED and that text (AUTH first when it asks for it); otherwise the
// events, those that match the filter, go out before the stored ones.
struct Generated {
  std::vector<nostr::Event> events;
  std::optional<std::string> refusal;
};
using GenerateHook = std::function<Generated(const util::Context&, const nostr::Filter&,
                                             const std::string& authenticatedKey)>;

// A request the application answers itself instead of storing it (an event that asks
// the relay to do something): nullopt leaves the event to the rules and the store;
// otherwise the reply is the event's OK, and the event is neither stored nor broadcast.
struct EventReply {
  bool accepted = false;
  std::string message;  // with its machine-readable prefix
};
using AnswerHook = std::function<std::optional<EventReply>(
    const util::Context&, const nostr::Event&, const std::string& authenticatedKey)>;

// NIP-11 relay information document.
struct InfoDocument {
  std::string name, description, pubkey, contact, icon;
  // The relay's own key (the signer of the events it makes itself); "" leaves it out.
  std::string self;
  // The NIPs the framework speaks (basic protocol, deletion, this document, expiration,
  // AUTH, protected events, negentropy reconciliation); an application appends those it
  // adds.
  std::vector<int> supportedNips = {1, 9, 11, 40, 42, 70, 77};
  std::string software;
  std::string version = "n/a";
  // The bounds listed under limitation (the server fills in its own); 0 leaves one out.
  size_t maxMessageLength = 0;
  size_t maxSubscriptions = 0;
  size_t maxFilters = 0;
  size_t maxSubidLength = 0;
  int64_t maxLimit = 0;  // the store's cap on events per filter, also the default limit
  bool authRequired = false;
  bool paymentRequired = false;
  bool restrictedWrites = false;
};

struct RelayConfig {
  InfoDocument info;
  std::vector<SenderRule> screenEventFromSender;  // first these, in order
  std::vector<EventRule> rejectEvent;            // then the event rules, in order
  std::vector<SenderRule> rejectEventFromSender;  // then these, in order
  std::vector<FilterOverwrite> overwriteFilter;  // filter overwrites, in order
  std::vector<FilterRule> rejectFilter;          // filter rules, in order
  std::vector<BroadcastRule> withholdBroadcast;  // any one true: not broadcast
  std::vector<DeletionRule> concealDeletionTargets;  // any one true: concealed
  // A deletion request (kind 5) that the relay carries out is stored through the save
  // hooks, which delete what it names and refuse it from then on; before that it passes
  // the sender rules. When any of these rules is true for it, it is stored only if it
  // deletes at least one stored event; otherwise it is answered without being kept.
  std::vector<DeletionRule> storeDeletionOnlyWhenEffective;
  std::vector<ReaderRule> rejectReader;          // reader rules, in order
  std::vector<EventAudience> eventAudience;      // an event any rule hides is hidden
  std::vector<ReaderFilterRule> narrowFilterForReader;  // in order, before the overwrites
  // Sends AUTH with the connection's challenge as soon as a connection opens, so that
  // clients can authenticate before they read.
  bool authOnConnect = false;
  std::vector<SaveHook> storeEvent;
  // Optional: called as an event's checks begin; the returned token is released once
  // its writes are asked for or refused. Lets the store gather the events of a burst
  // into one commit.
  std::function<std::shared_ptr<void>()> announceWrite;
  std::vector<QueryHook> queryEvents;
  // As queryEvents, but the stream ends at the filter's limit only, not at the store's
  // cap on a query: reconciliation (NEG-OPEN) reads a session's whole set through these,
  // always with a limit.
  std::vector<QueryHook> queryAllEvents;
  // Asked in order for each filter of a REQ the reader rules let through, before the
  // filter overwrites; the first refusal ends the REQ.
  std::vector<GenerateHook> generateEvents;
  // Asked in order for each valid event (id, signature and the protected-event check
  // passed) before the event rules; the first reply decides.
  std::vector<AnswerHook> answerEvent;
  std::vector<DeleteHook> deleteEvent;
  // The store's "already stored" error; a save failing with it counts as success.
  util::Status duplicateError;
  Router router;
  // The metrics listener's routes (ServerOptions::metricsAddress); nothing else is
  // served there.
  Router metricsRouter;
};

// The prefixing rule: M unchanged when it already carries a machine-readable prefix
// (a ": " whose preceding part holds no blank), else "prefix: M".
std::string prefixed(std::string_view prefix, std::string_view message);

}  // namespace tiervale::relay
