// Members-only reading (READ_ACCESS=members) against the real binary: NIP-42 AUTH on
// connect, REQs and NEG-OPENs refused until a member authenticates, live events only to
// members, the pages gated, and mainstream clients (nostr-tools, NDK) authenticating by
// themselves.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import WebSocket from 'ws';
import { finalizeEvent } from 'nostr-tools/pure';
import { SimplePool, useWebSocketImplementation } from 'nostr-tools/pool';
import { Relay, useWebSocketImplementation as useRelayWebSocket } from 'nostr-tools/relay';
import { npubEncode } from 'nostr-tools/nip19';
import { startRelay, keyPair, sign, connect, freePort, plain, assertLogged } from './lib/harness.mjs';
import { loginCookie } from './lib/web_login.mjs';
import { request, page, invite, removeMember, hasInviteForm, assertErrorReply } from './lib/web.mjs';

useWebSocketImplementation(WebSocket);
useRelayWebSocket(WebSocket);
const run = promisify(execFile);
const ndkReader = fileURLToPath(new URL('./lib/ndk_read.mjs', import.meta.url));

const now = () => Math.floor(Date.now() / 1000);
const kAuthRequired = 'auth-required: this relay is for members only';
const kRestricted = 'restricted: you are not a member of this relay';
const kPrompt = 'This relay is for members only: log in as a member to see this page.';

const authEvent = (key, challenge, relayUrl, overrides = {}) => sign(key.sk, {
  kind: 22242, tags: [['relay', relayUrl], ['challenge', challenge]], ...overrides,
});

// Connects and takes the AUTH message the relay sends first; resolves with the client and
// the challenge.
async function connectChallenged(relay) {
  const c = await connect(relay.url);
  const first = await c.next();
  assert.equal(first[0], 'AUTH', JSON.stringify(first));
  assert.match(first[1], /^[0-9a-f]{16}$/);
  return { c, challenge: first[1] };
}

// A connection authenticated as key (the challenge kept on it for a later AUTH).
async function authenticate(relay, key) {
  const { c, challenge } = await connectChallenged(relay);
  const ev = authEvent(key, challenge, relay.url);
  c.send(['AUTH', ev]);
  assert.deepEqual(await c.next((m) => m[0] === 'OK'), ['OK', ev.id, true, '']);
  c.challenge = challenge;
  return c;
}

// A REQ that must be refused: CLOSED with the text, nothing else for it.
async function assertRefusedReq(c, subId, reason) {
  c.send(['REQ', subId, {}]);
  const m = await c.next((x) => x[1] === subId || x[0] === 'AUTH');
  if (reason.startsWith('auth-required:')) {
    assert.equal(m[0], 'AUTH', 'the AUTH message comes before the CLOSED');
    assert.deepEqual(await c.next((x) => x[1] === subId), ['CLOSED', subId, reason]);
  } else {
    assert.deepEqual(m, ['CLOSED', subId, reason]);
  }
}

describe('READ_ACCESS=public (the default)', () => {
  let relay;
  before(async () => { relay = await startRelay(); });
  after(async () => { await relay.close(); });

  test('asks for no AUTH and serves anyone', async () => {
    const c = await connect(relay.url);
    try {
      const note = sign(relay.root.sk, { kind: 1, content: 'public' });
      assert.deepEqual((await c.publish(note)).slice(2), [true, '']);
      assert.deepEqual((await c.req('s', { ids: [note.id] })).map((e) => e.id), [note.id]);
      assert.ok(!c.queue.some((m) => m[0] === 'AUTH'), JSON.stringify(c.queue));
    } finally {
      await c.close();
    }
    const info = await request(relay, 'GET', '/', { headers: { Accept: 'application/nostr+json' } });
    assert.equal(JSON.parse(info.body).limitation.auth_required, false);
    assert.ok((await page(relay, '/')).includes(npubEncode(relay.root.pk)));
  });
});

