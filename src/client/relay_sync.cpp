/*
 * Compares a local event set with a relay's and then moves the differences. One channel carries
 * the reconciliation and later the uploads, while downloads go through separate subscriptions on
 * the same pool. Reconciliation has to finish first, because it fills the have and need lists that
 * the two transfers walk in batches. A single report is passed through every phase, so its counts
 * stay meaningful when a phase stops early.
 */
#include "client/relay_sync.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <unordered_set>

#include "client/relay_reply.h"
#include "nostr/json_write.h"
#include "nostr/negentropy.h"
#include "util/hex.h"

namespace tiervale::client {
namespace {

namespace neg = nostr::negentropy;
using util::Status;

// The spelling must equal that of Event::id, since download matches ids as strings.
std::string hexId(const neg::Id& id) {
  return util::hexEncode(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

std::string negOpen(const std::string& subId, const nostr::Filter& filter, const std::string& payload) {
  std::string out = "[\"NEG-OPEN\",";
  nostr::appendWireString(out, subId);
  out += "," + nostr::filterToJson(filter) + ",\"" + util::hexEncode(payload) + "\"]";
  return out;
}

// A null payload leaves the third element out, as NEG-CLOSE needs; an empty payload still writes
// one, as "".
std::string negMessage(const char* label, const std::string& subId, const std::string* payload) {
  std::string out = "[\"";
  out += label;
  out += "\",";
  nostr::appendWireString(out, subId);
  if (payload) out += ",\"" + util::hexEncode(*payload) + "\"";
  return out + "]";
}

std::string freshSubId() {
  unsigned char bytes[6];
  RAND_bytes(bytes, sizeof bytes);  // uniqueness only; a weak value does no harm
  // Six bytes become 12 hex digits, so the id has 17 characters, within the 64 that NIP-01 allows.
  return "sync-" + util::hexEncode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

// The reconciliation itself: fills have and need, counts rounds.
Status reconcile(Channel& channel, const std::vector<neg::Item>& local, const SyncOptions& options,
                 std::vector<neg::Id>& have, std::vector<neg::Id>& need, SyncReport& report) {
  const std::string subId = freshSubId();
  const auto deadline = std::chrono::steady_clock::now() + kSyncMaxReconcileTime;
  // NEG-CLOSE goes out before the key is forgotten; after that, late answers for this id no longer
  // reach the channel.
  auto abandon = [&](std::string why) {
    channel.send(negMessage("NEG-CLOSE", subId, nullptr), {});
    channel.forget({subId});
    return Status::error(fmt::format("reconciliation abandoned after {} rounds: {}", report.rounds, why));
  };
  channel.send(negOpen(subId, options.filter, neg::initiate(local, kSyncFrameLimit)), {subId});
  for (;;) {
    // Rounded up so that a last fraction of a second still counts: with 0.4 s left the wait is 1
    // s, whereas rounding down would give up early.
    auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::seconds::zero())
      return abandon(fmt::format("it took longer than {} s", std::chrono::seconds(kSyncMaxReconcileTime).count()));
    std::string text;
    if (!channel.next(text, std::min<std::chrono::seconds>(kSyncReplyTimeout, left))) {
      // A wait cut short by the deadline loops back, so that it is reported as an abandoned
      // reconciliation and the relay gets its NEG-CLOSE, not as a silent relay.
      if (std::chrono::steady_clock::now() >= deadline) continue;  // abandoned above
      return Status::error("the relay did not answer the reconciliation");
    }
    auto reply = readRelayReply(text);
    if (!reply || reply->key != subId) continue;
    if (reply->label == "NEG-ERR") return Status::error("the relay ended the reconciliation: " + reply->text);
    if (reply->label != "NEG-MSG") continue;
    auto bytes = util::hexDecode(reply->text);
    if (!bytes) return Status::error("the relay's negentropy message is not hex");
    // Each call adds the ids it has settled to have and need, which is why the report takes their
    // sizes below instead of adding to its counts.
    auto next = neg::reconcile(local, *bytes, kSyncFrameLimit, have, need);
    if (!next.ok()) return Status::wrap("the relay's negentropy message does not decode", next.status());
    report.rounds++;
    report.have = have.size();
    report.need = need.size();
    if (options.progress) options.progress(report);
    // No further message means both sides agree on every range. This is tested before the round
    // limit, so a reconciliation that completes in round 2000 still succeeds.
    if (!next->has_value()) {
      channel.send(negMessage("NEG-CLOSE", subId, nullptr), {});
      channel.forget({subId});
      return {};
    }
    if (report.rounds >= kSyncMaxRounds)
      return abandon(fmt::format("the most is {}", kSyncMaxRounds));
    channel.send(negMessage("NEG-MSG", subId, &**next), {});
  }
}

// REQs by id, a batch at a time; what a batch leaves out is asked once more (a relay may
// cap its answers below the batch).
void download(Pool& pool, const util::Context& ctx, const std::string& url,
              const std::vector<neg::Id>& need, const SyncOptions& options, const LocalSide& side,
              SyncReport& report) {
  // start advances by options.batch, which must therefore be at least 1. Batches not begun when
  // the context ends count neither as downloaded nor as missing.
  for (size_t start = 0; start < need.size() && !ctx.done(); start += options.batch) {
    std::unordered_set<std::string> wanted;
    for (size_t i = start; i < std::min(need.size(), start + options.batch); ++i)
      wanted.insert(hexId(need[i]));
    // The second attempt asks only for what is left. With a batch of 250 and a relay that caps
    // answers at 100, the attempts bring 100 and 100, and 50 count as missing.
    for (int attempt = 0; attempt < 2 && !wanted.empty(); ++attempt) {
      nostr::Filter byId;
      byId.ids = std::vector<std::string>(wanted.begin(), wanted.end());
      byId.limit = static_cast<int64_t>(wanted.size());
      // This bounds the whole attempt, not the wait for each event.
      util::Context batchCtx = util::Context::withTimeout(ctx, kSyncReplyTimeout);
      auto sub = pool.subscribe(batchCtx, {url}, {std::move(byId)});
      size_t before = wanted.size();
      for (nostr::Event event; sub->next(event);) {
        // Erasing doubles as the check that the id is still wanted, so an event is stored and
        // counted at most once per batch.
        if (wanted.erase(event.id) == 0) continue;
        side.store(std::move(event));
        report.downloaded++;
      }
      if (wanted.size() == before) break;  // nothing more to be had
    }
    report.missing += wanted.size();
    if (options.progress) options.progress(report);
  }
}

// EVENTs, a batch at a time, each batch's OKs awaited before the next.
Status upload(Channel& channel, const std::vector<neg::Id>& have, const SyncOptions& options,
              const LocalSide& side, SyncReport& report) {
  for (size_t start = 0; start < have.size(); start += options.batch) {
    std::vector<std::string> ids;
    for (size_t i = start; i < std::min(have.size(), start + options.batch); ++i)
      ids.push_back(hexId(have[i]));
    // Events gone from the store are absent from the result, so waiting is built from what was
    // loaded; building it from ids would await OKs for events never sent.
    std::vector<nostr::Event> events = side.load(ids);
    std::unordered_set<std::string> waiting;
    for (const nostr::Event& event : events) {
      waiting.insert(event.id);
      // The event id is the routing key because the relay's OK carries it as its second element.
      channel.send("[\"EVENT\"," + nostr::eventToJson(event) + "]", {event.id});
    }
    while (!waiting.empty()) {
      std::string text;
      // The timeout starts afresh with each message, so a large batch may take longer than
      // kSyncReplyTimeout as long as answers keep coming.
      if (!channel.next(text, kSyncReplyTimeout)) {
        channel.forget(std::vector<std::string>(waiting.begin(), waiting.end()));
        return Status::error("the relay did not answer every EVENT");
      }
      auto reply = readRelayReply(text);
      // An OK for an id no longer waiting is skipped, so a repeated OK cannot be counted twice.
      if (!reply || reply->label != "OK" || waiting.erase(reply->key) == 0) continue;
      channel.forget({reply->key});
      if (reply->accepted) {
        report.uploaded++;
      } else {
        report.refused[reply->text.empty() ? "no reason given" : reply->text]++;
      }
    }
    if (options.progress) options.progress(report);
  }
  return {};
}

}  // namespace

SyncReport syncWithRelay(Pool& pool, const util::Context& ctx, const std::string& url,
                         const std::vector<neg::Item>& local, const SyncOptions& options,
                         const LocalSide& side) {
  SyncReport report;
  auto channel = pool.channel(ctx, url);
  if (!channel) {
    report.error = Status::error("not a ws or wss URL: " + url);
    return report;
  }
  std::vector<neg::Id> have, need;
  report.error = reconcile(*channel, local, options, have, need, report);
  // After a failed reconciliation the two lists may be partial, so nothing is transferred from
  // them.
  if (!report.error.ok()) return report;
  if (options.direction != SyncDirection::Up) download(pool, ctx, url, need, options, side, report);
  if (options.direction != SyncDirection::Down)
    report.error = upload(*channel, have, options, side, report);
  // download returns no status, so a context that ended during it shows up here; an error from
  // upload is kept.
  if (report.error.ok() && ctx.done()) report.error = Status::error("stopped");
  return report;
}

}  // namespace tiervale::client
