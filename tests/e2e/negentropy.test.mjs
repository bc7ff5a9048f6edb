// Reconciliation (NIP-77) against the relay, with nostr-tools' NIP-77 client: both sides
// learn exactly what the other lacks; malformed and oversized NEG messages end in NEG-ERR
// (or, past the message limit, a closed connection) without harming the relay; the sync
// filter is narrowed as a REQ's is.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { NegentropyStorageVector, NegentropySync } from '../../node_modules/nostr-tools/lib/esm/nip77.js';
import { connect, keyPair, sign, startRelay } from './lib/harness.mjs';

useWebSocketImplementation(WebSocket);

const TOTAL = 10000;
const RELAY_ONLY = 300;   // stored on the relay, unknown to the client
const CLIENT_ONLY = 250;  // known to the client, not on the relay
const BASE = 1700000000;

let relay;
let client;
const outsider = keyPair();
const stored = [];  // every event the relay stores, in publishing order

before(async () => {
  relay = await startRelay({ env: { TIERVALE_TEST_NEG_MAX_ITEMS: '20000' } });
  client = await connect(relay.url);
  // Few distinct timestamps, so that bounds between items need id prefixes too. Signed
  // and published in windows: the relay's reader never pauses, and the test's own event
  // loop is never blocked long enough to miss the relay's pings.
  for (let start = 0; start < TOTAL; start += 100) {
    const window = [];
    for (let i = start; i < Math.min(TOTAL, start + 100); i++)
      window.push(sign(relay.root.sk, { kind: 1, content: `n${i}`, created_at: BASE + (i % 500) }));
    stored.push(...window);
    for (const e of window) client.send(['EVENT', e]);
    const oks = await Promise.all(window.map((e) => client.next((m) => m[0] === 'OK' && m[1] === e.id, 60000)));
    for (const ok of oks) assert.equal(ok[2], true, ok[3]);
  }
});

after(async () => {
  client?.close();
  await relay?.close();
});

// Runs nostr-tools' NegentropySync over items ([created_at, id]) and the filter; resolves
// with what the client has that the relay lacks and the reverse, or the NEG-ERR reason.
async function reconcile(items, filter) {
  const r = await Relay.connect(relay.url);
  const storage = new NegentropyStorageVector();
  for (const [t, id] of items) storage.insert(t, id);
  storage.seal();
  const have = [];
  const need = [];
  let error;
  try {
    // start() only sends NEG-OPEN; the end of the reconciliation (or its NEG-ERR) is
    // reported through onclose.
    await new Promise((resolve) => {
      const sync = new NegentropySync(r, storage, filter, {
        onhave: (id) => have.push(id),
        onneed: (id) => need.push(id),
        onclose: (reason) => { error = reason; resolve(); },
      });
      sync.start();
    });
  } finally {
    r.close();
  }
  return { have, need, error };
}

test('each side learns exactly what the other lacks', { timeout: 120000 }, async () => {
  const missing = new Set(stored.filter((_, i) => i % 33 === 7).slice(0, RELAY_ONLY).map((e) => e.id));
  assert.equal(missing.size, RELAY_ONLY);
  const mine = stored.filter((e) => !missing.has(e.id)).map((e) => [e.created_at, e.id]);
  const extra = [];
  for (let i = 0; i < CLIENT_ONLY; i++) extra.push([BASE + (i * 7) % 500, randomBytes(32).toString('hex')]);
  const { have, need, error } = await reconcile([...mine, ...extra], { kinds: [1] });
  assert.equal(error, undefined);
  assert.deepEqual(new Set(need), missing);
  assert.deepEqual(new Set(have), new Set(extra.map(([, id]) => id)));
  assert.equal(need.length, RELAY_ONLY, 'no id reported twice');
  assert.equal(have.length, CLIENT_ONLY, 'no id reported twice');
});

test('the filter selects the set, a client limit included', { timeout: 60000 }, async () => {
  const late = stored.filter((e) => e.created_at >= BASE + 490);
  const { have, need } = await reconcile([], { kinds: [1], since: BASE + 490 });
  assert.deepEqual(new Set(need), new Set(late.map((e) => e.id)));
  assert.equal(have.length, 0);
  const newest = await reconcile([], { kinds: [1], limit: 10 });
  assert.equal(newest.need.length, 10);
});