describe('the relay an AUTH names is DOMAIN, whatever Host a request sent', () => {
  let relay;
  let domain;
  const member = keyPair();
  before(async () => {
    const port = await freePort();
    domain = `localhost:${port}`;
    relay = await startRelay({ port, env: { READ_ACCESS: 'members', DOMAIN: domain } });
    // The first requests the relay sees name other hosts: neither may become the address.
    const poisoned = await request(relay, 'GET', '/', {
      headers: { Host: 'evil.example', Accept: 'application/nostr+json' } });
    assert.equal(poisoned.status, 200);
    const viaIp = await connect(relay.url);  // Host: 127.0.0.1:PORT
    await viaIp.close();
    assert.equal((await invite(relay, loginCookie(relay, relay.root), member.pk)).status, 200);
  });
  after(async () => { await relay.close(); });

  test('accepted under ws:// and wss://, with a slash, in any case', async () => {
    const port = relay.port;
    for (const url of [`ws://${domain}`, `wss://${domain}`, `ws://${domain}/`, `WSS://LocalHost:${port}/`]) {
      const { c, challenge } = await connectChallenged(relay);
      try {
        const ev = authEvent(member, challenge, url);
        c.send(['AUTH', ev]);
        assert.deepEqual(await c.next((m) => m[0] === 'OK'), ['OK', ev.id, true, ''], url);
        assert.deepEqual(await c.req('after', { kinds: [1], limit: 1 }), [], url);  // read, not refused
      } finally {
        await c.close();
      }
    }
  });

  test('refused for other hosts, ports, schemes, paths, user info, queries, fragments, challenges', async () => {
    const port = relay.port;
    const { c, challenge } = await connectChallenged(relay);
    try {
      const cases = [
        ['the Host that came first', authEvent(member, challenge, 'ws://evil.example')],
        ['the address connected to', authEvent(member, challenge, `ws://127.0.0.1:${port}`)],
        ['another port', authEvent(member, challenge, `ws://localhost:${port + 1}`)],
        ['no port', authEvent(member, challenge, 'wss://localhost')],
        ['http', authEvent(member, challenge, `http://${domain}`)],
        ['a path', authEvent(member, challenge, `ws://${domain}/relay`)],
        ['user info', authEvent(member, challenge, `ws://evil@${domain}`)],
        ['a query', authEvent(member, challenge, `ws://${domain}/?a=b`)],
        ['a fragment', authEvent(member, challenge, `ws://${domain}#x`)],
        ['challenge with more after it', authEvent(member, `${challenge}00`, `ws://${domain}`)],
        ['challenge cut short', authEvent(member, challenge.slice(0, 8), `ws://${domain}`)],
      ];
      for (const [name, ev] of cases) {
        c.send(['AUTH', ev]);
        assert.deepEqual(await c.next((m) => m[0] === 'OK' && m[1] === ev.id),
          ['OK', ev.id, false, 'error: failed to authenticate'], name);
      }
      await assertRefusedReq(c, 'still outside', kAuthRequired);
    } finally {
      await c.close();
    }
  });
});

