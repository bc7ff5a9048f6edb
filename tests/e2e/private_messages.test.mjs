// Private messages among members (NIP-17 over NIP-59 gift wraps) against the real binary:
// members' clients exchange messages through the relay alone, written with nostr-tools and
// NDK; only the recipient reads a wrap, by REQ (with or without kinds), live and by
// reconciliation; the bounds' refusals; a member deletes its own wraps; a removed member's
// inbox goes with its events.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { bytesToHex } from '@noble/hashes/utils.js';
import { wrapEvent, wrapManyEvents, unwrapEvent } from 'nostr-tools/nip17';
import { Negentropy, NegentropyStorageVector } from '../../node_modules/nostr-tools/lib/esm/nip77.js';
import { assertLogged, connect, keyPair, runTool, sign, startRelay } from './lib/harness.mjs';
import { invite, request } from './lib/web.mjs';
import { loginCookie } from './lib/web_login.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kNeedsAuth = 'auth-required: private messages are only for their recipient';
const kNotMember = 'restricted: the recipient is not a member of this relay';
const kInboxFull = "restricted: the recipient's inbox is full";
const kWrapRate = 'rate-limited: too many gift wraps from your address, slow down';

const ok = async (c, event) => (await c.publish(event)).slice(2);

// A connection authenticated as key: a REQ for wraps draws the relay's AUTH (and is
// closed), the AUTH answers it.
async function authenticated(relay, key) {
  const c = await connect(relay.url);
  c.send(['REQ', 'ask', { kinds: [1059] }]);
  const challenge = (await c.next((m) => m[0] === 'AUTH'))[1];
  assert.deepEqual(await c.next((m) => m[0] === 'CLOSED'), ['CLOSED', 'ask', kNeedsAuth]);
  const auth = sign(key.sk, { kind: 22242, tags: [['relay', relay.url], ['challenge', challenge]] });
  c.send(['AUTH', auth]);
  assert.deepEqual(await c.next((m) => m[0] === 'OK'), ['OK', auth.id, true, '']);
  return c;
}

function emptySide() {
  const storage = new NegentropyStorageVector();
  storage.seal();
  return new Negentropy(storage, 60000);
}

// The ids a reconciliation over filter tells this connection it lacks, starting empty.
async function reconciledIds(c, id, filter) {
  const neg = emptySide();
  const need = [];
  c.send(['NEG-OPEN', id, filter, neg.initiate()]);
  for (;;) {
    const m = await c.next((x) => x[1] === id && (x[0] === 'NEG-MSG' || x[0] === 'NEG-ERR'));
    if (m[0] === 'NEG-ERR') throw new Error(m[2]);
    const next = neg.reconcile(m[2], () => {}, (id1) => need.push(id1));
    if (next === null) break;
    c.send(['NEG-MSG', id, next]);
  }
  c.send(['NEG-CLOSE', id]);
  return need;
}

async function members(relay, ...keys) {
  const root = loginCookie(relay, relay.root);
  for (const k of keys) assert.equal((await invite(relay, root, k.pk)).status, 200);
}

