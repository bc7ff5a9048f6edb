// Membership in the relay protocol, driven by nostr-tools' Relay answering the relay's AUTH
// itself (its onauth hook): invite codes asked for with a REQ, claimed with a join request,
// the relay's own 8000/8001 seen live, the generated member list, leaving, every refusal
// at its edge, codes across a restart, and the relay's key file at start-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { finalizeEvent, verifyEvent } from 'nostr-tools/pure';
import { bytesToHex } from 'nostr-tools/utils';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { startRelay, spawnRelay, relayEnv, freePort, keyPair, sign, connect, plain, assertLogged } from './lib/harness.mjs';
import { invite, removeMember, members } from './lib/web.mjs';
import { loginCookie } from './lib/web_login.mjs';

useWebSocketImplementation(WebSocket);

const kAuthorOnly = 'auth-required: this event may only be published by its author';
const now = () => Math.floor(Date.now() / 1000);

// A relay whose membership file holds tree (member -> inviter) besides the root.
async function relayWith(tree, env = {}) {
  const root = keyPair();
  const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-nip43-'));
  writeFileSync(path.join(dir, 'users.json'), JSON.stringify({ [root.pk]: '', ...tree(root) }));
  return startRelay({ root, dir, env });
}

async function selfOf(relay) {
  const res = await fetch(relay.http, { headers: { Accept: 'application/nostr+json' } });
  return (await res.json()).self;
}

// A nostr-tools connection that signs the relay's AUTH challenges as key.
async function client(relay, key) {
  const r = await Relay.connect(relay.url);
  r.onauth = async (template) => finalizeEvent(template, key.sk);
  return r;
}

// One REQ to EOSE: { events } or { closed: reason }.
function once(r, filters) {
  return new Promise((resolve) => {
    const events = [];
    const sub = r.subscribe(filters, {
      onevent: (e) => events.push(e),
      oneose: () => { resolve({ events }); sub.close(); },  // closing calls onclose
      onclose: (reason) => resolve({ closed: reason }),
    });
  });
}

// As a client does it: the first REQ meets auth-required, the library authenticates on the
// AUTH that came with it, and the REQ is sent again.
async function afterAuth(r, attempt) {
  const first = await attempt();
  if (!String(first.closed ?? first.message ?? '').startsWith('auth-required:')) return { first, then: first };
  await r.authPromise;
  return { first, then: await attempt() };
}

async function askCode(r) {
  const { then } = await afterAuth(r, () => once(r, [{ kinds: [28935] }]));
  if (then.closed) return { closed: then.closed };
  assert.equal(then.events.length, 1);
  const [event] = then.events;
  return { event, code: event.tags.find((t) => t[0] === 'claim')[1] };
}

// Publishes and resolves with { ok, message } (nostr-tools rejects a refusal).
async function publishOutcome(r, event) {
  try {
    return { ok: true, message: await r.publish(event) };
  } catch (e) {
    return { ok: false, message: e.message };
  }
}

const joinRequest = (key, code, extra = {}) =>
  sign(key.sk, { kind: 28934, tags: [['-'], ['claim', code]], ...extra });
const leaveRequest = (key, extra = {}) => sign(key.sk, { kind: 28936, tags: [['-']], ...extra });

// Joins as key with code, authenticating on the way; resolves with the final outcome.
async function join(relay, key, code, extra) {
  const r = await client(relay, key);
  try {
    const event = joinRequest(key, code, extra);
    const { then } = await afterAuth(r, () => publishOutcome(r, event));
    return then;
  } finally {
    r.close();
  }
}

const memberList = async (relay) => {
  const c = await connect(relay.url);
  try {
    return await c.req('list', { kinds: [13534] });
  } finally {
    await c.close();
  }
};
const listed = (list) => list.tags.filter((t) => t[0] === 'member').map((t) => t[1]).sort();