describe('READ_ACCESS=members', () => {
  let relay;
  let rootCookie;
  const member = keyPair();
  const outsider = keyPair();
  let stored;
  before(async () => {
    relay = await startRelay({ env: { READ_ACCESS: 'members' } });
    rootCookie = loginCookie(relay, relay.root);
    assert.equal((await invite(relay, rootCookie, member.pk)).status, 200);
    // EVENT keeps its own rules: a member publishes without AUTH.
    const c = await connect(relay.url);
    stored = sign(member.sk, { kind: 1, content: 'for members' });
    assert.deepEqual((await c.publish(stored)).slice(2), [true, '']);
    await c.close();
  });
  after(async () => { await relay.close(); });

  test('the information document says auth_required', async () => {
    const info = await request(relay, 'GET', '/', { headers: { Accept: 'application/nostr+json' } });
    assert.equal(JSON.parse(info.body).limitation.auth_required, true);
  });

  test('a REQ before AUTH is refused, with nothing stored or live leaking', async () => {
    const { c } = await connectChallenged(relay);
    try {
      await assertRefusedReq(c, 'early', kAuthRequired);
      const p = await connect(relay.url);
      const live = sign(member.sk, { kind: 1, content: 'live, for members' });
      assert.deepEqual((await p.publish(live)).slice(2), [true, '']);
      await p.close();
      assert.deepEqual((await c.drain(300)).filter((m) => m[0] === 'EVENT' || m[0] === 'EOSE'), []);
      // An outsider may still file a report without authenticating.
      const report = sign(outsider.sk, { kind: 1985, tags: [['e', stored.id, 'spam']] });
      assert.deepEqual((await c.publish(report)).slice(2), [true, '']);
    } finally {
      await c.close();
    }
  });

  test('an AUTH with a wrong challenge, relay, time or signature authenticates nobody', async () => {
    const { c, challenge } = await connectChallenged(relay);
    try {
      const good = authEvent(member, challenge, relay.url);
      const cases = [
        ['wrong challenge', authEvent(member, 'f'.repeat(16), relay.url)],
        ['wrong relay', authEvent(member, challenge, 'ws://127.0.0.1:1')],
        ['too old', authEvent(member, challenge, relay.url, { created_at: now() - 700 })],
        ['ahead', authEvent(member, challenge, relay.url, { created_at: now() + 700 })],
        ['bad signature', { ...good, sig: good.sig.replace(/^./, (x) => (x === '0' ? '1' : '0')) }],
        ['wrong kind', sign(member.sk, { kind: 1, tags: [['relay', relay.url], ['challenge', challenge]] })],
      ];
      for (const [name, ev] of cases) {
        c.send(['AUTH', ev]);
        assert.deepEqual(await c.next((m) => m[0] === 'OK' && m[1] === ev.id), ['OK', ev.id, false, 'error: failed to authenticate'], name);
        await assertRefusedReq(c, `after ${name}`, kAuthRequired);
      }
    } finally {
      await c.close();
    }
  });

  test('an outsider that authenticates is restricted', async () => {
    const c = await authenticate(relay, outsider);
    try {
      await assertRefusedReq(c, 'outsider', kRestricted);
      assert.deepEqual((await c.drain(200)).filter((m) => m[0] === 'EVENT'), []);
    } finally {
      await c.close();
    }
  });

  test('a NEG-OPEN is refused as a REQ is', async () => {
    const open = (c, id) => c.send(['NEG-OPEN', id, { kinds: [1] }, '6100000200']);  // an empty set
    const { c } = await connectChallenged(relay);
    const o = await authenticate(relay, outsider);
    const m = await authenticate(relay, member);
    try {
      open(c, 'n1');
      assert.equal((await c.next((x) => x[1] === 'n1' || x[0] === 'AUTH'))[0], 'AUTH');
      assert.deepEqual(await c.next((x) => x[1] === 'n1'), ['NEG-ERR', 'n1', kAuthRequired]);
      open(o, 'n2');
      assert.deepEqual(await o.next((x) => x[1] === 'n2'), ['NEG-ERR', 'n2', kRestricted]);
      open(m, 'n3');
      assert.equal((await m.next((x) => x[1] === 'n3'))[0], 'NEG-MSG');
    } finally {
      await Promise.all([c.close(), o.close(), m.close()]);
    }
  });

  test('AUTH and then REQ, NEG-OPEN and a protected EVENT sent without waiting are served as the member', async () => {
    // Client frames (masked text), written to the socket together in one write.
    const frame = (msg) => {
      const payload = Buffer.from(JSON.stringify(msg));
      const mask = randomBytes(4);
      const head = payload.length < 126
        ? Buffer.from([0x81, 0x80 | payload.length])
        : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff]);
      return Buffer.concat([head, mask, payload.map((b, i) => b ^ mask[i % 4])]);
    };
    for (let run = 0; run < 5; run++) {
      const { c, challenge } = await connectChallenged(relay);
      try {
        const ev = authEvent(member, challenge, relay.url);
        // A protected event: only its author, authenticated, may publish it.
        const mine = sign(member.sk, { kind: 1, tags: [['-']], content: `protected ${run}` });
        c.ws._socket.write(Buffer.concat([
          frame(['AUTH', ev]),
          frame(['REQ', 'r', { ids: [stored.id] }]),
          frame(['NEG-OPEN', 'n', { ids: [stored.id] }, '6100000200']),
          frame(['EVENT', mine]),
        ]));
        assert.deepEqual(await c.next((m) => m[0] === 'OK'), ['OK', ev.id, true, ''], `run ${run}`);
        const got = await c.next((m) => m[1] === 'r');
        assert.deepEqual([got[0], got[2]?.id], ['EVENT', stored.id], `run ${run}: ${JSON.stringify(got)}`);
        assert.deepEqual(await c.next((m) => m[1] === 'r'), ['EOSE', 'r'], `run ${run}`);
        assert.equal((await c.next((m) => m[1] === 'n'))[0], 'NEG-MSG', `run ${run}`);
        assert.deepEqual(await c.next((m) => m[0] === 'OK' && m[1] === mine.id), ['OK', mine.id, true, ''], `run ${run}`);
      } finally {
        await c.close();
      }
    }
  });

  test('nostr-tools sending its REQ right behind its AUTH is served', async () => {
    for (let run = 0; run < 5; run++) {
      const r = await Relay.connect(relay.url);
      try {
        await new Promise((resolve) => { const t = setInterval(() => r.challenge && (clearInterval(t), resolve()), 10); });
        const authed = r.auth(async (template) => finalizeEvent(template, member.sk));
        await new Promise((resolve) => setImmediate(resolve));  // the AUTH is on its way
        const result = await new Promise((resolve) => {
          const got = [];
          r.subscribe([{ ids: [stored.id] }], {
            onevent: (e) => got.push(e.id),
            oneose: () => resolve(got),
            onclose: (reason) => resolve(`closed: ${reason}`),
          });
        });
        await authed;
        assert.deepEqual(result, [stored.id], `run ${run}`);
      } finally {
        r.close();
      }
    }
  });

  test('a member after AUTH reads stored and live events', async () => {
    const c = await authenticate(relay, member);
    try {
      assert.deepEqual((await c.req('mine', { ids: [stored.id] })).map((e) => e.id), [stored.id]);
      assert.deepEqual(await c.req('live', { kinds: [1], since: now() + 1 }), []);
      const p = await connect(relay.url);
      const live = sign(relay.root.sk, { kind: 1, content: 'live', created_at: now() + 2 });
      assert.deepEqual((await p.publish(live)).slice(2), [true, '']);
      await p.close();
      assert.equal((await c.next((m) => m[0] === 'EVENT' && m[1] === 'live'))[2].id, live.id);
    } finally {
      await c.close();
    }
  });

  test('live events stop once the member authenticates as someone else or is removed', async () => {
    const leaver = keyPair();
    const removed = keyPair();
    for (const k of [leaver, removed]) assert.equal((await invite(relay, rootCookie, k.pk)).status, 200);
    const switching = await authenticate(relay, leaver);
    const goner = await authenticate(relay, removed);
    const publisher = await connect(relay.url);
    try {
      for (const c of [switching, goner]) await c.req('live', { kinds: [1], since: now() + 1 });
      const first = sign(relay.root.sk, { kind: 1, content: 'both see this', created_at: now() + 2 });
      assert.deepEqual((await publisher.publish(first)).slice(2), [true, '']);
      for (const c of [switching, goner]) assert.equal((await c.next((m) => m[0] === 'EVENT'))[2].id, first.id);

      // One authenticates anew as an outsider; the other is removed from the tree.
      switching.send(['AUTH', authEvent(outsider, switching.challenge, relay.url)]);
      assert.equal((await switching.next((m) => m[0] === 'OK'))[2], true);
      assert.equal((await removeMember(relay, rootCookie, removed.pk)).status, 200);

      const second = sign(relay.root.sk, { kind: 1, content: 'members only', created_at: now() + 2 });
      assert.deepEqual((await publisher.publish(second)).slice(2), [true, '']);
      for (const c of [switching, goner]) {
        assert.deepEqual((await c.drain(300)).filter((m) => m[0] === 'EVENT'), [], 'no live event after losing access');
        await assertRefusedReq(c, 'again', kRestricted);
      }
    } finally {
      await Promise.all([switching.close(), goner.close(), publisher.close()]);
    }
  });

  test('the pages are for logged-in members; the actions answer as before', async () => {
    const visitorPages = [
      ['visitor', undefined],
      ['outsider logged in', loginCookie(relay, outsider)],
      ['expired member login', loginCookie(relay, member, { created_at: 1 })],
    ];
    for (const path of ['/', '/reports', '/some/missing/file']) {
      for (const [who, cookie] of visitorPages) {
        const res = await request(relay, 'GET', path, { headers: cookie ? { Cookie: cookie } : {} });
        assert.equal(res.status, 200, `${who} ${path}`);
        assert.ok(res.body.startsWith('<!DOCTYPE html>\n'), `${who} ${path}`);
        // A logged-in outsider is told that its key is no member, and how one joins.
        const refusal = who === 'outsider logged in' ? 'To join, ask a member for an invite link' : kPrompt;
        assert.ok(res.body.includes(refusal), `${who} ${path}: ${res.body}`);
        assert.ok(res.body.includes("nav class="), `${who} ${path}: the frame with its login link`);
        for (const hidden of [npubEncode(relay.root.pk), npubEncode(member.pk), 'reports received', "hx-post='/add-to-whitelist'"])
          assert.ok(!res.body.includes(hidden), `${who} ${path} shows ${hidden}`);
      }
    }
    const memberCookie = loginCookie(relay, member);
    const tree = await page(relay, '/', memberCookie);
    assert.ok(tree.includes(npubEncode(member.pk)) && hasInviteForm(tree) && !tree.includes(kPrompt));
    const reports = await page(relay, '/reports', memberCookie);
    assert.ok(reports.includes('reports received') && reports.includes('spam'), reports);

    assertErrorReply(await invite(relay, undefined, keyPair().pk), 500,
      'failed to add to whitelist: pubkey  doesn\'t have permission to invite');
    assertErrorReply(await invite(relay, loginCookie(relay, outsider), keyPair().pk), 500,
      `failed to add to whitelist: pubkey ${outsider.pk} doesn't have permission to invite`);
    assertErrorReply(await removeMember(relay, undefined, member.pk), 500,
      'failed to remove from whitelist: insufficient permissions to delete this');
  });

  test("nostr-tools authenticates a member's pool by itself; an outsider's gets the reason", async () => {
    const pool = new SimplePool();
    const signer = (key) => async (template) => finalizeEvent(template, key.sk);
    try {
      pool.automaticallyAuth = () => signer(member);
      const events = await pool.querySync([relay.url], { ids: [stored.id] }, { onauth: signer(member), maxWait: 10000 });
      assert.deepEqual(events.map((e) => e.id), [stored.id]);
    } finally {
      pool.destroy();
    }
    const other = new SimplePool();
    try {
      other.automaticallyAuth = () => signer(outsider);
      const reason = await new Promise((resolve) => {
        other.subscribeMany([relay.url], { kinds: [1] }, {
          onauth: signer(outsider),
          onevent: (e) => resolve(`unexpected event ${e.id}`),
          onclose: (closes) => resolve(closes.map((c) => c.reason).join()),
          maxWait: 10000,
        });
      });
      assert.equal(reason, kRestricted);
    } finally {
      other.destroy();
    }
  });

  test('NDK signs in by its auth policy: a member reads, an outsider gets nothing', async () => {
    const read = async (key) => {
      const { stdout } = await run(process.execPath,
        [ndkReader, relay.url, Buffer.from(key.sk).toString('hex'), stored.id], { timeout: 30000 });
      return JSON.parse(stdout);
    };
    assert.deepEqual(await read(member), { events: [stored.id], closed: null });
    assert.deepEqual(await read(outsider), { events: [], closed: kRestricted });
  });
});

