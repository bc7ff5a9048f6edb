// Protected events (a tag ["-"]): taken only from a connection authenticated as their
// author, with raw frames for the exact replies and with two client libraries that answer
// the relay's AUTH by themselves (nostr-tools' pool, applesauce-relay).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { finalizeEvent } from 'nostr-tools/pure';
import { SimplePool, useWebSocketImplementation } from 'nostr-tools/pool';
import { Relay } from 'applesauce-relay';
import { startRelay, keyPair, sign, connect, authenticated as authenticatedAs } from './lib/harness.mjs';

useWebSocketImplementation(WebSocket);
globalThis.WebSocket ??= WebSocket;  // applesauce-relay takes the global one

const kNeedsAuth = 'auth-required: this event may only be published by its author';
const kNotAuthor = 'restricted: this event may only be published by its author';

const alice = keyPair();
const bob = keyPair();
let relay;

before(async () => {
  const root = keyPair();
  const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-protected-'));
  writeFileSync(path.join(dir, 'users.json'),
    JSON.stringify({ [root.pk]: '', [alice.pk]: root.pk, [bob.pk]: root.pk }));
  relay = await startRelay({ root, dir });
});

after(async () => { await relay?.close(); });

const authenticated = (key) => authenticatedAs(relay, key);

async function stored(id) {
  const c = await connect(relay.url);
  try {
    return (await c.req('look', { ids: [id] })).map((e) => e.id);
  } finally {
    await c.close();
  }
}

test('without AUTH: AUTH is asked for, then the refusal; nothing is stored', async () => {
  const c = await connect(relay.url);
  try {
    const ev = sign(alice.sk, { kind: 1, content: 'for the community only', tags: [['-']] });
    c.send(['EVENT', ev]);
    const first = await c.next();
    assert.equal(first[0], 'AUTH', JSON.stringify(first));
    assert.match(first[1], /^[0-9a-f]{16}$/);
    assert.deepEqual(await c.next(), ['OK', ev.id, false, kNeedsAuth]);
    assert.deepEqual(await stored(ev.id), []);
  } finally {
    await c.close();
  }
});

test('after AUTH: the author publishes, another member may not republish or repost it', async () => {
  const asAlice = await authenticated(alice);
  const asBob = await authenticated(bob);
  const anonymous = await connect(relay.url);
  try {
    const ev = sign(alice.sk, { kind: 1, content: 'protected note', tags: [['-']] });
    // A subscriber sees it live, as any accepted event.
    anonymous.send(['REQ', 'live', { authors: [alice.pk], kinds: [1] }]);
    await anonymous.next((m) => m[0] === 'EOSE');
    assert.deepEqual(await asAlice.publish(ev), ['OK', ev.id, true, '']);
    assert.equal((await anonymous.next((m) => m[0] === 'EVENT' && m[2].id === ev.id))[1], 'live');
    assert.deepEqual(await stored(ev.id), [ev.id]);

    const repost = (kind, key) => sign(key.sk, {
      kind, content: JSON.stringify(ev), tags: [['e', ev.id], ['p', alice.pk]],
    });
    const cases = [
      ['the same event from a member authenticated as another key', asBob, ev, kNotAuthor],
      ['a repost by another member', asBob, repost(6, bob), kNotAuthor],
      ['a generic repost by another member', asBob, repost(16, bob), kNotAuthor],
      ['a repost without AUTH', anonymous, repost(6, bob), kNeedsAuth],
      ['a repost by its author', asAlice, repost(6, alice), ''],
    ];
    for (const [name, conn, event, want] of cases) {
      const ok = await conn.publish(event);
      assert.deepEqual(ok, ['OK', event.id, want === '', want], name);
      if (want !== '' && event !== ev) assert.deepEqual(await stored(event.id), [], name);
    }
  } finally {
    await Promise.all([asAlice.close(), asBob.close(), anonymous.close()]);
  }
});

test("nostr-tools' pool authenticates when asked and then publishes", async () => {
  const pool = new SimplePool();
  try {
    const ev = sign(bob.sk, { kind: 1, content: 'by nostr-tools', tags: [['-']] });
    const onauth = async (template) => finalizeEvent(template, bob.sk);
    await Promise.all(pool.publish([relay.url], ev, { onauth }));
    assert.deepEqual(await stored(ev.id), [ev.id]);
  } finally {
    pool.destroy();
  }
});

test('applesauce-relay retries its publish once it has authenticated', async () => {
  const r = new Relay(relay.url);
  const signer = {
    getPublicKey: async () => alice.pk,
    signEvent: async (template) => finalizeEvent(template, alice.sk),
  };
  const answer = r.authRequiredForPublish$.subscribe((required) => {
    if (required && !r.authenticated) r.authenticate(signer).catch(() => {});
  });
  try {
    const ev = sign(alice.sk, { kind: 1, content: 'by applesauce', tags: [['-']] });
    const result = await r.publish(ev, { timeout: 10000 });
    assert.equal(result.ok, true, result.message);
    assert.equal(r.authenticatedAs, alice.pk);
    assert.deepEqual(await stored(ev.id), [ev.id]);
  } finally {
    answer.unsubscribe();
    r.close();
  }
});