test('a member asks for a code, a newcomer claims it: welcome, the 8000 live, the list updated', async () => {
  const alice = keyPair();
  const relay = await relayWith((root) => ({ [alice.pk]: root.pk }));
  try {
    const info = await (await fetch(relay.http, { headers: { Accept: 'application/nostr+json' } })).json();
    assert.match(info.self, /^[0-9a-f]{64}$/);
    assert.notEqual(info.self, relay.root.pk);
    assert.equal(info.pubkey, relay.root.pk);
    assert.ok(info.supported_nips.includes(43));

    const watcher = await connect(relay.url);
    watcher.send(['REQ', 'live', { kinds: [8000, 8001], authors: [info.self] }]);
    await watcher.next((m) => m[0] === 'EOSE');

    const a = await client(relay, alice);
    const asked = await askCode(a);
    assert.equal(asked.event.pubkey, info.self);
    assert.ok(verifyEvent(asked.event));
    assert.deepEqual(asked.event.tags[0], ['-']);
    assert.match(asked.code, /^[A-Za-z0-9_-]{22,}$/);
    assert.ok(Math.abs(asked.event.created_at - now()) < 60);

    // The join request is protected: the relay asks for AUTH, the library answers it.
    const bob = keyPair();
    const b = await client(relay, bob);
    const request = joinRequest(bob, asked.code);
    const { first, then } = await afterAuth(b, () => publishOutcome(b, request));
    assert.deepEqual(first, { ok: false, message: kAuthorOnly });
    assert.deepEqual(then, { ok: true, message: 'info: welcome to test relay' });
    assert.equal(members(relay)[bob.pk], alice.pk);

    const [, , added] = await watcher.next((m) => m[0] === 'EVENT' && m[2].kind === 8000);
    assert.deepEqual(added.tags, [['-'], ['p', bob.pk]]);
    assert.ok(verifyEvent(added));
    // Stored, as well as sent live.
    const c = await connect(relay.url);
    assert.deepEqual((await c.req('s', { kinds: [8000], '#p': [bob.pk] })).map((e) => e.id), [added.id]);
    // Neither the code nor the request is stored.
    assert.deepEqual(await c.req('ids', { ids: [asked.event.id, request.id] }), []);

    const [list] = await memberList(relay);
    assert.equal(list.pubkey, info.self);
    assert.deepEqual(list.tags[0], ['-']);
    assert.deepEqual(listed(list), [relay.root.pk, alice.pk, bob.pk].sort());
    // Also to a filter naming the relay's key, and never to one that does not match it.
    assert.equal((await c.req('a', { authors: [info.self], kinds: [13534, 8000] })).filter((e) => e.kind === 13534).length, 1);
    assert.deepEqual(await c.req('n', { kinds: [13534], since: now() + 3600 }), []);

    // Used once; the newcomer again is told it is in already.
    assert.deepEqual(await join(relay, keyPair(), asked.code), { ok: false, message: 'restricted: that is an invalid invite code' });
    assert.deepEqual(await join(relay, bob, asked.code), { ok: true, message: 'duplicate: you are already a member of this relay' });
    await assertLogged(relay.out, 'stdout', new RegExp(`member joined by=${alice.pk} pubkey=${bob.pk} via=nip43`));
    a.close(); b.close(); await c.close(); await watcher.close();
  } finally {
    await relay.close();
  }
});