describe("READ_ACCESS=members: an outsider's reports and deletion requests tell it nothing", () => {
  let relay;
  let metricsPort;
  const member = keyPair();
  let stored;
  const unknownId = 'ab'.repeat(32);
  const perHour = 6;
  before(async () => {
    metricsPort = await freePort();
    relay = await startRelay({ env: { READ_ACCESS: 'members', METRICS_ADDR: `127.0.0.1:${metricsPort}`,
      MAX_OUTSIDER_REPORTS_PER_HOUR: String(perHour) } });
    assert.equal((await invite(relay, loginCookie(relay, relay.root), member.pk)).status, 200);
    const c = await connect(relay.url);
    stored = sign(member.sk, { kind: 1, content: 'a member note' });
    assert.deepEqual((await c.publish(stored)).slice(2), [true, '']);
    await c.close();
  });
  after(async () => { await relay.close(); });

  const concealed = async () => {
    const text = await (await fetch(`http://127.0.0.1:${metricsPort}/metrics`)).text();
    return Number(/^tiervale_events_total\{outcome="concealed"\} (\S+)$/m.exec(text)[1]);
  };

  test('existing and unknown targets get the same answers; only the known are stored', async () => {
    const outsider = keyPair();
    // Not authenticated, and authenticated as the outsider itself: the same.
    const anon = await connect(relay.url);
    const authed = await authenticate(relay, outsider);
    const reader = await authenticate(relay, member);
    try {
      const reportOn = (tag) => sign(outsider.sk, { kind: 1985, tags: [tag], content: 'spam' });
      const known = [reportOn(['e', stored.id]), reportOn(['p', member.pk])];
      const unknown = [reportOn(['e', unknownId]), reportOn(['p', keyPair().pk])];
      const deletions = [stored.id, unknownId].map((id) => sign(outsider.sk, { kind: 5, tags: [['e', id]] }));
      const before = await concealed();
      for (const [i, ev] of [...known, ...unknown, ...deletions].entries()) {
        const c = i % 2 ? authed : anon;
        assert.deepEqual(await c.publish(ev), ['OK', ev.id, true, ''], JSON.stringify(ev.tags));
      }
      assert.equal(await concealed(), before + unknown.length);
      const reports = await reader.req('reports', { ids: [...known, ...unknown].map((e) => e.id) });
      assert.deepEqual(reports.map((e) => e.id).sort(), known.map((e) => e.id).sort());
      assert.deepEqual((await reader.req('kept', { ids: [stored.id] })).map((e) => e.id), [stored.id]);
      for (const ev of unknown)
        await assertLogged(relay.out, 'stdout', new RegExp(`DBG report from an outsider not stored id=${ev.id} reason=`));
    } finally {
      await Promise.all([anon.close(), authed.close(), reader.close()]);
    }
  });

  test("every outsider report, refused or not, takes from its address's bucket", async () => {
    const outsider = keyPair();
    const c = await connect(relay.url);
    try {
      // The bucket is shared by the address, whatever key signs: the first test used two.
      const spent = [
        sign(outsider.sk, { kind: 1985, tags: [['t', 'no target']] }),                 // invalid report
        sign(outsider.sk, { kind: 1985, tags: [['e', stored.id]], content: 'x'.repeat(5000) }),  // too large
      ];
      for (const ev of spent) assert.equal((await c.publish(ev))[2], false);
      const last = sign(outsider.sk, { kind: 1985, tags: [['e', stored.id]] });
      assert.deepEqual(await c.publish(last),
        ['OK', last.id, false, 'rate-limited: too many reports from your address, try again later']);
      // Refused alike for an unknown target.
      const probe = sign(outsider.sk, { kind: 1985, tags: [['e', unknownId]] });
      assert.deepEqual((await c.publish(probe)).slice(2),
        [false, 'rate-limited: too many reports from your address, try again later']);
    } finally {
      await c.close();
    }
  });
});
