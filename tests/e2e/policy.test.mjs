// The relay policy seen by a client: who may publish, which reports are taken, how REQs
// are narrowed or refused; and the membership file the relay starts from.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { connect, freePort, keyPair, plain, relayEnv, sign, spawnRelay, startRelay } from './lib/harness.mjs';

let relay;
let client;
const outsider = keyPair();

before(async () => {
  relay = await startRelay();
  client = await connect(relay.url);
});

after(async () => {
  client?.close();
  await relay?.close();
});

// Messages for subId up to and including the first that ends it (EOSE or CLOSED), in the
// order they arrived; NOTICEs are taken along.
async function answersTo(subId) {
  const seen = [];
  for (;;) {
    const m = await client.next((x) => Array.isArray(x) && (x[0] === 'NOTICE' || x[1] === subId));
    seen.push(m);
    if (m[0] === 'EOSE' || m[0] === 'CLOSED') return seen;
  }
}

test('a new membership file holds the root alone', () => {
  const text = readFileSync(path.join(relay.dir, 'users.json'), 'utf8');
  assert.equal(text, `{"${relay.root.pk}":""}`);
});

test("a member's note is stored, an outsider's is refused", async () => {
  const mine = sign(relay.root.sk, { kind: 1, content: 'from the root' });
  assert.deepEqual(await client.publish(mine), ['OK', mine.id, true, '']);

  const theirs = sign(outsider.sk, { kind: 1, content: 'from outside' });
  assert.deepEqual(await client.publish(theirs), ['OK', theirs.id, false, 'blocked: not authorized']);

  const found = await client.req('stored', { ids: [mine.id, theirs.id] });
  assert.deepEqual(found.map((e) => e.id), [mine.id]);
});

test('an outsider may report a stored event, not an unknown one', async () => {
  const target = sign(relay.root.sk, { kind: 1, content: 'reported' });
  assert.equal((await client.publish(target))[2], true);

  const report = sign(outsider.sk, { kind: 1985, tags: [['e', target.id]], content: 'spam' });
  assert.deepEqual(await client.publish(report), ['OK', report.id, true, '']);
  const found = await client.req('reports', { kinds: [1985], '#e': [target.id] });
  assert.deepEqual(found.map((e) => e.id), [report.id]);

  const blind = sign(outsider.sk, { kind: 1985, tags: [['e', 'ab'.repeat(32)], ['p', relay.root.pk]] });
  assert.deepEqual(await client.publish(blind),
    ['OK', blind.id, false, "blocked: we don't know anything about the target event"]);
});

test('a search is refused with NOTICE then CLOSED, and no EOSE', async () => {
  client.send(['REQ', 'search', { kinds: [1], search: 'reported' }]);
  assert.deepEqual(await answersTo('search'), [
    ['NOTICE', 'search is not supported'],
    ['CLOSED', 'search', 'blocked: search is not supported'],
  ]);
  assert.deepEqual((await client.drain()).filter((m) => m[1] === 'search'), []);
});

test('a REQ for outsiders only, even with a search, gets EOSE alone', async () => {
  const note = sign(outsider.sk, { kind: 1985, tags: [['p', relay.root.pk]], content: 'stored' });
  assert.equal((await client.publish(note))[2], true);

  client.send(['REQ', 'outside', { authors: [outsider.pk] }]);
  assert.deepEqual(await answersTo('outside'), [['EOSE', 'outside']]);
  client.send(['REQ', 'outside-search', { authors: [outsider.pk], search: 'x' }]);
  assert.deepEqual(await answersTo('outside-search'), [['EOSE', 'outside-search']]);
});

test('a membership file that is not an object of strings stops start-up', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-policy-'));
  try {
    writeFileSync(path.join(dir, 'users.json'), '["not", "an", "object"]');
    const { proc, out, exited } = spawnRelay(relayEnv(dir, await freePort(), keyPair().pk), dir);
    const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
    const code = await exited;
    clearTimeout(timer);
    assert.equal(code, 1);
    assert.match(plain(out.stdout), /FTL failed to load whitelist error=decode .*users\.json: not a JSON object of strings/);
    assert.equal(readFileSync(path.join(dir, 'users.json'), 'utf8'), '["not", "an", "object"]');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
