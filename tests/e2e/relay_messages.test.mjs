// Client messages over WebSocket: recognition, every reply text, replaceable and
// addressable events, deletion requests, REQ and EOSE, live broadcast and CLOSE.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { startRelay, connect, keyPair, sign } from './lib/harness.mjs';

let relay;
let c;
before(async () => {
  relay = await startRelay();
  c = await connect(relay.url);
});
after(async () => {
  await c.close();
  await relay.close();
});

const now = () => Math.floor(Date.now() / 1000);
const okOf = (ev, accepted, text) => ['OK', ev.id, accepted, text];
const idOf = (e) => createHash('sha256')
  .update(JSON.stringify([0, e.pubkey, e.created_at, e.kind, e.tags, e.content])).digest('hex');

// Two events of one template whose ids sort as [lower, higher].
function tiedPair(sk, template) {
  const a = sign(sk, { ...template, content: 'a' });
  const b = sign(sk, { ...template, content: 'b', created_at: a.created_at });
  return a.id < b.id ? [a, b] : [b, a];
}

test('messages without a label, undecodable, or of the relay\'s own kinds get no reply', async () => {
  for (const text of ['hello', 'EVENT', '["NOTICE","x"]', '["EOSE","x"]', '["OK","x",true,""]',
    '["CLOSED","x","y"]', '["EVENT",', '["REQ","x",5]', '["CLOSE","x","y"]', '["COUNT","x"]',
    '["UNKNOWN","x"]']) {
    c.send(text);
  }
  assert.deepEqual(await c.drain(), []);
  c.send(['COUNT', 'alive', { kinds: [1] }]);
  assert.deepEqual(await c.next(), ['CLOSED', 'alive', 'unsupported: this relay does not support NIP-45']);
});

test('EVENT failures are answered with their texts', async () => {
  const stranger = keyPair();
  const good = sign(relay.root.sk, { kind: 1, content: 'id check' });
  const otherSig = sign(relay.root.sk, { kind: 1, content: 'other' }).sig;
  const flip = (s) => (s[5] === '0' ? '1' : '0');
  const cases = [
    { name: 'id differs in one character',
      ev: { ...good, id: good.id.slice(0, 5) + flip(good.id) + good.id.slice(6) },
      text: 'invalid: id is computed incorrectly' },
    { name: 'id in capitals', ev: { ...good, id: good.id.toUpperCase() },
      text: 'invalid: id is computed incorrectly' },
    { name: 'signature of 127 digits', ev: { ...good, sig: good.sig.slice(0, 127) },
      text: 'error: failed to verify signature' },
    { name: 'public key not hex', ev: (() => { const e = { ...good, pubkey: 'z'.repeat(64) }; e.id = idOf(e); return e; })(),
      text: 'error: failed to verify signature' },
    { name: 'signature of another event', ev: { ...good, sig: otherSig },
      text: 'invalid: signature is invalid' },
    { name: 'not a member', ev: sign(stranger.sk, { kind: 1, content: 'hi' }),
      text: 'blocked: not authorized' },
    { name: 'kind not supported', ev: sign(relay.root.sk, { kind: 7, content: '+' }),
      text: 'blocked: event kind not allowed' },
    { name: 'created_at out of range', ev: sign(relay.root.sk, { kind: 1, created_at: 4294967296 }),
      text: 'error: event with values out of expected boundaries' },
  ];
  for (const { name, ev, text } of cases) {
    assert.deepEqual(await c.publish(ev), okOf(ev, false, text), name);
  }
});

test('an event already stored is accepted and broadcast again', async () => {
  const ev = sign(relay.root.sk, { kind: 1, content: 'twice' });
  assert.deepEqual(await c.publish(ev), okOf(ev, true, ''));
  const watcher = await connect(relay.url);
  assert.equal((await watcher.req('dup', { ids: [ev.id] })).length, 1);
  assert.deepEqual(await c.publish(ev), okOf(ev, true, ''));
  const live = await watcher.next((m) => m[0] === 'EVENT' && m[1] === 'dup');
  assert.equal(live[2].id, ev.id);
  await watcher.close();
});

