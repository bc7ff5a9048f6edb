// Rooms (NIP-29 groups) driven by nostr-tools' nip29 templates: creating and editing a
// room, joining open and closed rooms, chat and threads, the roles, the tree's authority
// above every room, the relay-signed state, removal from the community, deleting a room,
// and the state across a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { finalizeEvent, verifyEvent } from 'nostr-tools/pure';
import * as nip29 from 'nostr-tools/nip29';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { NegentropyStorageVector, NegentropySync } from '../../node_modules/nostr-tools/lib/esm/nip77.js';
import { startRelay, keyPair, sign, connect, assertLogged } from './lib/harness.mjs';
import { page, removeMember } from './lib/web.mjs';
import { rpcResult } from './lib/management.mjs';
import { util as welshman } from 'tiervale-welshman-client';
import { loginCookie } from './lib/web_login.mjs';

useWebSocketImplementation(WebSocket);

const now = () => Math.floor(Date.now() / 1000);
const chatKinds = { EXTRA_KINDS: '9,11' };

// A relay whose tree holds alice and carol (invited by the root), bob (by alice) and
// dave (by carol).
async function community(env = {}, dir) {
  const root = keyPair();
  const keys = { alice: keyPair(), bob: keyPair(), carol: keyPair(), dave: keyPair() };
  dir ??= mkdtempSync(path.join(tmpdir(), 'tiervale-rooms-'));
  writeFileSync(path.join(dir, 'users.json'), JSON.stringify({
    [root.pk]: '', [keys.alice.pk]: root.pk, [keys.carol.pk]: root.pk,
    [keys.bob.pk]: keys.alice.pk, [keys.dave.pk]: keys.carol.pk,
  }));
  const relay = await startRelay({ root, dir, env: { ...chatKinds, ...env } });
  const info = await (await fetch(relay.http, { headers: { Accept: 'application/nostr+json' } })).json();
  const c = await connect(relay.url);
  return { relay, c, self: info.self, info, root, ...keys };
}

const ok = async (c, event) => {
  const [, , accepted, message] = await c.publish(event);
  return { accepted, message };
};
const create = (key, id, tags = []) => sign(key.sk, { ...nip29.generateCreateGroupEventTemplate(id), tags: [['h', id], ...tags] });
const joinRoom = (key, id, code) => sign(key.sk, nip29.generateGroupJoinRequestEventTemplate(id, code));
const leaveRoom = (key, id) => sign(key.sk, nip29.generateGroupLeaveRequestEventTemplate(id));
const chat = (key, id, content, extra = {}) => sign(key.sk, { kind: 9, content, tags: [['h', id]], ...extra });
const putUser = (key, id, pk, roles) => sign(key.sk, nip29.generatePutUserEventTemplate(id, pk, roles));
const removeUser = (key, id, pk) => sign(key.sk, nip29.generateRemoveUserEventTemplate(id, pk));
const deleteEvent = (key, id, eventId) => sign(key.sk, nip29.generateDeleteEventEventTemplate(id, eventId));

async function state(c, self, id) {
  const events = await c.req(`state-${Math.random()}`, { kinds: [39000, 39001, 39002, 39003], authors: [self], '#d': [id] });
  return Object.fromEntries(events.map((e) => [e.kind, e]));
}
const roomMembers = (s) => s[39002].tags.filter((t) => t[0] === 'p').map((t) => t[1]).sort();

