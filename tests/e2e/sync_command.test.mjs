// tiervale sync: a one-shot reconciliation of a database with a running relay makes the
// two stores hold the same events in both directions, and is refused while a relay has
// the database open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { binary, connect, dirWithRelayKey, keyPair, sign, startRelay } from './lib/harness.mjs';

async function idsOf(relay) {
  const client = await connect(relay.url);
  try {
    return (await client.req('all', { limit: 500 })).map((e) => e.id).sort();
  } finally {
    await client.close();
  }
}

async function publishAll(relay, events) {
  const client = await connect(relay.url);
  try {
    for (const e of events) assert.equal((await client.publish(e))[2], true);
  } finally {
    await client.close();
  }
}

const sync = (dir, ...args) => spawnSync(binary, ['sync', ...args], {
  env: { PATH: process.env.PATH, DATABASE_PATH: path.join(dir, 'db'), RELAY_SECRET_KEY_FILE: path.join(dir, 'relay.key') },
  encoding: 'utf8', timeout: 60000,
});

test('sync in both directions makes the two stores equal', { timeout: 120000 }, async () => {
  const primary = await startRelay();
  const root = primary.root;
  const base = Math.floor(Date.now() / 1000) - 1000;
  const note = (i, tag) => sign(root.sk, { kind: 1, content: `${tag} ${i}`, created_at: base + i });
  const common = Array.from({ length: 40 }, (_, i) => note(i, 'common'));
  const onlyThere = Array.from({ length: 25 }, (_, i) => note(100 + i, 'primary'));
  const onlyHere = Array.from({ length: 15 }, (_, i) => note(200 + i, 'local'));
  await publishAll(primary, [...common, ...onlyThere]);

  // The local database: made by a relay of its own, then stopped, as an operator would.
  let local = await startRelay({ root, keepDir: true });
  await publishAll(local, [...common, ...onlyHere]);
  await local.stop();

  try {
    const r = sync(local.dir, primary.url);
    assert.equal(r.status, 0, r.stderr + r.stdout);
    assert.match(r.stdout, /^have 15 \(only here\), need 25 \(only there\)$/m);
    assert.match(r.stdout, /uploaded 15, refused by the relay 0/);
    assert.match(r.stdout, /stored 25/);

    local = await startRelay({ root, dir: local.dir });
    const want = [...common, ...onlyThere, ...onlyHere].map((e) => e.id).sort();
    assert.deepEqual(await idsOf(local), want);
    assert.deepEqual(await idsOf(primary), want);

    // Nothing left to do the second time; --direction down alone is refused while the
    // local relay runs.
    const busy = sync(local.dir, primary.url, '--direction', 'down');
    assert.equal(busy.status, 1);
    assert.match(busy.stderr, /stop the relay before syncing/);
    await local.stop();
    const again = sync(local.dir, primary.url, '--filter', '{"kinds":[1]}');
    assert.equal(again.status, 0, again.stderr);
    assert.match(again.stdout, /^have 0 \(only here\), need 0 \(only there\)$/m);
    const bad = sync(local.dir, primary.url, '--filter', '[1]');
    assert.equal(bad.status, 1);
    assert.match(bad.stderr, /--filter/);
  } finally {
    await local.close();
    await primary.close();
  }
});

test('sync reads a members-only relay as the relay key it lists in REPLICA_KEYS, and only then', { timeout: 60000 }, async () => {
  const [listed, unlisted] = [keyPair(), keyPair()];
  const source = await startRelay({ env: { READ_ACCESS: 'members', REPLICA_KEYS: listed.pk } });
  await publishAll(source, [sign(source.root.sk, { kind: 1, content: 'members only' })]);
  const [here, there] = [dirWithRelayKey(listed), dirWithRelayKey(unlisted)];
  try {
    const r = sync(here, source.url, '--direction', 'down');
    assert.equal(r.status, 0, r.stderr + r.stdout);
    assert.match(r.stderr, new RegExp(`answering AUTH as ${listed.pk}`));
    assert.match(r.stdout, /stored 1/);
    const refused = sync(there, source.url, '--direction', 'down');
    assert.equal(refused.status, 1);
    assert.match(refused.stderr, /stopped: the relay ended the reconciliation: restricted: you are not a member of this relay/);
  } finally {
    await source.close();
  }
});
