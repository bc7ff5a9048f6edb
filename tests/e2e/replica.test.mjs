// Read replicas (REPLICA_OF): two replicas follow one primary on loopback: what the
// primary deletes goes from both, its members are theirs, writes and changes are refused
// with the primary's address; a forged member list and an empty primary are refused.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync, rmSync } from 'node:fs';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { connect, dirWithRelayKey, freePort, keyPair, plain, sign, startRelay } from './lib/harness.mjs';
import { loginCookie } from './lib/web_login.mjs';
import { request, page, invite, removeMember } from './lib/web.mjs';
import { rpc } from './lib/management.mjs';

const relays = [];
after(async () => {
  for (const r of relays) await r.close();
});

async function start(options) {
  const r = await startRelay(options);
  relays.push(r);
  return r;
}

async function waitFor(what, check, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const last = await check();
    if (last === true) return;
    if (Date.now() > deadline) assert.fail(`${what}: ${last}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const rounds = (relay) => plain(relay.out.stdout).split('\n').filter((l) => l.includes('replica round'));

// Waits for the replica to begin and finish a round after this moment.
async function nextRound(relay) {
  const seen = rounds(relay).length;
  await waitFor('two more rounds', () => rounds(relay).length >= seen + 2 || `${rounds(relay).length - seen} more`);
}

const replicaEnv = (primary, extra = {}) => ({ REPLICA_OF: primary.url, SYNC_INTERVAL: '1', ...extra });

// A connection authenticated as key with NIP-42.
async function authenticated(relay, key) {
  const c = await connect(relay.url);
  const challenge = (await c.next((m) => m[0] === 'AUTH'))[1];
  const ev = sign(key.sk, { kind: 22242, content: '', tags: [['relay', relay.url], ['challenge', challenge]] });
  c.send(['AUTH', ev]);
  assert.equal((await c.next((m) => m[0] === 'OK' && m[1] === ev.id))[2], true);
  return c;
}

// Whether key may read the members-only relay: its REQ is answered, not CLOSED.
async function mayRead(relay, key) {
  const c = await authenticated(relay, key);
  try {
    await c.req('r', { limit: 1 });
    return true;
  } catch (e) {
    if (/CLOSED/.test(e.message)) return false;
    throw e;
  } finally {
    c.close();
  }
}

describe('a primary with two replicas', () => {
  let primary, replicas, writer;
  const author = keyPair();
  const base = Math.floor(Date.now() / 1000) - 1000;

  before(async () => {
    primary = await start();
    writer = await connect(primary.url);
    // The author writes as a member of the primary.
    assert.equal((await invite(primary, loginCookie(primary, primary.root), author.pk)).status, 200);
    for (let i = 0; i < 40; i++)
      assert.equal((await writer.publish(sign(author.sk, { kind: 1, content: `note ${i}`, created_at: base + i })))[2], true);
    replicas = [];
    for (let i = 0; i < 2; i++) {
      const metricsPort = await freePort();
      const r = await start({ root: primary.root, env: replicaEnv(primary, { METRICS_ADDR: `127.0.0.1:${metricsPort}` }) });
      r.metrics = `http://127.0.0.1:${metricsPort}`;
      replicas.push(r);
    }
  });
  after(() => writer.close());

  test('what the primary deletes (kind 5, a replaced version, a moderator) goes from both replicas within a round', { timeout: 90000 }, async () => {
    const byKind5 = sign(author.sk, { kind: 1, content: 'to be withdrawn', created_at: base + 100 });
    const oldProfile = sign(author.sk, { kind: 0, content: '{"name":"old"}', created_at: base + 100 });
    const moderated = sign(author.sk, { kind: 1, content: 'to be removed by a moderator', created_at: base + 101 });
    for (const e of [byKind5, oldProfile, moderated]) assert.equal((await writer.publish(e))[2], true);
    const targets = [byKind5, oldProfile, moderated].map((e) => e.id);
    const readers = await Promise.all(replicas.map((r) => connect(r.url)));
    await waitFor('both replicas hold the three events', async () => {
      for (const c of readers) if ((await c.req('t', { ids: targets })).length !== 3) return 'not yet';
      return true;
    });

    // The three deletions, then every replica's next round.
    assert.equal((await writer.publish(sign(author.sk, { kind: 5, content: '', tags: [['e', byKind5.id]] })))[2], true);
    const newProfile = sign(author.sk, { kind: 0, content: '{"name":"new"}', created_at: base + 200 });
    assert.equal((await writer.publish(newProfile))[2], true);
    const ban = await rpc(primary, primary.root, 'banevent', [moderated.id, 'spam']);
    assert.equal(ban.status, 200, JSON.stringify(ban.body));
    assert.deepEqual(await writer.req('gone', { ids: targets }), [], 'the primary deleted all three');
    await Promise.all(replicas.map(nextRound));

    for (const [i, c] of readers.entries()) {
      assert.deepEqual(await c.req('t2', { ids: targets }), [], `replica ${i} still serves a deleted event`);
      assert.deepEqual((await c.req('p', { kinds: [0], authors: [author.pk] })).map((e) => e.id), [newProfile.id]);
      assert.equal((await c.req('n', { kinds: [1], authors: [author.pk], limit: 500 })).length, 40);
      c.close();
    }
    const line = rounds(replicas[0]).find((l) => /deleted=[1-9]/.test(l));
    assert.ok(line, replicas[0].out.stdout);
    assert.match(line, /relay=ws:\/\/127\.0\.0\.1:\d+ .*stored=\d+/);
  });

  test('writes and changes are refused with the primary\'s address; nothing is written to the membership file', async () => {
    const [replica] = replicas;
    const c = await connect(replica.url);
    const note = sign(author.sk, { kind: 1, content: 'to a replica' });
    assert.deepEqual(await c.publish(note), ['OK', note.id, false,
      `restricted: this relay is a read replica; publish to ${primary.url}`]);
    const join = sign(keyPair().sk, { kind: 28934, content: '', tags: [['-'], ['claim', 'code']] });
    const joinOk = await c.publish(join);
    assert.equal(joinOk[2], false);
    c.close();

    const refusal = `this relay is a read replica: the member tree is kept on the primary, ${primary.http}`;
    const root = loginCookie(replica, primary.root);
    for (const route of ['/add-to-whitelist', '/remove-from-whitelist', '/invite-link', '/reports/delete-event']) {
      const res = await request(replica, 'POST', route, {
        headers: { 'Content-Type': 'application/x-www-form-urlencoded', Cookie: root },
        body: `pubkey=${author.pk}`,
      });
      assert.equal(res.status, 403, route);
      assert.equal(res.body, `${refusal}\n`, route);
    }
    const call = await rpc(replica, primary.root, 'allowpubkey', [keyPair().pk]);
    assert.equal(call.status, 403);
    assert.deepEqual(call.body, { error: refusal });

    const tree = await page(replica, '/', root);
    assert.match(tree, /This relay is a read replica/);
    assert.ok(tree.includes(primary.http), 'the note names the primary');
    assert.ok(tree.includes(author.pk.slice(0, 8)) || tree.includes('npub'), 'the members are listed');
    assert.ok(!tree.includes("hx-post='/add-to-whitelist'"), 'no invite form');
    assert.equal(existsSync(path.join(replica.dir, 'users.json')), false, 'no membership file');
  });

  test('/healthz and the metrics tell the rounds', async () => {
    const [replica] = replicas;
    const health = await fetch(`${replica.metrics}/healthz`);
    assert.equal(health.status, 200);
    const text = await (await fetch(`${replica.metrics}/metrics`)).text();
    for (const series of ['tiervale_replica_lag_seconds', 'tiervale_replica_round_pulled_events',
      'tiervale_replica_round_deleted_events', 'tiervale_replica_rounds_total{outcome="good"}'])
      assert.ok(text.includes(series), series);
    const lag = Number(text.match(/^tiervale_replica_lag_seconds (\S+)$/m)[1]);
    assert.ok(lag >= 0 && lag < 30, `lag ${lag}`);
  });
});