test('a member creates and edits a room, others join, chat and post threads; the relay signs its state', async () => {
  const { relay, c, self, info, alice, bob, carol } = await community();
  try {
    assert.ok(info.supported_nips.includes(29));
    assert.deepEqual(await ok(c, create(alice, 'garden')), { accepted: true, message: '' });
    assert.equal((await ok(c, create(bob, 'garden'))).message, 'duplicate: a room with this id exists already');
    assert.match((await ok(c, create(alice, 'Bad Id!'))).message, /^invalid: .*a-z, 0-9, - and _/);

    let s = await state(c, self, 'garden');
    assert.deepEqual(Object.keys(s).sort(), ['39000', '39001', '39002', '39003']);
    for (const e of Object.values(s)) { assert.equal(e.pubkey, self); assert.ok(verifyEvent(e)); }
    assert.deepEqual(nip29.parseGroupAdminsEvent(s[39001]).map((a) => [a.pubkey, a.label]), [[alice.pk, 'admin']]);
    assert.deepEqual(nip29.parseGroupRolesEvent(s[39003]).map((r) => r.name), ['admin', 'moderator']);

    // A watcher sees the new metadata live.
    const watcher = await connect(relay.url);
    watcher.send(['REQ', 'live', { kinds: [39000], '#d': ['garden'] }]);
    await watcher.next((m) => m[0] === 'EOSE');
    watcher.queue.splice(0);
    const group = { relay: relay.url, metadata: { id: 'garden', name: 'Garden', about: 'plants', pubkey: self } };
    const edit = sign(alice.sk, nip29.generateEditGroupMetadataEventTemplate(group));
    assert.equal((await ok(c, edit)).accepted, true);
    const [, , live] = await watcher.next((m) => m[0] === 'EVENT' && m[2].kind === 39000);
    assert.equal(nip29.parseGroupMetadataEvent(live).name, 'Garden');
    await watcher.close();
    assert.match((await ok(c, sign(bob.sk, nip29.generateEditGroupMetadataEventTemplate(group)))).message,
      /^restricted: only an admin/);

    assert.deepEqual(await ok(c, joinRoom(bob, 'garden')), { accepted: true, message: 'info: welcome to the room' });
    assert.deepEqual(await ok(c, joinRoom(bob, 'garden')),
      { accepted: true, message: 'duplicate: you are already a member of this room' });
    const outsider = keyPair();
    assert.equal((await ok(c, joinRoom(outsider, 'garden'))).message, 'restricted: you are not a member of this relay');
    s = await state(c, self, 'garden');
    assert.deepEqual(roomMembers(s), [alice.pk, bob.pk].sort());
    const [put] = await c.req('puts', { kinds: [9000], '#h': ['garden'] });
    assert.equal(put.pubkey, self);

    const message = chat(bob, 'garden', 'hello');
    assert.equal((await ok(c, message)).accepted, true);
    const thread = sign(bob.sk, { kind: 11, content: 'a thread', tags: [['h', 'garden'], ['title', 'Seeds'], ['previous', 'abcd1234']] });
    assert.equal((await ok(c, thread)).accepted, true);
    const inRoom = await c.req('room', { kinds: [9, 11], '#h': ['garden'] });
    assert.deepEqual(inRoom.map((e) => e.id).sort(), [message.id, thread.id].sort());

    assert.equal((await ok(c, chat(bob, 'nowhere', 'lost'))).message, 'invalid: there is no room with this id');
    assert.match((await ok(c, chat(bob, 'garden', 'old', { created_at: now() - 7200 }))).message, /^invalid: too late for a room/);
    // Posting in an unrestricted room needs no room membership; a restricted one does.
    assert.equal((await ok(c, chat(carol, 'garden', 'passing by'))).accepted, true);
    await ok(c, sign(alice.sk, nip29.generateEditGroupMetadataEventTemplate({ metadata: { id: 'garden', name: 'Garden', isRestricted: true } })));
    assert.equal((await ok(c, chat(carol, 'garden', 'again'))).message, 'restricted: only members of this room may post in it');
    assert.equal((await ok(c, chat(bob, 'garden', 'still here'))).accepted, true);

    // Only the relay signs room state.
    const forged = sign(bob.sk, { kind: 39000, tags: [['d', 'garden'], ['name', 'Mine']] });
    assert.equal((await ok(c, forged)).message, 'blocked: only the relay publishes room state (kinds 39000 to 39003)');

    assert.deepEqual(await ok(c, leaveRoom(bob, 'garden')), { accepted: true, message: 'info: you have left the room' });
    s = await state(c, self, 'garden');
    assert.deepEqual(roomMembers(s), [alice.pk]);
    await assertLogged(relay.out, 'stdout', new RegExp(`rooms: member left by=${self} member=${bob.pk} room=garden via=nip29`));
  } finally {
    await c.close();
    await relay.close();
  }
});