test('a sync is narrowed as a REQ is', { timeout: 60000 }, async () => {
  // An outsider's report is stored, yet a REQ for the outsider's events finds nothing: so
  // must a sync.
  const target = stored[0];
  const report = sign(outsider.sk, { kind: 1985, tags: [['e', target.id]], content: 'spam' });
  assert.equal((await client.publish(report))[2], true);
  assert.deepEqual(await client.req('outsider', { authors: [outsider.pk] }), []);
  const { need, error } = await reconcile([], { authors: [outsider.pk] });
  assert.equal(error, undefined);
  assert.deepEqual(need, []);

  client.send(['NEG-OPEN', 'search', { search: 'x' }, '6100000200']);
  assert.deepEqual(await client.next((m) => m[1] === 'search'),
    ['NEG-ERR', 'search', 'blocked: search is not supported']);
});

test('malformed NEG messages get NEG-ERR', async () => {
  const cases = [
    [['NEG-OPEN', 'm1', { kinds: [1] }, 'zz'], 'invalid: negentropy message is not hex'],
    [['NEG-OPEN', 'm2', { kinds: '1' }, '61'], /^invalid: /],
    [['NEG-OPEN', 'm3', { kinds: [1] }], 'invalid: expected 4 elements, got 3'],
    [['NEG-OPEN', 'm4', { kinds: [1] }, '61ffffff'], 'invalid: truncated message'],
    [['NEG-OPEN', 'm5', { kinds: [1] }, '61050003'], 'invalid: unknown mode 3'],
    [['NEG-OPEN', 'm6', { kinds: [1] }, ''], 'invalid: empty message'],
    [['NEG-MSG', 'm7', '6100000200'], /^closed: /],
    [['NEG-MSG', 'm8', 42], 'invalid: negentropy message must be a string'],
    [['NEG-CLOSE', 'm9', 'x'], 'invalid: expected 2 elements, got 3'],
  ];
  for (const [msg, reason] of cases) {
    client.send(msg);
    const got = await client.next((m) => m[1] === msg[1]);
    assert.equal(got[0], 'NEG-ERR', JSON.stringify(msg));
    if (typeof reason === 'string') assert.equal(got[2], reason);
    else assert.match(got[2], reason);
  }

  // Another protocol version is answered with ours; the session stays usable.
  client.send(['NEG-OPEN', 'v', { kinds: [1] }, '62']);
  assert.deepEqual(await client.next((m) => m[1] === 'v'), ['NEG-MSG', 'v', '61']);
  client.send(['NEG-MSG', 'v', '61ffff']);
  assert.deepEqual(await client.next((m) => m[1] === 'v'), ['NEG-ERR', 'v', 'invalid: truncated message']);
  client.send(['NEG-MSG', 'v', '61']);
  assert.match((await client.next((m) => m[1] === 'v'))[2], /^closed: /, 'the failed session is gone');
});

test('bounds: sessions at once, events per session, message size', { timeout: 60000 }, async () => {
  const c = await connect(relay.url);
  // The client stays silent after the first answer, so the sessions stay open.
  for (const id of ['s1', 's2', 's3', 's4']) {
    c.send(['NEG-OPEN', id, { kinds: [1], limit: 5 }, '6100000200']);
    assert.equal((await c.next((m) => m[1] === id))[0], 'NEG-MSG');
  }
  c.send(['NEG-OPEN', 's5', { kinds: [1] }, '6100000200']);
  assert.deepEqual(await c.next((m) => m[1] === 's5'),
    ['NEG-ERR', 's5', 'blocked: too many open negentropy sessions on this connection (the most is 4)']);
  // Reopening an open id replaces it rather than counting again.
  c.send(['NEG-OPEN', 's4', { kinds: [1], limit: 5 }, '6100000200']);
  assert.equal((await c.next((m) => m[1] === 's4'))[0], 'NEG-MSG');
  c.send(['NEG-CLOSE', 's1']);

  // The relay was started with at most 20000 events per session; 10000 stored.
  const more = await connect(relay.url);
  more.send(['NEG-OPEN', 'big', {}, '6100000200']);
  assert.equal((await more.next((m) => m[1] === 'big', 30000))[0], 'NEG-MSG');
  more.close();

  // A message past the client-message limit ends the connection, not the relay.
  c.send(['NEG-MSG', 's2', '61' + 'ab'.repeat(300000)]);
  // The relay reads and drops the rest of the message after its close, so the close
  // frame is not lost to a reset.
  assert.equal((await c.closed).code, 1009);
  const after = await connect(relay.url);
  after.send(['NEG-OPEN', 'again', { kinds: [1], limit: 3 }, '6100000200']);
  assert.equal((await after.next((m) => m[1] === 'again'))[0], 'NEG-MSG');
  after.close();
});