describe('members of a READ_ACCESS=members replica', () => {
  test('a member invited on the primary may read after a round, one removed no longer', { timeout: 90000 }, async () => {
    const primary = await start();
    const replica = await start({ root: primary.root, env: replicaEnv(primary, { READ_ACCESS: 'members' }) });
    const [newcomer, leaving] = [keyPair(), keyPair()];
    const root = loginCookie(primary, primary.root);
    assert.equal((await invite(primary, root, leaving.pk)).status, 200);
    await nextRound(replica);
    assert.equal(await mayRead(replica, leaving), true, 'a member of the primary reads the replica');
    assert.equal(await mayRead(replica, newcomer), false);

    assert.equal((await invite(primary, root, newcomer.pk)).status, 200);
    assert.equal((await removeMember(primary, root, leaving.pk)).status, 200);
    await nextRound(replica);
    assert.equal(await mayRead(replica, newcomer), true, 'the invited member reads');
    assert.equal(await mayRead(replica, leaving), false, 'the removed member no longer reads');
    const log = plain(replica.out.stdout);
    assert.match(log, new RegExp(`member invited by=[0-9a-f]{64} pubkey=${newcomer.pk} via=replica`));
    assert.match(log, new RegExp(`member removed by=[0-9a-f]{64} pubkey=${leaving.pk} .*via=replica`));
  });
});