test('a closed room: a join without a code is refused, a code admits once', async () => {
  const { relay, c, self, alice, bob, carol, dave } = await community();
  try {
    // Made and closed as Flotilla does it, with welshman's room helpers.
    const den = welshman.makeRoomMeta({ name: 'Den' });
    assert.match(den.h, /^[a-z0-9]+$/);
    assert.equal((await ok(c, finalizeEvent(welshman.makeRoomCreateEvent(den), alice.sk))).accepted, true);
    const [published] = await c.req('den', { kinds: [welshman.ROOM_META], '#d': [den.h] });
    const edit = welshman.makeRoomEditEvent({ ...welshman.readRoomMeta(published), name: 'Den', isClosed: true });
    assert.equal((await ok(c, finalizeEvent(edit, alice.sk))).accepted, true);
    const [closed] = await c.req('den2', { kinds: [welshman.ROOM_META], '#d': [den.h] });
    assert.deepEqual([welshman.readRoomMeta(closed).isClosed, welshman.readRoomMeta(closed).name], [true, 'Den']);
    // Opened again: the edit copies the published tags, the flags it leaves out are off.
    const reopened = welshman.makeRoomEditEvent({ ...welshman.readRoomMeta(closed), isClosed: false });
    assert.equal((await ok(c, finalizeEvent(reopened, alice.sk))).accepted, true);
    assert.deepEqual(await ok(c, finalizeEvent(welshman.makeRoomJoinEvent(den), carol.sk)),
      { accepted: true, message: 'info: welcome to the room' });

    await ok(c, create(alice, 'den', [['closed']]));
    assert.equal((await ok(c, joinRoom(carol, 'den'))).message,
      'restricted: this room is closed: joining it needs an invite code from its admins');
    assert.match((await ok(c, sign(bob.sk, nip29.generateCreateInviteEventTemplate('den', 'letmein')))).message,
      /^restricted: only an admin of this room may make invite codes/);
    assert.equal((await ok(c, sign(alice.sk, nip29.generateCreateInviteEventTemplate('den', 'letmein')))).accepted, true);
    assert.equal((await ok(c, joinRoom(carol, 'den', 'wrong'))).message, 'restricted: that invite code is not valid for this room');
    assert.equal((await ok(c, joinRoom(carol, 'den', 'letmein'))).accepted, true);
    assert.equal((await ok(c, joinRoom(dave, 'den', 'letmein'))).message, 'restricted: that invite code is not valid for this room');
    // A code the admin gave three uses.
    await ok(c, sign(alice.sk, { ...nip29.generateCreateInviteEventTemplate('den', 'many'), tags: [['h', 'den'], ['code', 'many'], ['uses', '3']] }));
    assert.equal((await ok(c, joinRoom(dave, 'den', 'many'))).accepted, true);
    assert.equal((await ok(c, joinRoom(bob, 'den', 'many'))).accepted, true);
    assert.deepEqual(roomMembers(await state(c, self, 'den')), [alice.pk, bob.pk, carol.pk, dave.pk].sort());
  } finally {
    await c.close();
    await relay.close();
  }
});

