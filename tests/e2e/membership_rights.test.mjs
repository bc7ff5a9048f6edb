// Rights only while a member, the management API's answers at the HTTP layer's bounds,
// and asking again for a former member's events to be deleted (NIP-86 and the page).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startRelay, connect, keyPair, sign, authenticated, assertLogged } from './lib/harness.mjs';
import { rpc, rpcType, tokenFor } from './lib/management.mjs';
import { request } from './lib/web.mjs';
import { loginCookie } from './lib/web_login.mjs';

const kNotMember = 'not allowed: you are not a member of this relay';

// A relay whose membership file holds tree (member -> inviter) besides the root.
async function relayWith(tree) {
  const root = keyPair();
  const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-rights-'));
  writeFileSync(path.join(dir, 'users.json'), JSON.stringify({ [root.pk]: '', ...tree(root) }));
  return startRelay({ root, dir });
}

// Publishes n notes as key; resolves with their ids.
async function publishAll(relay, key, n) {
  const c = await connect(relay.url);
  try {
    const ids = [];
    for (let i = 0; i < n; i++) {
      const event = sign(key.sk, { kind: 1, content: `n ${i}` });
      assert.equal((await c.publish(event))[2], true);
      ids.push(event.id);
    }
    return ids;
  } finally {
    await c.close();
  }
}

// By id: a filter by author leaves out keys that are no members.
async function storedOf(relay, ids) {
  const c = await connect(relay.url);
  try {
    return (await c.req('s', { ids })).length;
  } finally {
    await c.close();
  }
}

test('a banner that is no member any more cannot lift its ban, however it left', async () => {
  const ways = [
    ['removed', (relay, a) => rpc(relay, relay.root, 'unallowpubkey', [a.pk])],
    ['banned', (relay, a) => rpc(relay, relay.root, 'banpubkey', [a.pk])],
    ['gone by its own leave request', async (relay, a) => {
      const c = await authenticated(relay, a);
      const leave = sign(a.sk, { kind: 28936, tags: [['-']] });
      assert.equal((await c.publish(leave))[2], true);
      await c.close();
    }],
  ];
  for (const [how, leaves] of ways) {
    const [a, x] = [keyPair(), keyPair()];
    const relay = await relayWith((root) => ({ [a.pk]: root.pk, [x.pk]: a.pk }));
    try {
      assert.deepEqual((await rpc(relay, a, 'banpubkey', [x.pk, 'spam'])).body, { result: true }, how);
      await leaves(relay, a);
      assert.deepEqual((await rpc(relay, a, 'unbanpubkey', [x.pk])).body, { error: kNotMember }, how);
      assert.ok((await rpc(relay, relay.root, 'listbannedpubkeys')).body.result.some((b) => b.pubkey === x.pk), how);
      assert.deepEqual((await rpc(relay, relay.root, 'unbanpubkey', [x.pk])).body, { result: true }, 'the root always may');
    } finally {
      await relay.close();
    }
  }
});

test('allowpubkey and unallowpubkey refuse a reason past 1024 bytes, as the other methods do', async () => {
  const a = keyPair();
  const relay = await relayWith((root) => ({ [a.pk]: root.pk }));
  try {
    const long = 'x'.repeat(1025);
    for (const [method, key] of [['allowpubkey', keyPair().pk], ['unallowpubkey', a.pk], ['banpubkey', a.pk]]) {
      assert.deepEqual((await rpc(relay, relay.root, method, [key, long])).body,
        { error: 'invalid params: the reason may have at most 1024 bytes' }, method);
    }
    assert.deepEqual((await rpc(relay, relay.root, 'unallowpubkey', [a.pk, 'x'.repeat(1024)])).body, { result: true });
  } finally {
    await relay.close();
  }
});