describe('two members exchange private messages through the relay', () => {
  let relay;
  const [a, b, c] = [keyPair(), keyPair(), keyPair()];
  const outsider = keyPair();
  let toB;  // A's message to B: [A's own copy, B's]
  const conns = [];
  // A connection, authenticated as key when one is given; closed at the end.
  const open = async (key) => {
    const x = key ? await authenticated(relay, key) : await connect(relay.url);
    conns.push(x);
    return x;
  };

  before(async () => {
    relay = await startRelay();
    await members(relay, a, b, c);
    const pub = await open();
    toB = wrapManyEvents(a.sk, [{ publicKey: b.pk }], 'hello B');
    for (const w of toB) assert.deepEqual(await ok(pub, w), [true, '']);
  });
  after(async () => {
    for (const x of conns) x.close();
    await relay.close();
  });

  test('the inbox relay list is taken from a member, and 17 and 59 are listed', async () => {
    const pub = await open();
    assert.deepEqual(await ok(pub, sign(b.sk, { kind: 10050, tags: [['relay', relay.url]] })), [true, '']);
    const info = await request(relay, 'GET', '/', { headers: { Accept: 'application/nostr+json' } });
    const nips = JSON.parse(info.body).supported_nips;
    assert.ok(nips.includes(17) && nips.includes(59), JSON.stringify(nips));
  });

  test('each recipient reads its own copy after AUTH and decrypts it', async () => {
    for (const [key, wrap] of [[b, toB[1]], [a, toB[0]]]) {
      const r = await open(key);
      for (const filter of [{ kinds: [1059] }, { kinds: [1059], '#p': [key.pk] }, {}]) {
        const got = (await r.req('in', filter)).filter((e) => e.kind === 1059);
        assert.deepEqual(got.map((e) => e.id), [wrap.id], JSON.stringify(filter));
      }
      const rumor = unwrapEvent(wrap, key.sk);
      assert.equal(rumor.content, 'hello B');
      assert.equal(rumor.pubkey, a.pk);
    }
  });

  test("no one else gets B's wraps, by any filter", async () => {
    const wrapB = toB[1];
    const readers = { 'member C': await open(c), 'an outsider, authenticated': await open(outsider), 'the sender A': await open(a) };
    const filters = [
      { kinds: [1059] }, { kinds: [1059], '#p': [b.pk] }, { kinds: [1, 1059] }, {}, { ids: [wrapB.id] },
      { '#p': [b.pk] }, { kinds: [1059 + 65536], '#p': [b.pk] },
    ];
    for (const [name, r] of Object.entries(readers)) {
      for (const filter of filters) {
        const got = await r.req('x', filter);
        assert.ok(!got.some((e) => e.id === wrapB.id), `${name} ${JSON.stringify(filter)}`);
      }
    }
    // Before AUTH: wraps asked for by kind are refused with AUTH; no kinds, nothing of them.
    const anon = await open();
    for (const filter of [{ kinds: [1059] }, { kinds: [1, 1059], '#p': [b.pk] }]) {
      anon.send(['REQ', 'y', filter]);
      assert.equal((await anon.next((m) => m[0] === 'AUTH' || m[1] === 'y'))[0], 'AUTH');
      assert.deepEqual(await anon.next((m) => m[1] === 'y'), ['CLOSED', 'y', kNeedsAuth]);
    }
    for (const filter of [{}, { ids: [wrapB.id] }, { '#p': [b.pk] }])
      assert.deepEqual((await anon.req('z', filter)).filter((e) => e.kind === 1059), [], JSON.stringify(filter));
  });

  test('reconciliation shows a reader only the wraps a REQ would', async () => {
    const inB = await reconciledIds(await open(b), 'n', {});
    assert.ok(inB.includes(toB[1].id) && !inB.includes(toB[0].id));
    for (const key of [c, outsider]) {
      const seen = await reconciledIds(await open(key), 'n', {});
      assert.ok(!seen.includes(toB[1].id) && !seen.includes(toB[0].id));
    }
    const anon = await open();
    assert.ok(!(await reconciledIds(anon, 'n', {})).includes(toB[1].id));
    anon.send(['NEG-OPEN', 'w', { kinds: [1059] }, emptySide().initiate()]);
    assert.equal((await anon.next((m) => m[0] === 'AUTH' || m[1] === 'w'))[0], 'AUTH');
    assert.deepEqual(await anon.next((m) => m[1] === 'w'), ['NEG-ERR', 'w', kNeedsAuth]);
  });

  test('live, a new wrap reaches only its recipient; an answer wrapped by NDK arrives too', async () => {
    const subs = { b: await open(b), c: await open(c), outsider: await open(outsider), anon: await open() };
    for (const [name, x] of Object.entries(subs)) {
      x.send(['REQ', 'live', name === 'anon' ? {} : { kinds: [1059] }, {}]);
      await x.next((m) => m[0] === 'EOSE');
    }
    const again = wrapEvent(a.sk, { publicKey: b.pk }, 'are you there?');
    assert.deepEqual(await ok(await open(), again), [true, '']);
    assert.equal((await subs.b.next((m) => m[0] === 'EVENT' && m[2].id === again.id))[2].id, again.id);
    for (const name of ['c', 'outsider', 'anon'])
      assert.ok(!(await subs[name].drain(300)).some((m) => m[0] === 'EVENT' && m[2].kind === 1059), name);

    const { stdout } = await promisify(execFile)(process.execPath, [
      path.join(here, 'lib', 'ndk_gift_wrap.mjs'), relay.url, bytesToHex(b.sk), a.pk, 'yes, here',
    ], { timeout: 30000 });
    const ndkWrap = JSON.parse(stdout);  // B's answer, wrapped by NDK
    assert.equal(ndkWrap.kind, 1059);
    const inA = await open(a);
    const got = await inA.req('in', { kinds: [1059], ids: [ndkWrap.id] });
    assert.deepEqual(got.map((e) => e.id), [ndkWrap.id]);
    const rumor = unwrapEvent(got[0], a.sk);
    assert.equal(rumor.content, 'yes, here');
    assert.equal(rumor.pubkey, b.pk);
  });

  test('wraps that cannot be delivered are refused with their texts', async () => {
    const pub = await open();
    const one = keyPair();
    const raw = (tags, content = 'x') => sign(one.sk, { kind: 1059, tags, content });
    const cases = [
      ['a wrap for an outsider', wrapEvent(a.sk, { publicKey: outsider.pk }, 'hi'), kNotMember],
      ['no p tag', raw([]), /^invalid: /],
      ['two p tags', raw([['p', b.pk], ['p', c.pk]]), /^invalid: /],
      ['over 64 KiB', raw([['p', b.pk]], 'x'.repeat(70000)), /^invalid: /],
      ['dated two days back, as NIP-59 allows', sign(one.sk, { kind: 1059, tags: [['p', b.pk]], content: 'x', created_at: Math.floor(Date.now() / 1000) - 2 * 86400 }), ''],
    ];
    for (const [name, event, want] of cases) {
      const [accepted, message] = await ok(pub, event);
      if (want === '') assert.deepEqual([accepted, message], [true, ''], name);
      else if (typeof want === 'string') assert.deepEqual([accepted, message], [false, want], name);
      else { assert.equal(accepted, false, name); assert.match(message, want, name); }
    }
  });

  test("a member's deletion request removes a wrap addressed to it, and only such", async () => {
    const wrap = wrapEvent(a.sk, { publicKey: b.pk }, 'delete me');
    const pub = await open();
    assert.deepEqual(await ok(pub, wrap), [true, '']);
    // C may not delete B's wrap: it is neither its author nor its recipient.
    assert.deepEqual(await ok(pub, sign(c.sk, { kind: 5, tags: [['e', wrap.id], ['k', '1059']] })),
      [false, 'blocked: you are not the author of this event']);
    const inB = await open(b);
    assert.equal((await inB.req('d', { ids: [wrap.id] })).length, 1);
    const request = sign(b.sk, { kind: 5, tags: [['e', wrap.id], ['k', '1059']] });
    assert.deepEqual(await ok(pub, request), [true, '']);
    assert.deepEqual(await inB.req('d2', { ids: [wrap.id] }), []);
    // Nothing of it is kept for others to read: it would tell them of B's messages.
    assert.deepEqual(await (await open(c)).req('d4', { ids: [request.id] }), []);
    assert.ok((await inB.req('d3', { kinds: [1059] })).some((e) => e.id === toB[1].id), 'the other wraps stay');
  });
});