test('moderators and admins act in their room; the tree acts above every room', async () => {
  const { relay, c, self, root, alice, bob, carol, dave } = await community();
  try {
    await ok(c, create(alice, 'hall'));
    for (const k of [bob, carol, dave]) assert.equal((await ok(c, joinRoom(k, 'hall'))).accepted, true);
    assert.equal((await ok(c, putUser(alice, 'hall', bob.pk, ['moderator']))).accepted, true);
    const admins = nip29.parseGroupAdminsEvent((await state(c, self, 'hall'))[39001]);
    assert.deepEqual(admins.find((a) => a.pubkey === bob.pk).label, 'moderator');

    // A moderator deletes a message: gone, and banned.
    const m1 = chat(dave, 'hall', 'spam');
    await ok(c, m1);
    assert.equal((await ok(c, deleteEvent(bob, 'hall', m1.id))).accepted, true);
    assert.deepEqual(await c.req('m1', { ids: [m1.id] }), []);
    assert.equal((await ok(c, m1)).message, 'blocked: this event was removed by a moderator');

    // Dave's inviter is no room admin, yet may delete his message; not alice's.
    const m2 = chat(dave, 'hall', 'rude');
    await ok(c, m2);
    assert.equal((await ok(c, deleteEvent(carol, 'hall', m2.id))).accepted, true);
    assert.deepEqual(await c.req('m2', { ids: [m2.id] }), []);
    const m3 = chat(alice, 'hall', 'welcome');
    await ok(c, m3);
    assert.match((await ok(c, deleteEvent(carol, 'hall', m3.id))).message, /^restricted: only an admin or a moderator/);

    // The management API bans a room's event as any other.
    const m4 = chat(dave, 'hall', 'more spam');
    await ok(c, m4);
    assert.equal(await rpcResult(relay, root, 'banevent', [m4.id, 'spam in hall']), true);
    assert.deepEqual(await c.req('m4', { ids: [m4.id] }), []);

    // A moderator may not remove an admin; an admin removes a member.
    assert.match((await ok(c, removeUser(bob, 'hall', alice.pk))).message, /^restricted:/);
    assert.equal((await ok(c, removeUser(alice, 'hall', carol.pk))).accepted, true);
    assert.ok(!roomMembers(await state(c, self, 'hall')).includes(carol.pk));
    await assertLogged(relay.out, 'stdout', new RegExp(`rooms: member removed by=${alice.pk} member=${carol.pk} room=hall via=nip29`));

    // Removed from the community, dave leaves the room: the relay's 9001, a fresh list.
    const cookie = await loginCookie(relay, root);
    assert.equal((await removeMember(relay, cookie, dave.pk)).status, 200);
    const removals = await c.req('removals', { kinds: [9001], authors: [self], '#p': [dave.pk] });
    assert.equal(removals.length, 1);
    assert.deepEqual(roomMembers(await state(c, self, 'hall')), [alice.pk, bob.pk].sort());
    await assertLogged(relay.out, 'stdout', new RegExp(`rooms: member removed by=${self} member=${dave.pk} reason=.*left the community.* room=hall via=web`));
  } finally {
    await c.close();
    await relay.close();
  }
});

test('a deleted room takes its events and state with it; rooms last across a restart', async () => {
  const { relay, c, self, alice, bob } = await community();
  let again;
  try {
    await ok(c, create(alice, 'old'));
    await ok(c, create(alice, 'kept', [['name', 'Kept']]));
    await ok(c, joinRoom(bob, 'kept'));
    for (let i = 0; i < 5; i++) await ok(c, chat(alice, 'old', `m${i}`));
    assert.match((await ok(c, sign(bob.sk, nip29.generateDeleteGroupEventTemplate('old')))).message, /^restricted:/);
    assert.equal((await ok(c, sign(alice.sk, nip29.generateDeleteGroupEventTemplate('old')))).accepted, true);
    assert.deepEqual(await c.req('gone', { '#h': ['old'] }), []);
    assert.deepEqual(await state(c, self, 'old'), {});
    assert.equal((await ok(c, chat(alice, 'old', 'after'))).message, 'invalid: there is no room with this id');
    await assertLogged(relay.out, 'stdout', new RegExp(`rooms: room deleted by=${alice.pk} deleted=7 room=old via=nip29`));

    await c.close();
    await relay.stop();
    again = await startRelay({ root: relay.root, dir: relay.dir, env: chatKinds });
    const c2 = await connect(again.url);
    assert.deepEqual(roomMembers(await state(c2, self, 'kept')), [alice.pk, bob.pk].sort());
    assert.equal((await ok(c2, chat(bob, 'kept', 'still here'))).accepted, true);
    assert.equal((await ok(c2, chat(bob, 'old', 'no'))).message, 'invalid: there is no room with this id');
    await c2.close();
  } finally {
    await c.close();
    if (again) await again.close();
    await relay.close();
  }
});