test('a call whose membership file cannot be written says the relay cannot store now, never the path', async () => {
  const relay = await startRelay();
  try {
    const tmp = path.join(relay.dir, 'users.json.tmp');
    mkdirSync(tmp);
    writeFileSync(path.join(tmp, 'x'), '');
    const res = await rpc(relay, relay.root, 'allowpubkey', [keyPair().pk]);
    assert.deepEqual(res.body, { error: 'error: the relay cannot store this right now, try again later' });
    await assertLogged(relay.out, 'stderr', /membership file not written, change undone: open .*users\.json\.tmp/);
  } finally {
    await relay.close();
  }
});

test("past the HTTP layer's bounds a call is answered in JSON with CORS; its content type, not its Accept, decides", async () => {
  const relay = await startRelay();
  try {
    const post = (headers, body) => fetch(`${relay.http}/`, { method: 'POST', headers: { Origin: 'https://admin.example', ...headers }, body });
    const big = JSON.stringify({ method: 'stats', params: ['x'.repeat(1100000)] });
    let res = await post({ 'Content-Type': rpcType, Authorization: tokenFor(relay, relay.root, big) }, big);
    assert.equal(res.status, 413);
    assert.equal(res.headers.get('access-control-allow-origin'), '*');
    assert.match((await res.json()).error, /^request too large: a call may have at most 65536 bytes$/);

    res = await post({ 'Content-Type': rpcType, Authorization: `Nostr ${'A'.repeat(70000)}` }, '{}');
    assert.equal(res.status, 431);
    assert.equal(res.headers.get('access-control-allow-origin'), '*');
    assert.match((await res.json()).error, /^request header too large: /);

    const call = JSON.stringify({ method: 'supportedmethods', params: [] });
    res = await post({ 'Content-Type': rpcType, Accept: 'application/nostr+json', Authorization: tokenFor(relay, relay.root, call) }, call);
    assert.equal(res.status, 200);
    assert.ok((await res.json()).result.includes('deletepubkeyevents'));
  } finally {
    await relay.close();
  }
});

test("the root, or whoever removed or banned a key, may ask again for its events to go; nobody else", async () => {
  const [a, x, y, other] = [keyPair(), keyPair(), keyPair(), keyPair()];
  const relay = await relayWith((root) => ({ [a.pk]: root.pk, [x.pk]: a.pk, [y.pk]: a.pk, [other.pk]: root.pk }));
  try {
    const xs = await publishAll(relay, x, 5);
    const ys = await publishAll(relay, y, 3);
    assert.deepEqual((await rpc(relay, a, 'deletepubkeyevents', [x.pk])).body,
      { error: 'invalid params: the key is a member: remove it first (unallowpubkey), with its events if you like' });
    assert.deepEqual((await rpc(relay, a, 'unallowpubkey', [x.pk])).body, { result: true });
    assert.deepEqual((await rpc(relay, a, 'banpubkey', [y.pk])).body, { result: true });
    assert.equal(await storedOf(relay, xs), 5, 'removed without its events');

    assert.deepEqual((await rpc(relay, other, 'deletepubkeyevents', [x.pk])).body,
      { error: 'not allowed: only the root, or whoever banned or removed the key, may delete its events' });
    assert.deepEqual((await rpc(relay, a, 'deletepubkeyevents', [x.pk])).body, { result: true }, 'its remover');
    assert.equal(await storedOf(relay, xs), 0);

    // The page's form, for the banner; then, once gone from the tree, the banner may not.
    const res = await request(relay, 'POST', '/delete-former-member-events', {
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Cookie: loginCookie(relay, a) },
      body: `former-member=${y.pk}`,
    });
    assert.equal(res.status, 200, res.body);
    assert.match(res.body, /deleted 3 events of npub1/);
    assert.equal(await storedOf(relay, ys), 0);
    assert.deepEqual((await rpc(relay, relay.root, 'unallowpubkey', [a.pk])).body, { result: true });
    assert.deepEqual((await rpc(relay, a, 'deletepubkeyevents', [y.pk])).body, { error: kNotMember });
    assert.deepEqual((await rpc(relay, relay.root, 'deletepubkeyevents', [a.pk])).body, { result: true });
  } finally {
    await relay.close();
  }
});