test('replaceable events: one version stays, and an older one is refused', async () => {
  const newer = sign(relay.root.sk, { kind: 0, content: '{"name":"new"}' });
  const older = sign(relay.root.sk, { kind: 0, content: '{"name":"old"}', created_at: newer.created_at - 10 });
  assert.deepEqual(await c.publish(newer), okOf(newer, true, ''));
  assert.deepEqual(await c.publish(older), okOf(older, false, 'replaced: have newer event'));
  const got = await c.req('k0', { authors: [relay.root.pk], kinds: [0] });
  assert.deepEqual(got.map((e) => e.id), [newer.id]);

  const newest = sign(relay.root.sk, { kind: 0, content: '{"name":"newest"}', created_at: newer.created_at + 10 });
  assert.deepEqual(await c.publish(newest), okOf(newest, true, ''));
  const after = await c.req('k0b', { authors: [relay.root.pk], kinds: [0] });
  assert.deepEqual(after.map((e) => e.id), [newest.id]);
});

test('replaceable ties: the lower id wins in either order', async () => {
  const [a1, b1] = tiedPair(relay.root.sk, { kind: 10000, created_at: now() });
  assert.deepEqual(await c.publish(a1), okOf(a1, true, ''));
  assert.deepEqual(await c.publish(b1), okOf(b1, false, 'replaced: have newer event'));
  const first = await c.req('tie1', { authors: [relay.root.pk], kinds: [10000] });
  assert.deepEqual(first.map((e) => e.id), [a1.id]);

  const [a2, b2] = tiedPair(relay.root.sk, { kind: 10001, created_at: now() });
  for (const ev of [b2, a2]) assert.deepEqual(await c.publish(ev), okOf(ev, true, ''));
  const second = await c.req('tie2', { authors: [relay.root.pk], kinds: [10001] });
  assert.deepEqual(second.map((e) => e.id), [a2.id]);
});

test('addressable events replace by their d value; without one nothing is replaced', async () => {
  const t = now();
  const x1 = sign(relay.root.sk, { kind: 30000, tags: [['d', 'x']], created_at: t - 5 });
  const y1 = sign(relay.root.sk, { kind: 30000, tags: [['d', 'y']], created_at: t - 5 });
  const x2 = sign(relay.root.sk, { kind: 30000, tags: [['d', 'x']], created_at: t });
  const bare1 = sign(relay.root.sk, { kind: 30000, created_at: t - 5, content: '1' });
  const bare2 = sign(relay.root.sk, { kind: 30000, created_at: t, content: '2' });
  for (const ev of [x1, y1, x2, bare1, bare2]) assert.deepEqual(await c.publish(ev), okOf(ev, true, ''));
  const got = (await c.req('addr', { authors: [relay.root.pk], kinds: [30000] })).map((e) => e.id);
  assert.deepEqual(got.sort(), [y1.id, x2.id, bare1.id, bare2.id].sort());
  const refused = sign(relay.root.sk, { kind: 30023, tags: [['d', 'x']] });
  assert.deepEqual(await c.publish(refused), okOf(refused, false, 'blocked: event kind not allowed'));
});

test('deletion requests delete the author\'s own targets only', async () => {
  const stranger = keyPair();
  // A report is the one event a key outside the community may store.
  const report = sign(stranger.sk, { kind: 1985, tags: [['p', relay.root.pk]] });
  assert.deepEqual(await c.publish(report), okOf(report, true, ''));
  const rootNote = sign(relay.root.sk, { kind: 1, content: 'mine' });
  assert.deepEqual(await c.publish(rootNote), okOf(rootNote, true, ''));

  const watcher = await connect(relay.url);
  await watcher.req('dels', { kinds: [5] });

  // Answered, but an outsider's request that deletes nothing is not kept, and reaches no
  // subscriber.
  const missing = sign(stranger.sk, { kind: 5, tags: [['e', 'f'.repeat(64)], ['e', 'short']] });
  assert.deepEqual(await c.publish(missing), okOf(missing, true, ''));

  const foreign = sign(stranger.sk, { kind: 5, tags: [['e', report.id], ['e', rootNote.id]] });
  assert.deepEqual(await c.publish(foreign),
    okOf(foreign, false, 'blocked: you are not the author of this event'));
  assert.deepEqual(await c.req('gone1', { ids: [report.id] }), [], 'earlier targets stay deleted');
  assert.equal((await c.req('kept', { ids: [rootNote.id] })).length, 1);

  const own = sign(relay.root.sk, { kind: 5, tags: [['p', 'x'], ['e'], ['e', rootNote.id]] });
  assert.deepEqual(await c.publish(own), okOf(own, true, ''));
  assert.equal((await watcher.next((m) => m[0] === 'EVENT'))[2].id, own.id, "a member's is broadcast");
  assert.deepEqual(watcher.queue, []);
  assert.deepEqual(await c.req('gone2', { ids: [rootNote.id] }), []);
  assert.deepEqual((await c.req('stored', { ids: [own.id, missing.id, foreign.id] })).map((e) => e.id), [own.id],
    'only the request carried out for a member is kept');
  await watcher.close();
});