// A nostr-tools connection authenticated as key: a first REQ for a private room draws the
// relay's AUTH, which the library answers.
async function authenticated(relay, key) {
  const r = await Relay.connect(relay.url);
  r.onauth = async (template) => finalizeEvent(template, key.sk);
  const first = await once(r, [{ '#h': ['vault'] }]);
  assert.equal(first.closed, 'auth-required: this room is for its members only');
  await r.authPromise;
  return r;
}
function once(r, filters) {
  return new Promise((resolve) => {
    const events = [];
    const sub = r.subscribe(filters, {
      onevent: (e) => events.push(e),
      oneose: () => { resolve({ events }); sub.close(); },
      onclose: (reason) => resolve({ closed: reason }),
    });
  });
}
// What the relay holds under filter that an empty client lacks, by reconciliation.
async function needed(r, filter) {
  const storage = new NegentropyStorageVector();
  storage.seal();
  const need = [];
  let error;
  await new Promise((resolve) => {
    const sync = new NegentropySync(r, storage, filter, {
      onneed: (id) => need.push(id),
      onclose: (reason) => { error = reason; resolve(); },
    });
    sync.start();
  });
  return { need, error };
}

test('a private, hidden room is read by its members alone: REQ, live and reconciliation', async () => {
  const { relay, c, self, alice, bob, carol } = await community();
  const open = [];
  try {
    await ok(c, create(alice, 'vault', [['private'], ['hidden']]));
    await ok(c, joinRoom(bob, 'vault'));
    await ok(c, create(alice, 'lobby'));
    const secret = chat(bob, 'vault', 'secret');
    const public_ = chat(bob, 'lobby', 'hi all');
    await ok(c, secret);
    await ok(c, public_);

    // Not authenticated: refused by name, held back otherwise.
    assert.deepEqual((await c.req('all', { kinds: [9] })).map((e) => e.id), [public_.id]);
    await assert.rejects(c.req('named', { '#h': ['vault'] }), /CLOSED: auth-required: this room is for its members only/);
    assert.deepEqual((await c.req('meta', { kinds: [39000], authors: [self] })).map((e) => e.tags[0][1]), ['lobby']);

    const outsider = await authenticated(relay, carol);
    const member = await authenticated(relay, bob);
    open.push(outsider, member);
    assert.deepEqual(await once(outsider, [{ '#h': ['vault'] }]), { closed: 'restricted: this room is for its members only' });
    assert.deepEqual(await once(outsider, [{ kinds: [39001], '#d': ['vault'] }]), { closed: 'restricted: this room is for its members only' });
    assert.deepEqual((await once(outsider, [{ kinds: [9] }])).events.map((e) => e.id), [public_.id]);
    assert.deepEqual((await once(member, [{ '#h': ['vault'], kinds: [9] }])).events.map((e) => e.id), [secret.id]);
    assert.equal((await once(member, [{ kinds: [39000], '#d': ['vault'] }])).events.length, 1);

    // Live: the member gets the next secret, the outsider only the public message.
    const seen = { outsider: [], member: [] };
    const subs = [
      outsider.subscribe([{ kinds: [9] }], { onevent: (e) => seen.outsider.push(e.id) }),
      member.subscribe([{ kinds: [9] }], { onevent: (e) => seen.member.push(e.id) }),
    ];
    await new Promise((r) => setTimeout(r, 300));
    seen.outsider.length = 0;
    seen.member.length = 0;
    const later = chat(bob, 'vault', 'later');
    const laterPublic = chat(alice, 'lobby', 'later too');
    await ok(c, later);
    await ok(c, laterPublic);
    await new Promise((r) => setTimeout(r, 500));
    for (const sub of subs) sub.close();
    assert.deepEqual(seen.outsider, [laterPublic.id]);
    assert.deepEqual(new Set(seen.member), new Set([later.id, laterPublic.id]));

    // Reconciliation offers the outsider none of the secrets.
    assert.deepEqual(new Set((await needed(outsider, { kinds: [9] })).need), new Set([public_.id, laterPublic.id]));
    assert.deepEqual(new Set((await needed(member, { kinds: [9] })).need),
      new Set([secret.id, later.id, public_.id, laterPublic.id]));
    assert.match((await needed(outsider, { '#h': ['vault'] })).error, /restricted: this room is for its members only/);

    // The reports page names the room, and shows a private room's event to its members alone.
    const reporter = keyPair();
    assert.equal((await ok(c, sign(reporter.sk, { kind: 1984, content: 'rude', tags: [['e', secret.id, 'spam'], ['p', bob.pk]] }))).accepted, true);
    const visitor = await page(relay, '/reports');
    assert.match(visitor, /in the room\s*<span class='font-semibold'>vault<\/span>/);
    assert.ok(!visitor.includes(secret.id));
    assert.match(visitor, /a private room&#39;s event, shown to its members/);
    assert.ok((await page(relay, '/reports', loginCookie(relay, bob))).includes(secret.id));

    // An invite code is read by the room's admins alone.
    await ok(c, sign(alice.sk, nip29.generateCreateInviteEventTemplate('lobby', 'shh')));
    assert.deepEqual((await once(member, [{ kinds: [9009] }])).events, []);
    const admin = await authenticated(relay, alice);
    open.push(admin);
    assert.equal((await once(admin, [{ kinds: [9009] }])).events.length, 1);
  } finally {
    for (const r of open) r.close();
    await c.close();
    await relay.close();
  }
});

test('a read replica follows the rooms of its primary and enforces them', async () => {
  const { relay: primary, c, self, alice, bob } = await community();
  let replica, rc;
  try {
    await ok(c, create(alice, 'lobby'));
    await ok(c, joinRoom(bob, 'lobby'));
    const message = chat(bob, 'lobby', 'hello');
    await ok(c, message);
    replica = await startRelay({ root: primary.root, env: { ...chatKinds, REPLICA_OF: primary.url, SYNC_INTERVAL: '1' } });
    rc = await connect(replica.url);
    const until = async (what, check) => {
      for (let waited = 0; waited < 30000; waited += 200) {
        if (await check()) return;
        await new Promise((r) => setTimeout(r, 200));
      }
      assert.fail(what);
    };
    await until('the message on the replica', async () => (await rc.req(`m${Math.random()}`, { '#h': ['lobby'] })).some((e) => e.id === message.id));
    await assertLogged(replica.out, 'stdout', new RegExp(`rooms: followed the primary's rooms rooms=1 self=${self}`));

    // The room turns private on the primary: the replica holds it back from a stranger.
    await ok(c, sign(alice.sk, nip29.generateEditGroupMetadataEventTemplate({ metadata: { id: 'lobby', isPrivate: true } })));
    await until('the room private on the replica', async () => {
      try {
        await rc.req(`p${Math.random()}`, { '#h': ['lobby'] });
        return false;
      } catch (e) {
        return /CLOSED: auth-required: this room is for its members only/.test(e.message);
      }
    });
    assert.deepEqual((await rc.req('all', { kinds: [9] })), []);
  } finally {
    if (rc) await rc.close();
    if (replica) await replica.close();
    await c.close();
    await primary.close();
  }
});