describe('a READ_ACCESS=members primary and its replicas', () => {
  test('a listed replica reads everything and follows the members; an unlisted one is refused', { timeout: 90000 }, async () => {
    const [listedKey, unlistedKey] = [keyPair(), keyPair()];
    const primary = await start({ env: { READ_ACCESS: 'members', REPLICA_KEYS: listedKey.pk } });
    const root = loginCookie(primary, primary.root);
    const [member, later] = [keyPair(), keyPair()];
    assert.equal((await invite(primary, root, member.pk)).status, 200);
    const writer = await connect(primary.url);
    const note = sign(member.sk, { kind: 1, content: 'for members only' });
    assert.equal((await writer.publish(note))[2], true);
    writer.close();

    const metricsPort = await freePort();
    const members = { READ_ACCESS: 'members', METRICS_ADDR: `127.0.0.1:${metricsPort}` };
    const replica = await start({ root: primary.root, dir: dirWithRelayKey(listedKey), env: replicaEnv(primary, members) });
    const outsider = await start({ root: primary.root, dir: dirWithRelayKey(unlistedKey), env: replicaEnv(primary, { READ_ACCESS: 'members' }) });
    await nextRound(replica);
    assert.equal(await mayRead(replica, member), true, 'a member of the primary reads the replica');
    const reader = await authenticated(replica, member);
    assert.deepEqual((await reader.req('n', { ids: [note.id] })).map((e) => e.id), [note.id], 'the replica holds the note');
    reader.close();
    assert.equal(await mayRead(replica, later), false);
    assert.equal(await mayRead(primary, listedKey), true, 'the replica key reads the primary');
    assert.ok(!(await page(primary, '/', root)).includes(listedKey.pk.slice(0, 16)), 'the replica key is no member');
    const refusal = await connect(primary.url);
    const write = sign(listedKey.sk, { kind: 1, content: 'a replica key publishes nothing' });
    assert.equal((await refusal.publish(write))[2], false);
    refusal.close();

    assert.equal((await invite(primary, root, later.pk)).status, 200);
    assert.equal((await removeMember(primary, root, member.pk)).status, 200);
    await nextRound(replica);
    assert.equal(await mayRead(replica, later), true, 'the invited member reads');
    assert.equal(await mayRead(replica, member), false, 'the removed member no longer reads');
    assert.equal((await fetch(`http://127.0.0.1:${metricsPort}/healthz`)).status, 200);

    await nextRound(outsider);
    const log = plain(outsider.out.stdout);
    assert.match(log, /WRN replica round failed error=the relay ended the reconciliation: restricted: you are not a member of this relay /);
    assert.match(log, /WRN replica: the primary's member list refused; the old list is kept error=the primary's member list could not be read: CLOSED: restricted: you are not a member of this relay /);
    const c = await authenticated(outsider, primary.root);
    assert.deepEqual(await c.req('x', { ids: [note.id] }), [], 'nothing reached the unlisted replica');
    c.close();
  });
});