test('a filter matching too many events is refused, saying how many', async () => {
  const small = await startRelay({ env: { TIERVALE_TEST_NEG_MAX_ITEMS: '3', TIERVALE_TEST_NEG_IDLE_SECONDS: '1' } });
  try {
    const c = await connect(small.url);
    for (let i = 0; i < 4; i++) assert.equal((await c.publish(sign(small.root.sk, { kind: 1, content: `${i}` })))[2], true);
    c.send(['NEG-OPEN', 'all', { kinds: [1] }, '6100000200']);
    assert.deepEqual(await c.next((m) => m[1] === 'all'),
      ['NEG-ERR', 'all', 'blocked: this query is too big (more than 3 events match)']);
    c.send(['NEG-OPEN', 'three', { kinds: [1], limit: 3 }, '6100000200']);
    const answer = await c.next((m) => m[1] === 'three');
    assert.equal(answer[0], 'NEG-MSG');
    // Left without a next message, the session is dropped after its idle time.
    assert.deepEqual(await c.next((m) => m[1] === 'three', 10000),
      ['NEG-ERR', 'three', 'closed: you took too long to respond (sessions idle for 1 s are closed)']);
    c.close();
  } finally {
    await small.close();
  }
});

test('a whole address holds a bounded number of sessions', { timeout: 60000 }, async () => {
  const conns = [];
  let opened = 0;
  let refusal;
  try {
    for (let i = 0; i < 6 && !refusal; i++) {
      const c = await connect(relay.url);
      conns.push(c);
      for (let j = 0; j < 4; j++) {
        c.send(['NEG-OPEN', `a${j}`, { kinds: [1], limit: 5 }, '6100000200']);
        const m = await c.next((x) => x[1] === `a${j}`);
        if (m[0] === 'NEG-ERR') { refusal = m[2]; break; }
        opened++;
      }
    }
    assert.equal(refusal, 'blocked: too many open negentropy sessions from your address (the most is 16)');
    assert.ok(opened <= 16 && opened >= 12, `${opened} opened`);
  } finally {
    for (const c of conns) await c.close();
  }
});

test('a reconciliation that never agrees is ended after its most rounds', { timeout: 120000 }, async () => {
  const c = await connect(relay.url);
  // One range over everything with a fingerprint that matches nothing, every time.
  const hostile = () => `61000001${randomBytes(16).toString('hex')}`;
  try {
    c.send(['NEG-OPEN', 'h', {}, hostile()]);
    let answered = 0;
    for (;;) {
      const m = await c.next((x) => x[1] === 'h', 15000);
      if (m[0] !== 'NEG-MSG') {
        assert.deepEqual(m, ['NEG-ERR', 'h', 'blocked: this reconciliation took too many rounds (the most is 2000)']);
        break;
      }
      answered++;
      c.send(['NEG-MSG', 'h', hostile()]);
    }
    assert.equal(answered, 2000);
  } finally {
    await c.close();
  }
});

// Last: restarts the relay over the same store with the REQ rate on.
test('a NEG-OPEN weighs one REQ token and one more per so many events it reads', { timeout: 60000 }, async () => {
  client.close();
  await relay.stop();
  relay = await startRelay({
    dir: relay.dir, root: relay.root,
    env: { TIERVALE_TEST_NEG_MAX_ITEMS: '20000', TIERVALE_TEST_NEG_ITEMS_PER_TOKEN: '1000', REQS_PER_SECOND: '1', REQ_BURST: '5' },
  });
  client = await connect(relay.url);
  const reqAnswer = async (c, subId) => {
    c.send(['REQ', subId, { kinds: [1], limit: 1 }]);
    const m = await c.next((x) => x[1] === subId && (x[0] === 'EOSE' || x[0] === 'CLOSED'));
    return m[0] === 'EOSE' ? 'EOSE' : m[2];
  };
  // Over five events a NEG-OPEN costs one token: four are left for REQs.
  const light = await connect(relay.url);
  light.send(['NEG-OPEN', 'small', { kinds: [1], limit: 5 }, '6100000200']);
  assert.equal((await light.next((m) => m[1] === 'small'))[0], 'NEG-MSG');
  assert.equal(await reqAnswer(light, 'r1'), 'EOSE');
  light.close();
  // Over 10,000 it costs eleven: the bucket of five is in debt, the next REQ refused.
  const heavy = await connect(relay.url);
  heavy.send(['NEG-OPEN', 'all', {}, '6100000200']);
  assert.equal((await heavy.next((m) => m[1] === 'all', 30000))[0], 'NEG-MSG');
  assert.equal(await reqAnswer(heavy, 'r2'), 'rate-limited: too many REQs, slow down');
  heavy.send(['NEG-OPEN', 'again', { kinds: [1], limit: 5 }, '6100000200']);
  assert.deepEqual(await heavy.next((m) => m[1] === 'again'), ['NEG-ERR', 'again', 'rate-limited: too many REQs, slow down']);
  heavy.close();
});
