// The relay's own kinds stay its own with EXTRA_KINDS=1-65535: authentication events are
// never stored nor sent, the relay's membership kinds are taken from its key alone,
// ephemeral events are sent and never stored, and a REQ for an invite code that could not
// receive it makes none; the root's unused codes are bounded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startRelay, connect, keyPair, sign, authenticated } from './lib/harness.mjs';
import { loginEvent } from './lib/web_login.mjs';

let relay;
before(async () => { relay = await startRelay({ env: { EXTRA_KINDS: '1-65535' } }); });
after(async () => { await relay?.close(); });

const codesHeld = () => {
  const file = path.join(relay.dir, 'invite-codes.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : [];
};

test("whatever EXTRA_KINDS admits, the relay's kinds are refused with their texts and reach no subscriber", async () => {
  const watcher = await connect(relay.url);
  const c = await connect(relay.url);
  try {
    // 28935 is left out: a REQ for it asks for a code.
    watcher.send(['REQ', 'all', { kinds: [22242, 27235, 8000, 8001, 13534] }, { authors: [relay.root.pk] }]);
    await watcher.next((m) => m[0] === 'EOSE');
    const cases = [
      [loginEvent(relay, relay.root), 'invalid: kind 27235 is for authentication and is never stored nor sent'],
      [sign(relay.root.sk, { kind: 22242, tags: [['relay', relay.url], ['challenge', 'x']] }),
        'invalid: kind 22242 is for authentication and is never stored nor sent'],
      ...[8000, 8001, 13534, 28935].map((kind) => [
        sign(relay.root.sk, { kind, tags: [['p', relay.root.pk]] }),
        `restricted: kind ${kind} is published by the relay itself`]),
    ];
    for (const [event, text] of cases) assert.deepEqual(await c.publish(event), ['OK', event.id, false, text], String(event.kind));
    assert.deepEqual((await watcher.drain()).filter((m) => m[0] === 'EVENT' && m[2].pubkey === relay.root.pk), []);
    assert.deepEqual(await c.req('back', { authors: [relay.root.pk] }), []);
  } finally {
    await watcher.close();
    await c.close();
  }
});

test('an ephemeral event goes to live subscriptions and is not stored', async () => {
  const watcher = await connect(relay.url);
  const c = await connect(relay.url);
  try {
    watcher.send(['REQ', 'live', { kinds: [20001] }]);
    await watcher.next((m) => m[0] === 'EOSE');
    const event = sign(relay.root.sk, { kind: 20001, content: 'typing…' });
    assert.deepEqual(await c.publish(event), ['OK', event.id, true, '']);
    assert.equal((await watcher.next((m) => m[0] === 'EVENT'))[2].id, event.id);
    assert.deepEqual(await c.req('later', { ids: [event.id] }), []);
  } finally {
    await watcher.close();
    await c.close();
  }
});

test("a REQ for a code that could not receive it makes none; the root's unused codes are bounded", async () => {
  const c = await authenticated(relay, relay.root);
  try {
    const self = (await (await fetch(relay.http, { headers: { Accept: 'application/nostr+json' } })).json()).self;
    const future = Math.floor(Date.now() / 1000) + 3600;
    for (const filter of [{ kinds: [28935], since: future }, { kinds: [28935], authors: [relay.root.pk] },
      { kinds: [28935], '#claim': ['x'] }, { kinds: [28935], ids: ['0'.repeat(64)] }]) {
      assert.deepEqual(await c.req('none', filter), [], JSON.stringify(filter));
    }
    assert.equal(codesHeld().length, 0, 'a code was made for a filter it could not match');

    const asked = [];
    for (let i = 0; i < 202; i++) {
      const [event] = await c.req(`c${i}`, { kinds: [28935], authors: [self] });
      asked.push(event.tags.find((t) => t[0] === 'claim')[1]);
    }
    assert.equal(new Set(asked).size, 200);
    assert.equal(asked[200], asked[0], 'past the bound the oldest unused code is handed again');
    assert.equal(codesHeld().length, 200);
  } finally {
    await c.close();
  }
});