test('REQ: stored events then EOSE; two back to back are answered independently', async () => {
  const notes = [];
  for (let i = 0; i < 3; i++) {
    const ev = sign(relay.root.sk, { kind: 1, content: `req ${i}`, created_at: now() - 100 + i, tags: [['t', 'reqtest']] });
    assert.deepEqual(await c.publish(ev), okOf(ev, true, ''));
    notes.push(ev);
  }
  c.send(['REQ', 'r1', { '#t': ['reqtest'] }]);
  c.send(['REQ', 'r2', { '#t': ['reqtest'], limit: 1 }, { ids: [notes[0].id] }]);
  const r1 = [];
  const r2 = [];
  const seen = new Set();
  while (seen.size < 2) {
    const m = await c.next((x) => ['EVENT', 'EOSE'].includes(x[0]) && ['r1', 'r2'].includes(x[1]));
    if (m[0] === 'EOSE') { seen.add(m[1]); continue; }
    assert.ok(!seen.has(m[1]), 'no stored event after EOSE');
    (m[1] === 'r1' ? r1 : r2).push(m[2].id);
  }
  assert.deepEqual(r1, [notes[2].id, notes[1].id, notes[0].id]);
  assert.deepEqual(r2, [notes[2].id, notes[0].id]);
});

test('REQ: filter rules, dropped filters and narrowed authors', async () => {
  const replyTo = (sub) => (m) => m[0] === 'NOTICE' || (m[0] !== 'EVENT' && m[1] === sub);
  c.send(['REQ', 'search', { search: 'x' }]);
  assert.deepEqual(await c.next(replyTo('search')), ['NOTICE', 'search is not supported']);
  assert.deepEqual(await c.next(replyTo('search')), ['CLOSED', 'search', 'blocked: search is not supported']);

  c.send(['REQ', 'search2', { kinds: [1] }, { search: 'x' }]);
  assert.deepEqual(await c.next(replyTo('search2')), ['NOTICE', 'search is not supported']);
  assert.deepEqual(await c.next(replyTo('search2')), ['CLOSED', 'search2', 'blocked: search is not supported']);
  assert.ok(!(await c.drain()).some((m) => m[0] === 'EOSE' && m[1] === 'search2'), 'no EOSE after a refusal');

  assert.deepEqual(await c.req('strangers', { authors: [keyPair().pk] }), []);
  assert.deepEqual(await c.req('dropped', { kinds: [1], limit: -1 }), []);
});

test('live events reach every matching subscription with their extra members, until CLOSE', async () => {
  const other = await connect(relay.url);
  await other.req('live', { kinds: [1], '#t': ['live'] });
  await c.req('mine', { kinds: [1], '#t': ['live'] });
  await c.req('nomatch', { kinds: [1], '#t': ['elsewhere'] });

  const ev = { ...sign(relay.root.sk, { kind: 1, tags: [['t', 'live']] }), extra: { a: [1] } };
  assert.deepEqual(await c.publish(ev), okOf(ev, true, ''));
  for (const [client, sub] of [[other, 'live'], [c, 'mine']]) {
    const m = await client.next((x) => x[0] === 'EVENT' && x[1] === sub);
    assert.deepEqual(m[2].extra, { a: [1] });
    assert.equal(m[2].id, ev.id);
  }
  const stored = await other.req('stored', { ids: [ev.id] });
  assert.equal(stored[0].extra, undefined, 'extra members are not stored');

  other.send(['CLOSE', 'live']);
  other.send(['CLOSE', 'never-opened']);
  await other.drain(200);
  const ev2 = sign(relay.root.sk, { kind: 1, tags: [['t', 'live']], content: '2' });
  assert.deepEqual(await c.publish(ev2), okOf(ev2, true, ''));
  await c.next((x) => x[0] === 'EVENT' && x[1] === 'mine');
  assert.deepEqual((await other.drain()).filter((m) => m[0] === 'EVENT' && m[1] === 'live'), []);
  assert.deepEqual((await c.drain()).filter((m) => m[1] === 'nomatch'), []);
  await other.close();
});