// A primary of the test's own: an information document naming fake.self, member lists
// (kind 13534) made by the test, which may be signed by another key, and events it
// reconciles (NIP-77) and serves by id; it may withhold them (dropFetches) or keep only
// a share of them after each reconciliation (keep), eroding its replica's store.
async function startFakePrimary(selfKey) {
  const port = await freePort();
  const fake = { url: `ws://127.0.0.1:${port}`, self: selfKey, lists: [], events: [], dropFetches: false, keep: 1 };
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/nostr+json' });
    res.end(JSON.stringify({ name: 'fake primary', self: fake.self.pk }));
  });
  const wss = new WebSocketServer({ server });
  const known = new Map();
  wss.on('connection', (ws) => {
    const send = (msg) => ws.send(JSON.stringify(msg));
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg[0] === 'REQ') {
        const [, subId, ...filters] = msg;
        for (const f of filters) {
          if (f.kinds?.includes(13534)) for (const e of fake.lists) send(['EVENT', subId, e]);
          if (f.ids && !fake.dropFetches) for (const e of fake.events) known.set(e.id, e);
          // What it named before eroding is still served.
          if (f.ids && !fake.dropFetches) for (const id of f.ids) if (known.has(id)) send(['EVENT', subId, known.get(id)]);
        }
        send(['EOSE', subId]);
      } else if (msg[0] === 'NEG-OPEN') {
        for (const e of fake.events) known.set(e.id, e);
        send(['NEG-MSG', msg[1], allIds(fake.events)]);
        fake.events = fake.events.slice(0, Math.ceil(fake.events.length * fake.keep));
      }
    });
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  fake.close = () => { for (const c of wss.clients) c.terminate(); return new Promise((r) => server.close(r)); };
  return fake;
}

// A whole negentropy answer in one message: the full range (an infinite bound) as the
// list of every id held, which ends the reconciliation at its first round.
function allIds(events) {
  const varint = (n) => {
    const out = [n & 0x7f];
    for (n >>= 7; n > 0; n >>= 7) out.unshift((n & 0x7f) | 0x80);
    return Buffer.from(out).toString('hex');
  };
  return `61${'0000'}${varint(2)}${varint(events.length)}${events.map((e) => e.id).join('')}`;
}

// A replica of fake with a metrics listener; m.health() and m.rounds(outcome) read it.
async function replicaOfFake(fake, extra = {}, options = {}) {
  const metricsPort = await freePort();
  const replica = await start({ ...options, env: replicaEnv(fake, { METRICS_ADDR: `127.0.0.1:${metricsPort}`, ...extra }) });
  const base = `http://127.0.0.1:${metricsPort}`;
  replica.health = async () => { const res = await fetch(`${base}/healthz`); return `${res.status} ${await res.text()}`; };
  replica.roundsBy = async (outcome) => {
    const text = await (await fetch(`${base}/metrics`)).text();
    return Number(text.match(new RegExp(`^tiervale_replica_rounds_total\\{outcome="${outcome}"\\} (\\S+)$`, 'm'))?.[1] ?? 0);
  };
  return replica;
}

const notes = (key, n) => Array.from({ length: n }, (_, i) =>
  sign(key.sk, { kind: 1, content: `note ${i}`, created_at: Math.floor(Date.now() / 1000) - 1000 + i }));

const memberList = (key, members) => sign(key.sk, {
  kind: 13534, content: '', tags: [['-'], ...members.map((m) => ['member', m.pk])],
});