test('the bounds: wraps per address (200 at once pass) and per inbox, with their texts', async () => {
  const relay = await startRelay({ defaultLimits: true });
  const small = await startRelay({ env: { GIFT_WRAP_BURST: '5', GIFT_WRAPS_PER_SECOND: '1', MAX_INBOX_WRAPS: '3' } });
  const [a, b, c] = [keyPair(), keyPair(), keyPair()];
  try {
    await members(relay, a, b);
    await members(small, a, b, c);
    // A hundred messages sent at once while catching up: two hundred wraps on one connection.
    const pub = await connect(relay.url);
    const wraps = [];
    for (let i = 0; i < 100; i++) wraps.push(...wrapManyEvents(a.sk, [{ publicKey: b.pk }], `m${i}`));
    for (const w of wraps) pub.send(['EVENT', w]);
    const answers = await Promise.all(wraps.map((w) => pub.next((m) => m[0] === 'OK' && m[1] === w.id, 30000)));
    assert.deepEqual(answers.filter((m) => !m[2]), []);
    pub.close();

    const s = await connect(small.url);
    const forB = [];
    for (let i = 0; i < 4; i++) forB.push(wrapEvent(a.sk, { publicKey: b.pk }, `b${i}`));
    const results = [];
    for (const w of forB) results.push(await ok(s, w));
    assert.deepEqual(results, [[true, ''], [true, ''], [true, ''], [false, kInboxFull]]);
    // The bucket: 5 at once, the fourth above taken too.
    assert.deepEqual(await ok(s, wrapEvent(a.sk, { publicKey: c.pk }, 'c0')), [true, '']);
    assert.deepEqual(await ok(s, wrapEvent(a.sk, { publicKey: c.pk }, 'c1')), [false, kWrapRate]);
    await assertLogged(small.out, 'stderr', /limit: too many gift wraps from your address, slow down \(from 127\.0\.0\.1\)/);
    // Nothing stored was dropped: B still has its three.
    const export1 = await runTool(['export'], { env: { DATABASE_PATH: path.join(small.dir, 'db') } });
    assert.equal(export1.stdout.split('\n').filter((l) => l.includes('"kind":1059') && l.includes(b.pk)).length, 3);
    s.close();
  } finally {
    await relay.close();
    await small.close();
  }
});