// A REQ that waits for a slot behind eight still answering, and its CLOSE read right
// after it, run on different workers: the CLOSE comes first, and the subscription must
// not be opened after all.
test('a CLOSE read right behind its REQ closes it, even while the REQ waits for a slot', async () => {
  const slow = await connect(relay.url);
  const big = 'z'.repeat(20000);
  for (let i = 0; i < 200; i++) {
    const ev = sign(relay.root.sk, { kind: 1, content: big, tags: [['t', 'slots']], created_at: now() - 1000 + i });
    assert.deepEqual(await c.publish(ev), okOf(ev, true, ''));
  }
  // The client does not read: eight answers of 4 MB stay under way, holding every slot.
  slow.ws._socket.pause();
  for (let i = 0; i < 8; i++) slow.send(['REQ', `busy${i}`, { '#t': ['slots'] }]);
  await new Promise((r) => setTimeout(r, 300));
  slow.send(['REQ', 'late', { kinds: [1], '#t': ['late'] }]);
  slow.send(['CLOSE', 'late']);
  await new Promise((r) => setTimeout(r, 300));
  slow.ws._socket.resume();
  for (let i = 0; i < 8; i++) await slow.next((m) => m[0] === 'EOSE' && m[1] === `busy${i}`, 20000);
  const ev = sign(relay.root.sk, { kind: 1, tags: [['t', 'late']] });
  assert.deepEqual(await c.publish(ev), okOf(ev, true, ''));
  assert.deepEqual((await slow.drain(300)).filter((m) => m[1] === 'late'), []);
  await slow.close();
});

// More subscribers than one worker queues copies for: the copies are spread over the
// pool, each subscriber still gets each event once, and a publisher's own copy comes
// before its OK wherever in the spread its connection falls.
test('live events reach hundreds of subscribers once each, the publisher\'s copy before its OK', async () => {
  const N = 600;
  const publishers = await Promise.all(Array.from({ length: 4 }, () => connect(relay.url)));
  const subscribers = [];
  for (let i = 0; i < N; i += 100) subscribers.push(...await Promise.all(Array.from({ length: 100 }, () => connect(relay.url))));
  try {
    await Promise.all([...publishers, ...subscribers].map((s) => s.req('many', { kinds: [1], '#t': ['many'] })));
    const events = [];
    for (const p of publishers) {
      const ev = sign(relay.root.sk, { kind: 1, tags: [['t', 'many']], content: `to many ${events.length}` });
      assert.deepEqual(await p.publish(ev), okOf(ev, true, ''));
      assert.ok(p.queue.some((m) => m[0] === 'EVENT' && m[1] === 'many' && m[2].id === ev.id), 'own copy before the OK');
      events.push(ev);
    }
    await Promise.all(subscribers.map(async (s) => {
      for (const ev of events) await s.next((m) => m[0] === 'EVENT' && m[1] === 'many' && m[2].id === ev.id, 20000);
    }));
    const again = (await Promise.all(subscribers.map((s) => s.drain(100)))).flat().filter((m) => m[0] === 'EVENT');
    assert.deepEqual(again, [], 'no copy twice');
  } finally {
    await Promise.all([...publishers, ...subscribers].map((s) => s.close()));
  }
});

test('a REQ with the id of a live subscription replaces its filters', async () => {
  const w = await connect(relay.url);
  await w.req('same', { kinds: [1], '#t': ['first'] });
  await w.req('same', { kinds: [1], '#t': ['second'] });
  const ev1 = sign(relay.root.sk, { kind: 1, tags: [['t', 'first']] });
  const ev2 = sign(relay.root.sk, { kind: 1, tags: [['t', 'second']] });
  await c.publish(ev1);
  await c.publish(ev2);
  const m = await w.next((x) => x[0] === 'EVENT');
  assert.equal(m[2].id, ev2.id);
  assert.deepEqual(await w.drain(), []);
  await w.close();
});

test('COUNT is unsupported; AUTH that does not validate is refused', async () => {
  c.send(['COUNT', 'cnt', { kinds: [1] }]);
  assert.deepEqual(await c.next((m) => m[0] === 'CLOSED'), ['CLOSED', 'cnt', 'unsupported: this relay does not support NIP-45']);

  const auth = sign(relay.root.sk, { kind: 22242, tags: [['relay', relay.url], ['challenge', '0'.repeat(16)]] });
  c.send(['AUTH', auth]);
  assert.deepEqual(await c.next((m) => m[0] === 'OK'), okOf(auth, false, 'error: failed to authenticate'));
  c.send(['AUTH', 'not an event']);
  assert.deepEqual(await c.next((m) => m[0] === 'OK'), ['OK', '', false, 'error: failed to authenticate']);
});