describe('a replica checks what its primary sends', () => {
  test('a member list signed by another key is refused with a log line, the old list kept', { timeout: 60000 }, async () => {
    const self = keyPair();
    const fake = await startFakePrimary(self);
    const [kept, forged] = [keyPair(), keyPair()];
    fake.lists = [memberList(self, [kept])];
    const metricsPort = await freePort();
    const replica = await start({ env: replicaEnv(fake, { READ_ACCESS: 'members', METRICS_ADDR: `127.0.0.1:${metricsPort}` }) });
    try {
      await waitFor('the genuine list taken', () =>
        /replica: took the primary's member list members=2 /.test(plain(replica.out.stdout)) || 'not yet');
      assert.equal(await mayRead(replica, kept), true);

      const other = keyPair();
      fake.lists = [memberList(other, [forged])];
      await waitFor('the forged list refused', () =>
        plain(replica.out.stdout).includes(`member list signed by ${other.pk}, not by the primary's key ${self.pk}`) || 'not yet');
      assert.match(plain(replica.out.stdout), /WRN replica: the primary's member list refused; the old list is kept/);
      assert.equal(await mayRead(replica, kept), true, 'the old list is kept');
      assert.equal(await mayRead(replica, forged), false, 'the forged list is not taken');
      // No round has been good since (a refused list fails the round): past three
      // intervals the replica says so.
      await waitFor('/healthz 503', async () => {
        const res = await fetch(`http://127.0.0.1:${metricsPort}/healthz`);
        const body = await res.text();
        return (res.status === 503 && /^no good round with the primary for \d+ s \(the most is 3 intervals, 3 s\)/.test(body)) || `${res.status} ${body}`;
      });
    } finally {
      await fake.close();
    }
  });

  test('the primary\'s key is pinned: a document naming another is refused until the operator names it', { timeout: 60000 }, async () => {
    const [first, second] = [keyPair(), keyPair()];
    const fake = await startFakePrimary(first);
    const [kept, theirs] = [keyPair(), keyPair()];
    fake.lists = [memberList(first, [kept])];
    fake.events = notes(first, 5);
    try {
      const replica = await replicaOfFake(fake, { READ_ACCESS: 'members' }, { keepDir: true });
      await waitFor('a good round', async () => (await replica.roundsBy('good')) > 0 || 'not yet');
      assert.match(plain(replica.out.stdout), new RegExp(`INF replica: pinned the primary's relay key path=\\S+primary-self self=${first.pk}`));

      // Whoever answers now names another key, and signs a list with it.
      fake.self = second;
      fake.lists = [memberList(second, [theirs])];
      fake.events = fake.events.slice(0, 1);  // within the deletion bounds
      const refusal = `the primary's information document names the key ${second.pk}, not the pinned key ${first.pk}`;
      await waitFor('the new key refused', () => plain(replica.out.stdout).includes(refusal) || 'not yet');
      assert.match(plain(replica.out.stdout), new RegExp(`WRN replica: the primary names another relay key; nothing is taken from it error=${refusal}`));
      assert.match(plain(replica.out.stdout), new RegExp(`WRN replica round failed error=${refusal}`));
      await waitFor('/healthz 503', async () => /^503 no good round/.test(await replica.health()) || replica.health());
      assert.ok((await replica.roundsBy('failed')) > 0);
      assert.equal(await mayRead(replica, kept), true, 'the old list is kept');
      assert.equal(await mayRead(replica, theirs), false);
      const c = await authenticated(replica, kept);
      assert.equal((await c.req('n', { limit: 10 })).length, 5, 'nothing deleted on the word of another key');
      c.close();
      await replica.stop();

      // The operator names the new key.
      const again = await replicaOfFake(fake, { READ_ACCESS: 'members', PRIMARY_SELF: second.pk }, { dir: replica.dir });
      await waitFor('a good round', async () => (await again.roundsBy('good')) > 0 || 'not yet');
      assert.equal(await mayRead(again, theirs), true);
      assert.match(plain(again.out.stdout), /INF replica round .*deleted=4 /);
    } finally {
      await fake.close();
    }
  });

  test('a primary that names events and withholds them fails its rounds; nothing counts as refused', { timeout: 60000 }, async () => {
    const self = keyPair();
    const fake = await startFakePrimary(self);
    fake.lists = [memberList(self, [])];
    fake.events = notes(self, 30);
    fake.dropFetches = true;
    try {
      const replica = await replicaOfFake(fake);
      await waitFor('/healthz 503', async () => /^503 no good round/.test(await replica.health()) || replica.out.stdout);
      const line = rounds(replica).at(-1);
      assert.match(line, /WRN replica round failed error=the relay did not deliver 30 of the 30 events it named /);
      assert.match(line, / missing=30 need=30 refused=0 /);
      assert.equal(await replica.roundsBy('good'), 0);
      assert.ok((await replica.roundsBy('failed')) > 0);
    } finally {
      await fake.close();
    }
  });

  test('a primary that drops a few events each round cannot erode its replica past the daily share', { timeout: 60000 }, async () => {
    const self = keyPair();
    const fake = await startFakePrimary(self);
    fake.lists = [memberList(self, [])];
    fake.events = notes(self, 200);
    fake.keep = 0.95;  // each round's answer keeps 95 % of the last
    try {
      const replica = await replicaOfFake(fake);
      const refused = /WRN replica: the primary lacks too many of this replica's events; nothing deleted events=(\d+) most="?(\d+) in 24 hours \((\d+) deleted already\)/;
      await waitFor('a deletion refused', () => refused.test(plain(replica.out.stdout)) || 'not yet');
      const [, events, most, already] = plain(replica.out.stdout).match(refused).map(Number);
      assert.ok(already > 0 && already <= 20, `${already} deleted, the most a tenth of the 200`);
      assert.equal(most, Math.floor(events / 10), 'a tenth of the events a day');
      await nextRound(replica);
      const c = await connect(replica.url);
      assert.equal((await c.req('n', { limit: 500 })).length, 200 - already, 'nothing more deleted');
      c.close();
      assert.match(rounds(replica).at(-1), /WRN replica round failed error=deletions refused: \d+ would be deleted, the most is .* deleted=0 /);
      await waitFor('/healthz 503', async () => /^503 no good round/.test(await replica.health()) || replica.health());
      assert.ok((await replica.roundsBy('failed')) > 0);
    } finally {
      await fake.close();
    }
  });

  test('a large first list is one log line; a list over the read bound is refused with that cause', { timeout: 60000 }, async () => {
    const self = keyPair();
    const fake = await startFakePrimary(self);
    const many = Array.from({ length: 20000 }, (_, i) => ({ pk: i.toString(16).padStart(64, '0') }));
    fake.lists = [memberList(self, many)];
    try {
      const replica = await replicaOfFake(fake);
      await waitFor('the list taken', () => /replica: took the primary's member list members=\d+ /.test(plain(replica.out.stdout)) || 'not yet');
      await nextRound(replica);
      assert.equal(plain(replica.out.stdout).split('\n').filter((l) => /member invited|member removed/.test(l)).length, 0,
        'the first list is no change, and the same list again none either');

      fake.lists = [sign(self.sk, { kind: 13534, content: 'x'.repeat(7_500_000), tags: [['-']] })];
      const cause = "the primary's member list could not be read: a message over 4194304 bytes";
      await waitFor('the round failed', () => plain(replica.out.stdout).includes(`WRN replica round failed error=member list: ${cause}`) || 'not yet');
      assert.match(plain(replica.out.stdout), new RegExp(`WRN replica: the primary's member list refused; the old list is kept error=${cause}`));
    } finally {
      await fake.close();
    }
  });

  test('a replica whose primary never answers still stops at once, and says it is unhealthy', { timeout: 60000 }, async () => {
    const port = await freePort();
    const silent = http.createServer(() => {});  // takes every request, answers none
    await new Promise((resolve) => silent.listen(port, '127.0.0.1', resolve));
    try {
      const metricsPort = await freePort();
      const replica = await start({ env: replicaEnv({ url: `ws://127.0.0.1:${port}` }, { METRICS_ADDR: `127.0.0.1:${metricsPort}` }) });
      await waitFor('/healthz 503', async () => (await fetch(`http://127.0.0.1:${metricsPort}/healthz`)).status === 503 || 'not yet');
      assert.equal(await replica.stop(), 0, 'stopped by its signal, not killed');
    } finally {
      silent.closeAllConnections();
      await new Promise((r) => silent.close(r));
    }
  });

  test('a primary answering an empty set does not empty its replica', { timeout: 90000 }, async () => {
    const primary = await start();
    const writer = await connect(primary.url);
    for (let i = 0; i < 30; i++)
      assert.equal((await writer.publish(sign(primary.root.sk, { kind: 1, content: `kept ${i}` })))[2], true);
    writer.close();
    const replica = await start({ root: primary.root, keepDir: true, env: replicaEnv(primary) });
    const reader = await connect(replica.url);
    await waitFor('the replica holds the 30', async () => (await reader.req('a', { limit: 100 })).length === 30 || 'not yet');
    reader.close();
    await replica.stop();

    // The same replica, now following a primary that holds nothing (and has another key:
    // the operator lets the replica pin the new one).
    rmSync(path.join(replica.dir, 'db', 'primary-self'));
    const empty = await start();
    const again = await start({ root: primary.root, dir: replica.dir, env: replicaEnv(empty) });
    await nextRound(again);
    const log = plain(again.out.stdout);
    assert.match(log, /WRN replica: the primary lacks too many of this replica's events; nothing deleted .*would_delete=30/);
    const c = await connect(again.url);
    assert.equal((await c.req('b', { limit: 100 })).length, 30);
    c.close();
    const health = rounds(again).at(-1);
    assert.match(health, /deleted=0/);
  });
});
