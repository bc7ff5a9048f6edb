// Stored events as real clients ask for them: every event a REQ delivers matches its
// filter, once, newest first, with the limit counting what is delivered; a home feed's
// long follow list finds the members among it; the information document tells the bounds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { fetchRelayInformation } from 'nostr-tools/nip11';
import { NostrFetcher } from 'nostr-fetch';
import { connect, keyPair, sign, startRelay } from './lib/harness.mjs';

useWebSocketImplementation(WebSocket);

let relay;
let c;
const base = Math.floor(Date.now() / 1000) - 100000;
const x64 = 'c'.repeat(64);
const y64 = 'd'.repeat(64);
const stored = {};  // name -> events, oldest first

async function publishAll(name, count, at, tags, kind = 1) {
  stored[name] = [];
  for (let i = 0; i < count; i++) {
    const ev = sign(relay.root.sk, { kind, created_at: at + i, tags, content: `${name} ${i}` });
    const ok = await c.publish(ev);
    assert.equal(ok[2], true, JSON.stringify(ok));
    stored[name].push(ev);
  }
}

const newestFirst = (...names) => names.flatMap((n) => stored[n])
  .sort((a, b) => b.created_at - a.created_at).map((e) => e.id);

before(async () => {
  relay = await startRelay();
  c = await connect(relay.url);
  // Each group newer than the one before, so a longer value's events would come first.
  await publishAll('tag1', 8, base, [['t', 'tag1']]);
  await publishAll('tag12', 8, base + 100, [['t', 'tag12']]);
  await publishAll('tag123', 4, base + 200, [['t', 'tag123']]);
  await publishAll('pTag1', 2, base + 300, [['p', 'tag1']]);
  await publishAll('eAndP', 1, base + 400, [['e', x64], ['p', y64]]);
  await publishAll('eOnly', 1, base + 410, [['e', x64]]);
  await publishAll('pOnly', 1, base + 420, [['p', y64]]);
  await publishAll('xAndY', 3, base + 500, [['t', 'x'], ['t', 'y']]);
  await publishAll('profile', 1, base + 600, [], 0);
});

after(async () => {
  c?.close();
  await relay?.close();
});

test('a hashtag REQ returns only that hashtag, newest first, each once', async () => {
  assert.deepEqual((await c.req('t1', { '#t': ['tag1'] })).map((e) => e.id), newestFirst('tag1'));
  assert.deepEqual((await c.req('t12', { '#t': ['tag12'] })).map((e) => e.id), newestFirst('tag12'));
  assert.deepEqual((await c.req('p1', { '#p': ['tag1'] })).map((e) => e.id), newestFirst('pTag1'));
  assert.deepEqual((await c.req('ep', { '#e': [x64], '#p': [y64] })).map((e) => e.id), newestFirst('eAndP'));
  const both = (await c.req('xy', { '#t': ['x', 'y'], limit: 2 })).map((e) => e.id);
  assert.deepEqual(both, newestFirst('xAndY').slice(0, 2));
  const profile = stored.profile[0];
  assert.deepEqual(await c.req('idk', { ids: [profile.id], kinds: [1] }), []);
  assert.deepEqual(await c.req('kind', { kinds: [65536] }), []);
});

test('nostr-tools: the limit counts events that match', async () => {
  const r = await Relay.connect(relay.url);
  try {
    const got = await new Promise((resolve) => {
      const events = [];
      const sub = r.subscribe([{ '#t': ['tag1'], limit: 5 }], {
        onevent: (e) => events.push(e.id),
        oneose: () => { sub.close(); resolve(events); },
      });
    });
    assert.deepEqual(got, newestFirst('tag1').slice(0, 5));
  } finally {
    r.close();
  }
});

test("nostr-tools: a home feed's follow list of hundreds finds the members among it", async () => {
  const follows = Array.from({ length: 400 }, () => keyPair().pk);
  follows.splice(123, 0, relay.root.pk);
  follows.push(relay.root.pk);
  const r = await Relay.connect(relay.url);
  try {
    const got = await new Promise((resolve) => {
      const events = [];
      const sub = r.subscribe([{ authors: follows, kinds: [1], limit: 10 }], {
        onevent: (e) => events.push(e.id),
        oneose: () => { sub.close(); resolve(events); },
      });
    });
    assert.deepEqual(got, newestFirst('tag1', 'tag12', 'tag123', 'pTag1', 'eAndP', 'eOnly', 'pOnly',
      'xAndY').slice(0, 10));
  } finally {
    r.close();
  }
});

test('nostr-fetch, matching left to the relay: paging through a hashtag gets exactly its events', async () => {
  const fetcher = NostrFetcher.init({ webSocketConstructor: WebSocket });
  try {
    const all = await fetcher.fetchAllEvents([relay.url], { '#t': ['tag1'] }, {},
      { skipFilterMatching: true, skipVerification: true, sort: true });
    assert.deepEqual(all.map((e) => e.id), newestFirst('tag1'));
    const latest = await fetcher.fetchLatestEvents([relay.url], { '#t': ['tag12'] }, 3,
      { skipFilterMatching: true, skipVerification: true });
    assert.deepEqual(latest.map((e) => e.id), newestFirst('tag12').slice(0, 3));
  } finally {
    fetcher.shutdown();
  }
});

test('nostr-tools: the information document lists the NIPs and the bounds', async () => {
  const info = await fetchRelayInformation(relay.url);
  assert.deepEqual(info.supported_nips, [1, 9, 11, 17, 29, 40, 42, 43, 59, 70, 77, 86, 98]);
  assert.equal(info.limitation.max_message_length, 512000);
  assert.equal(info.limitation.max_subscriptions, 256);
  assert.equal(info.limitation.max_limit, 500);
  assert.equal(info.limitation.default_limit, 500);
  assert.equal(info.limitation.restricted_writes, true);
});
