// Relay-to-relay sync: a replica with SYNC_FROM keeps up with a primary that goes on
// receiving events, replaceable rules included, logging one line per round.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { WebSocketServer } from 'ws';
import { connect, dirWithRelayKey, keyPair, plain, sign, startRelay } from './lib/harness.mjs';

const relays = [];
after(async () => {
  for (const r of relays) await r.close();
});

async function start(options) {
  const r = await startRelay(options);
  relays.push(r);
  return r;
}

// Every stored event of the filter, paged past the relay's 500 per query.
async function allStored(client, filter) {
  const out = [];
  let until;
  for (;;) {
    const page = await client.req(`all-${out.length}`, { ...filter, limit: 500, ...(until ? { until } : {}) });
    const fresh = page.filter((e) => !out.some((o) => o.id === e.id));
    out.push(...fresh);
    if (fresh.length === 0) return out;
    until = Math.min(...page.map((e) => e.created_at));
  }
}

async function waitFor(what, check, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const last = await check();
    if (last === true) return;
    if (Date.now() > deadline) assert.fail(`${what}: ${last}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

test('a replica with SYNC_FROM catches up with a primary that keeps receiving events', { timeout: 120000 }, async () => {
  const primary = await start();
  const writer = await connect(primary.url);
  const publish = async (template) => {
    const e = sign(primary.root.sk, template);
    assert.equal((await writer.publish(e))[2], true);
    return e;
  };
  const base = Math.floor(Date.now() / 1000) - 10000;
  for (let i = 0; i < 300; i++) await publish({ kind: 1, content: `before ${i}`, created_at: base + i });
  const firstProfile = await publish({ kind: 0, content: '{"name":"first"}', created_at: base });

  const replica = await start({ root: primary.root, env: { SYNC_FROM: primary.url, SYNC_INTERVAL: '1' } });
  // The primary goes on receiving while the replica pulls.
  for (let i = 0; i < 200; i++) {
    await publish({ kind: 1, content: `during ${i}`, created_at: base + 300 + i });
    if (i % 50 === 0) await new Promise((r) => setTimeout(r, 300));
  }
  const lastProfile = await publish({ kind: 0, content: '{"name":"last"}', created_at: base + 1 });

  const reader = await connect(replica.url);
  const want = (await allStored(writer, {})).map((e) => e.id).sort();
  assert.equal(want.length, 501);
  await waitFor('the replica holds what the primary holds', async () => {
    const have = (await allStored(reader, {})).map((e) => e.id).sort();
    return JSON.stringify(have) === JSON.stringify(want) || `${have.length} of ${want.length}`;
  });
  const profiles = await reader.req('profile', { kinds: [0], authors: [primary.root.pk] });
  assert.deepEqual(profiles.map((e) => e.id), [lastProfile.id], 'the older profile was replaced');
  assert.notEqual(firstProfile.id, lastProfile.id);

  const rounds = plain(replica.out.stdout).split('\n').filter((l) => l.includes('synced from relay'));
  assert.ok(rounds.length >= 2, replica.out.stdout);
  assert.match(rounds[0], new RegExp(`relay=${primary.url}`));
  assert.match(rounds[0], /need=\d+ .*stored=\d+/);
  reader.close();
  writer.close();
});

test('a primary that cannot be reached is one failed round, logged, and the replica serves on', { timeout: 60000 }, async () => {
  const replica = await start({ env: { SYNC_FROM: 'ws://127.0.0.1:9', SYNC_INTERVAL: '1' } });
  await waitFor('a failed round is logged', () =>
    plain(replica.out.stdout).includes('sync from relay failed') || 'no line yet');
  assert.match(plain(replica.out.stdout), /sync from relay failed error=.*relay=ws:\/\/127\.0\.0\.1:9/);
  const c = await connect(replica.url);
  assert.deepEqual(await c.req('x', { kinds: [1] }), []);
  c.close();
});

// A relay that never lets a reconciliation finish: every NEG-OPEN and NEG-MSG is answered
// with one range over everything under a fingerprint that matches nothing.
async function startHostileRelay() {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((resolve) => wss.once('listening', resolve));
  const hostile = { url: `ws://127.0.0.1:${wss.address().port}`, rounds: 0, closed: false };
  wss.on('connection', (ws) => ws.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    if (msg[0] === 'NEG-CLOSE') hostile.closed = true;
    if (msg[0] !== 'NEG-OPEN' && msg[0] !== 'NEG-MSG') return;
    hostile.rounds++;
    ws.send(JSON.stringify(['NEG-MSG', msg[1], `61000001${randomBytes(16).toString('hex')}`]));
  }));
  hostile.close = () => {
    for (const ws of wss.clients) ws.terminate();
    return new Promise((resolve) => wss.close(resolve));
  };
  return hostile;
}

test('a relay that never agrees is abandoned at the round bound while the next listed one is synced', { timeout: 120000 }, async () => {
  const hostile = await startHostileRelay();
  try {
    const primary = await start();
    const writer = await connect(primary.url);
    const note = sign(primary.root.sk, { kind: 1, content: 'from the honest primary' });
    assert.equal((await writer.publish(note))[2], true);
    writer.close();
    const replica = await start({
      root: primary.root,
      env: { SYNC_FROM: `${hostile.url},${primary.url}`, SYNC_INTERVAL: '3600' },
    });
    const reader = await connect(replica.url);
    await waitFor('the primary\'s event reaches the replica', async () =>
      (await reader.req(`n${Date.now()}`, { ids: [note.id] })).length === 1 || 'not yet');
    reader.close();
    await waitFor('the hostile round is abandoned and logged', () =>
      plain(replica.out.stdout).includes(`relay=${hostile.url}`) || 'no line yet');
    const line = plain(replica.out.stdout).split('\n').find((l) => l.includes(`relay=${hostile.url}`));
    assert.match(line, /sync from relay failed error="?reconciliation abandoned after 2000 rounds: the most is 2000/);
    assert.match(line, /rounds=2000/);
    assert.ok(hostile.rounds <= 2001, `${hostile.rounds} rounds`);
    await waitFor('the abandoned session is closed', () => hostile.closed || 'no NEG-CLOSE');
  } finally {
    await hostile.close();
  }
});

test('SYNC_FROM reads a members-only relay as the key it lists in REPLICA_KEYS', { timeout: 60000 }, async () => {
  const [listed, unlisted] = [keyPair(), keyPair()];
  const source = await start({ env: { READ_ACCESS: 'members', REPLICA_KEYS: listed.pk } });
  const writer = await connect(source.url);
  const note = sign(source.root.sk, { kind: 1, content: 'members only' });
  assert.equal((await writer.publish(note))[2], true);
  writer.close();
  const env = { SYNC_FROM: source.url, SYNC_INTERVAL: '1' };
  const reader = await start({ root: source.root, dir: dirWithRelayKey(listed), env });
  const refused = await start({ root: source.root, dir: dirWithRelayKey(unlisted), env });
  await waitFor('the listed relay synced', () => /INF synced from relay .*stored=1$/m.test(plain(reader.out.stdout)) || plain(reader.out.stdout), 15000);
  const c = await connect(reader.url);
  assert.deepEqual((await c.req('n', { ids: [note.id] })).map((e) => e.id), [note.id]);
  c.close();
  await waitFor('the unlisted relay refused', () =>
    /WRN sync from relay failed error=the relay ended the reconciliation: restricted: you are not a member of this relay /.test(plain(refused.out.stdout)) || 'not yet');
});