test('a member removed with its events loses its inbox; export keeps every wrap before', async () => {
  const relay = await startRelay();
  const [a, b] = [keyPair(), keyPair()];
  try {
    await members(relay, a, b);
    const pub = await connect(relay.url);
    const [own, toB] = wrapManyEvents(a.sk, [{ publicKey: b.pk }], 'bye');
    const toA = wrapEvent(b.sk, { publicKey: a.pk }, 'hi A');
    for (const w of [own, toB, toA]) assert.deepEqual(await ok(pub, w), [true, '']);
    pub.close();
    const dbEnv = { DATABASE_PATH: path.join(relay.dir, 'db') };
    const ids = async () => (await runTool(['export'], { env: dbEnv })).stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l).id);
    const stored = await ids();
    for (const w of [own, toB, toA]) assert.ok(stored.includes(w.id), "the operator's copy holds every wrap");
    const res = await request(relay, 'POST', '/remove-from-whitelist', {
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Cookie: loginCookie(relay, relay.root) },
      body: new URLSearchParams({ pubkey: b.pk, 'delete-events': 'yes' }).toString(),
    });
    assert.equal(res.status, 200, res.body);
    const left = await ids();
    assert.ok(!left.includes(toB.id), "B's inbox is gone");
    // What B sent is signed by one-time keys and addressed to members: it stays theirs.
    assert.ok(left.includes(toA.id) && left.includes(own.id));
  } finally {
    await relay.close();
  }
});

test('READ_ACCESS=members: anyone may send a member a wrap; only the recipient reads it', async () => {
  const relay = await startRelay({ env: { READ_ACCESS: 'members' } });
  const [a, b] = [keyPair(), keyPair()];
  try {
    await members(relay, a, b);
    const outsider = await connect(relay.url);
    const wrap = wrapEvent(keyPair().sk, { publicKey: b.pk }, 'from outside');
    assert.deepEqual(await ok(outsider, wrap), [true, '']);
    outsider.close();
    const read = async (key) => {
      const c = await connect(relay.url);
      const challenge = await c.greeting;
      const auth = sign(key.sk, { kind: 22242, tags: [['relay', relay.url], ['challenge', challenge]] });
      c.send(['AUTH', auth]);
      await c.next((m) => m[0] === 'OK');
      const got = await c.req('in', { kinds: [1059] });
      c.close();
      return got.map((e) => e.id);
    };
    assert.deepEqual(await read(b), [wrap.id]);
    assert.deepEqual(await read(a), []);
  } finally {
    await relay.close();
  }
});
