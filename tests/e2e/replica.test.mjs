// Read replicas (REPLICA_OF): two replicas follow one primary on loopback: what the
// primary deletes goes from both, its members are theirs, writes and changes are refused
// with the primary's address; a forged member list and an empty primary are refused.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { connect, freePort, keyPair, plain, sign, startRelay } from './lib/harness.mjs';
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
  const challenge = await c.greeting;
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

// A primary of the test's own: an information document naming self, and member lists
// (kind 13534) made by the test, which may be signed by another key; reconciliation is
// refused, so only the member lists matter.
async function startFakePrimary(selfKey) {
  const port = await freePort();
  const fake = { url: `ws://127.0.0.1:${port}`, lists: [] };
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/nostr+json' });
    res.end(JSON.stringify({ name: 'fake primary', self: selfKey.pk }));
  });
  const wss = new WebSocketServer({ server });
  wss.on('connection', (ws) => ws.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    if (msg[0] === 'REQ') {
      for (const e of fake.lists) ws.send(JSON.stringify(['EVENT', msg[1], e]));
      ws.send(JSON.stringify(['EOSE', msg[1]]));
    } else if (msg[0] === 'NEG-OPEN') {
      ws.send(JSON.stringify(['NEG-ERR', msg[1], 'blocked: not here']));
    }
  }));
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  fake.close = () => { for (const c of wss.clients) c.terminate(); return new Promise((r) => server.close(r)); };
  return fake;
}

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
      // No round has been good (the fake refuses reconciliation): past three intervals
      // the replica says so.
      await waitFor('/healthz 503', async () => {
        const res = await fetch(`http://127.0.0.1:${metricsPort}/healthz`);
        const body = await res.text();
        return (res.status === 503 && /^no good round with the primary for \d+ s \(the most is 3 intervals, 3 s\)/.test(body)) || `${res.status} ${body}`;
      });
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

    // The same replica, now following a primary that holds nothing.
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
