// Expiring events (an "expiration" tag): refused once expired, served (and offered to
// reconciliation) until their moment and not after, and deleted from the store by the background sweep (shortened here to a
// second by a test-only setting).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import WebSocket from 'ws';
import { SimplePool, useWebSocketImplementation } from 'nostr-tools/pool';
import { Relay, useWebSocketImplementation as useWebSocketForRelay } from 'nostr-tools/relay';
import { NegentropyStorageVector, NegentropySync } from '../../node_modules/nostr-tools/lib/esm/nip77.js';
import { connect, runTool, sign, startRelay } from './lib/harness.mjs';

useWebSocketImplementation(WebSocket);
useWebSocketForRelay(WebSocket);

const kExpired = 'invalid: this event has expired';
const now = () => Math.floor(Date.now() / 1000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let relay;
let client;
before(async () => {
  relay = await startRelay({ env: { TIERVALE_TEST_EXPIRY_SWEEP_SECONDS: '1' } });
  client = await connect(relay.url);
});
after(async () => {
  await client?.close();
  await relay?.close();
});

const note = (expiration, content = 'expiring') =>
  sign(relay.root.sk, { kind: 1, content, tags: [['expiration', String(expiration)]] });

const served = async (id) => (await client.req(`q${id.slice(0, 8)}`, { ids: [id] })).map((e) => e.id);

// The ids the relay would offer to a reconciling client that holds nothing.
async function offered(filter) {
  const r = await Relay.connect(relay.url);
  const storage = new NegentropyStorageVector();
  storage.seal();
  const need = [];
  try {
    await new Promise((resolve) => {
      new NegentropySync(r, storage, filter, { onneed: (id) => need.push(id), onclose: resolve }).start();
    });
  } finally {
    r.close();
  }
  return need;
}

// Ids of every stored record, expired or not, as the operator's export reads them.
async function exported() {
  const r = await runTool(['export'], { env: { DATABASE_PATH: path.join(relay.dir, 'db') } });
  assert.equal(r.code, 0, r.stderr);
  return r.stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l).id);
}

test('an event already expired is refused, by raw frames and through nostr-tools', async () => {
  for (const at of [now() - 1, now() - 86400, 0, -5]) {
    const ev = note(at);
    assert.deepEqual(await client.publish(ev), ['OK', ev.id, false, kExpired], String(at));
  }
  const pool = new SimplePool();
  try {
    const ev = note(now() - 60, 'through a pool');
    await assert.rejects(Promise.all(pool.publish([relay.url], ev)), (e) => String(e).includes(kExpired));
    assert.deepEqual(await served(ev.id), []);
  } finally {
    pool.destroy();
  }
});

test('an expiration that is not a decimal integer is ignored', async () => {
  for (const at of ['tomorrow', '1.5e9', '0x10', '']) {
    const ev = note(at);
    assert.deepEqual(await client.publish(ev), ['OK', ev.id, true, ''], at);
    assert.deepEqual(await served(ev.id), [ev.id], at);
  }
});

test('an event expiring 2 s after it is stored: served, then not, then swept', async () => {
  const listener = await connect(relay.url);
  try {
    listener.send(['REQ', 'live', { kinds: [1], authors: [relay.root.pk] }]);
    await listener.next((m) => m[0] === 'EOSE');
    const at = Math.ceil(Date.now() / 1000) + 2;
    const ev = note(at, 'for two seconds');
    const keeper = sign(relay.root.sk, { kind: 1, content: 'stays' });
    assert.deepEqual(await client.publish(ev), ['OK', ev.id, true, '']);
    assert.deepEqual(await client.publish(keeper), ['OK', keeper.id, true, '']);
    assert.deepEqual((await listener.next((m) => m[0] === 'EVENT' && m[2].id === ev.id))[1], 'live');
    assert.deepEqual(await served(ev.id), [ev.id], 'served before its expiration');

    while (now() < at) await sleep(100);
    assert.deepEqual(await served(ev.id), [], 'not served from its expiration on');
    const feed = (await client.req('feed', { kinds: [1], authors: [relay.root.pk] })).map((e) => e.id);
    assert.ok(!feed.includes(ev.id) && feed.includes(keeper.id));
    const items = await offered({ kinds: [1], authors: [relay.root.pk] });
    assert.ok(!items.includes(ev.id) && items.includes(keeper.id), 'nor offered to reconciliation');

    // Gone from the store within a few sweeps, the other event kept.
    const deadline = Date.now() + 30000;
    let ids = await exported();
    while (ids.includes(ev.id) && Date.now() < deadline) {
      await sleep(250);
      ids = await exported();
    }
    assert.ok(!ids.includes(ev.id), 'deleted by the sweep');
    assert.ok(ids.includes(keeper.id));
  } finally {
    await listener.close();
  }
});

test('the information document lists expiration among the NIPs', async () => {
  const res = await fetch(relay.http, { headers: { Accept: 'application/nostr+json' } });
  assert.ok((await res.json()).supported_nips.includes(40));
});