test('invite codes: every refusal at its edge', async () => {
  const [alice, full, owner, gone, bystander] = [keyPair(), keyPair(), keyPair(), keyPair(), keyPair()];
  const relay = await relayWith((root) => ({
    [alice.pk]: root.pk, [full.pk]: root.pk, [owner.pk]: root.pk, [gone.pk]: root.pk,
    [keyPair().pk]: full.pk, [keyPair().pk]: full.pk,
  }), { MAX_INVITES_PER_PERSON: '2' });
  const rootCookie = loginCookie(relay, relay.root);
  try {
    // Asking: unauthenticated, not a member, no invites left.
    const raw = await connect(relay.url);
    raw.send(['REQ', 'code', { kinds: [28935] }]);
    await raw.next((m) => m[0] === 'AUTH');
    assert.equal((await raw.next((m) => m[0] === 'CLOSED'))[2], 'auth-required: authenticate to get an invite code');
    await raw.close();
    const refusals = [
      [bystander, 'restricted: you are not a member of this relay'],
      [full, 'restricted: you have no invites left'],
    ];
    for (const [key, reason] of refusals) {
      const r = await client(relay, key);
      assert.deepEqual(await askCode(r), { closed: reason });
      r.close();
    }

    // A member holds at most its invites left: asking again hands the oldest back.
    const o = await client(relay, owner);
    const first = (await askCode(o)).code;
    const second = (await askCode(o)).code;
    assert.notEqual(first, second);
    assert.equal((await askCode(o)).code, first);
    o.close();
    const root = await client(relay, relay.root);
    const rootCodes = new Set();
    for (let i = 0; i < 4; i++) rootCodes.add((await askCode(root)).code);
    assert.equal(rootCodes.size, 4);  // the root's are unlimited
    root.close();

    // The owner out of invites since: its first code is used, then it invites by hand.
    assert.equal((await join(relay, keyPair(), first)).ok, true);
    assert.equal((await invite(relay, loginCookie(relay, owner), keyPair().pk)).status, 200);
    assert.deepEqual(await join(relay, keyPair(), second), { ok: false, message: 'restricted: that invite code is no longer valid' });

    // The owner removed.
    const g = await client(relay, gone);
    const goneCode = (await askCode(g)).code;
    g.close();
    assert.equal((await removeMember(relay, rootCookie, gone.pk)).status, 200);
    assert.deepEqual(await join(relay, keyPair(), goneCode), { ok: false, message: 'restricted: that invite code is no longer valid' });

    // Unknown, and the time window either way.
    const a = await client(relay, alice);
    const aliceCode = (await askCode(a)).code;
    a.close();
    assert.deepEqual(await join(relay, keyPair(), 'no-such-code'), { ok: false, message: 'restricted: that is an invalid invite code' });
    const windowRefusal = { ok: false, message: "invalid: created_at must be within 10 minutes of the relay's time" };
    assert.deepEqual(await join(relay, keyPair(), aliceCode, { created_at: now() - 660 }), windowRefusal);
    assert.deepEqual(await join(relay, keyPair(), aliceCode, { created_at: now() + 660 }), windowRefusal);
    // Without ["-"] (as Flotilla builds it): taken, as a protected one is, only from a
    // connection authenticated as its author; the code stays good until then.
    const unprotected = await client(relay, bystander);
    const plainJoin = sign(bystander.sk, { kind: 28934, tags: [['claim', aliceCode]] });
    const plainOutcome = await afterAuth(unprotected, () => publishOutcome(unprotected, plainJoin));
    assert.deepEqual(plainOutcome.first, { ok: false, message: 'auth-required: this event may only be published by its author' });
    assert.deepEqual(plainOutcome.then, { ok: true, message: 'info: welcome to test relay' });
    const plainLeave = sign(bystander.sk, { kind: 28936, tags: [] });
    assert.deepEqual(await publishOutcome(unprotected, plainLeave),
      { ok: false, message: 'invalid: a membership request must carry the tag ["-"]' }, 'a leave request needs the tag');
    unprotected.close();
    assert.equal(members(relay)[bystander.pk], alice.pk);
  } finally {
    await relay.close();
  }
});

test('a code past INVITE_CODE_MAX_AGE is expired', async () => {
  const alice = keyPair();
  const relay = await relayWith((root) => ({ [alice.pk]: root.pk }), { INVITE_CODE_MAX_AGE: '1' });
  try {
    const a = await client(relay, alice);
    const { code } = await askCode(a);
    a.close();
    await new Promise((r) => setTimeout(r, 2100));
    assert.deepEqual(await join(relay, keyPair(), code), { ok: false, message: 'restricted: that invite code is expired' });
    await assertLogged(relay.out, 'stdout', /join refused pubkey=[0-9a-f]{64} reason=restricted: that invite code is expired via=nip43/);
  } finally {
    await relay.close();
  }
});

test('leaving: the subtree moves up, one 8001; the root and strangers cannot leave', async () => {
  const [alice, bob, carol] = [keyPair(), keyPair(), keyPair()];
  const relay = await relayWith((root) => ({ [alice.pk]: root.pk, [bob.pk]: alice.pk, [carol.pk]: bob.pk }));
  try {
    const self = await selfOf(relay);
    const watcher = await connect(relay.url);
    watcher.send(['REQ', 'live', { kinds: [8001], authors: [self] }]);
    await watcher.next((m) => m[0] === 'EOSE');
    const follower = await connect(relay.url);  // follows the list itself
    assert.equal((await follower.req('list', { kinds: [13534] })).length, 1);

    const leave = async (key, extra) => {
      const r = await client(relay, key);
      const { then } = await afterAuth(r, () => publishOutcome(r, leaveRequest(key, extra)));
      r.close();
      return then;
    };
    assert.deepEqual(await leave(alice, { created_at: now() - 700 }),
      { ok: false, message: "invalid: created_at must be within 10 minutes of the relay's time" });
    assert.deepEqual(await leave(alice), { ok: true, message: 'info: you have left test relay' });
    assert.deepEqual(members(relay), { [relay.root.pk]: '', [bob.pk]: relay.root.pk, [carol.pk]: bob.pk });
    const [, , removed] = await watcher.next((m) => m[0] === 'EVENT');
    assert.deepEqual(removed.tags, [['-'], ['p', alice.pk]]);
    assert.deepEqual(await watcher.drain(300), []);  // one, for the leaver alone
    const [, , fresh] = await follower.next((m) => m[0] === 'EVENT' && m[1] === 'list');
    assert.deepEqual(listed(fresh), [relay.root.pk, bob.pk, carol.pk].sort());
    await follower.close();
    assert.deepEqual(listed((await memberList(relay))[0]), [relay.root.pk, bob.pk, carol.pk].sort());

    assert.deepEqual(await leave(relay.root), { ok: false, message: 'restricted: the root cannot leave' });
    assert.deepEqual(await leave(alice), { ok: false, message: 'restricted: you are not a member of this relay' });
    await assertLogged(relay.out, 'stdout', new RegExp(`member left moved=1 pubkey=${alice.pk} via=nip43`));

    // A removal on the page publishes one 8001 per key it removes.
    assert.equal((await removeMember(relay, loginCookie(relay, relay.root), bob.pk)).status, 200);
    const gone = [];
    for (let i = 0; i < 2; i++) gone.push((await watcher.next((m) => m[0] === 'EVENT'))[2].tags[1][1]);
    assert.deepEqual(gone.sort(), [bob.pk, carol.pk].sort());
    await watcher.close();
  } finally {
    await relay.close();
  }
});

