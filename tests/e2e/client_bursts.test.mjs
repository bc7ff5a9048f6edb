// The abuse limits at their defaults never meet a member's ordinary client: a client
// opening its start-up subscriptions all at once and sending a burst of reposts and
// replies, as a nostr-tools client does, is served in full.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { finalizeEvent } from 'nostr-tools/pure';
import { startRelay } from './lib/harness.mjs';

useWebSocketImplementation(WebSocket);

const startWithDefaults = () => startRelay({ defaultLimits: true });

// A home screen's subscriptions: feed, notifications, profiles, reactions, DMs, lists.
const startupFilters = (pk) => [
  { kinds: [1, 6], limit: 100 }, { kinds: [1, 7, 9735], '#p': [pk], limit: 100 },
  { kinds: [0], authors: [pk] }, { kinds: [3], authors: [pk] }, { kinds: [10002], authors: [pk] },
  { kinds: [7], authors: [pk], limit: 200 }, { kinds: [4], '#p': [pk] }, { kinds: [4], authors: [pk] },
  { kinds: [10000], authors: [pk] }, { kinds: [30000], authors: [pk] }, { kinds: [1], authors: [pk], limit: 50 },
  { kinds: [5], authors: [pk] },
];

test('nostr-tools: a dozen subscriptions at once and 40 reposts and replies in a burst', async () => {
  const relay = await startWithDefaults();
  const client = await Relay.connect(relay.url);
  try {
    const note = finalizeEvent({ kind: 1, created_at: Math.floor(Date.now() / 1000), tags: [], content: 'hello' }, relay.root.sk);
    await client.publish(note);
    const closed = [];
    await Promise.all(startupFilters(relay.root.pk).map((f) => new Promise((resolve) => {
      const sub = client.subscribe([f], { onevent() {}, oneose: () => { sub.close(); resolve(); }, onclose: (reason) => { if (reason !== 'closed by caller') closed.push(reason); resolve(); } });
    })));
    assert.deepEqual(closed, []);
    // The relay takes no kind-7 reactions: reposts and replies make the burst (here all
    // about one note, a second apart so that each is an event of its own).
    const reactions = Array.from({ length: 40 }, (_, i) => finalizeEvent({
      kind: i % 2 ? 6 : 1, created_at: Math.floor(Date.now() / 1000) - i,
      tags: [['e', note.id], ['p', relay.root.pk]], content: i % 2 ? '' : 'agreed',
    }, relay.root.sk));
    const results = await Promise.allSettled(reactions.map((r) => client.publish(r)));
    assert.deepEqual(results.filter((r) => r.status === 'rejected').map((r) => String(r.reason)), []);
    assert.doesNotMatch(relay.out.stderr, /limit: /);
  } finally {
    client.close();
    await relay.close();
  }
});