test('codes and the relay key survive a restart; the codes file is the owner\'s alone', async () => {
  const alice = keyPair();
  const relay = await relayWith((root) => ({ [alice.pk]: root.pk }));
  let again;
  try {
    const self = await selfOf(relay);
    assert.match(plain(relay.out.stdout), new RegExp(`created the relay key.*self=${self}`));
    assert.equal(statSync(path.join(relay.dir, 'relay.key')).mode & 0o777, 0o600);
    const a = await client(relay, alice);
    const { code } = await askCode(a);
    a.close();
    assert.equal(statSync(path.join(relay.dir, 'invite-codes.json')).mode & 0o777, 0o600);
    const held = JSON.parse(readFileSync(path.join(relay.dir, 'invite-codes.json'), 'utf8'));
    assert.deepEqual(held.map((c) => [c.code, c.inviter]), [[code, alice.pk]]);
    assert.ok(held[0].expires_at - held[0].created_at === 604800);

    await relay.stop();
    again = await startRelay({ root: relay.root, dir: relay.dir });
    assert.equal(await selfOf(again), self);
    assert.doesNotMatch(plain(again.out.stdout), /created the relay key/);
    const bob = keyPair();
    assert.deepEqual(await join(again, bob, code), { ok: true, message: 'info: welcome to test relay' });
    assert.equal(members(again)[bob.pk], alice.pk);
  } finally {
    await (again ?? relay).close();
  }
});

test('a bad relay key file stops start-up with a clear message', async () => {
  const good = '7f'.repeat(32);
  const cases = [
    ['not hex', 'zz'.repeat(32), 0o600, /does not hold a secret key \(64 hex characters\)/],
    ['too short', 'ab'.repeat(31), 0o600, /does not hold a secret key/],
    ['readable by others', good, 0o644, /is readable or writable by others \(mode 0644\): chmod 600 it/],
    ['not a valid key', 'f'.repeat(64), 0o600, /holds no valid secret key/],
  ];
  // The operator's own key as the relay's: it would be a member.
  const operator = keyPair();
  cases.push(['the root\'s key', bytesToHex(operator.sk), 0o600, /FTL the relay's own key is a member of the tree/, operator.pk]);
  for (const [name, content, mode, message, rootPk] of cases) {
    const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-key-'));
    try {
      const keyFile = path.join(dir, 'relay.key');
      writeFileSync(keyFile, content + '\n');
      chmodSync(keyFile, mode);
      const env = { ...relayEnv(dir, await freePort(), rootPk ?? keyPair().pk), RELAY_SECRET_KEY_FILE: keyFile };
      const { out, exited } = spawnRelay(env, dir);
      assert.equal(await exited, 1, name);
      if (!rootPk) assert.match(plain(out.stdout), /FTL failed to load the relay key/, name);
      assert.match(plain(out.stdout), message, name);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
});

test('members-only reading keeps the member list from outsiders', async () => {
  const alice = keyPair();
  const relay = await relayWith((root) => ({ [alice.pk]: root.pk }), { READ_ACCESS: 'members' });
  try {
    const stranger = await client(relay, keyPair());
    const { then: refused } = await afterAuth(stranger, () => once(stranger, [{ kinds: [13534] }]));
    assert.deepEqual(refused, { closed: 'restricted: you are not a member of this relay' });
    stranger.close();
    const a = await client(relay, alice);
    const { then } = await afterAuth(a, () => once(a, [{ kinds: [13534] }]));
    assert.deepEqual(listed(then.events[0]), [relay.root.pk, alice.pk].sort());
    a.close();
  } finally {
    await relay.close();
  }
});
