// One version of a replaceable event, however fast its versions come, and deletions that
// last: a deleted event sent again, by nostr-tools or by applesauce, is refused, and its
// deletion request is served, also after a restart and after an export and import.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { Relay as ToolsRelay, useWebSocketImplementation } from 'nostr-tools/relay';
import { Relay as SauceRelay } from 'applesauce-relay';
import { connect, keyPair, runTool, sign, startRelay } from './lib/harness.mjs';

useWebSocketImplementation(WebSocket);

// nostr-tools, with room for a loaded machine's answers.
async function toolsClient(url) {
  const client = await ToolsRelay.connect(url);
  client.publishTimeout = 30000;
  return client;
}

const T0 = Math.floor(Date.now() / 1000) - 1000;
const tempDir = (name) => mkdtempSync(path.join(tmpdir(), `tiervale-${name}-`));

// A relay whose members are the given keys, invited by the root.
function startWithMembers(root, members, options = {}) {
  const dir = options.dir ?? tempDir('versions');
  const file = { [root.pk]: '' };
  for (const m of members) file[m.pk] = root.pk;
  writeFileSync(path.join(dir, 'users.json'), JSON.stringify(file));
  return startRelay({ root, dir, keepDir: true, ...options });
}

// Four versions per slot: kind 0, and kind 30000 with d "list", created a second apart.
function versionsOf(author) {
  const out = [];
  for (let v = 0; v < 4; v++) {
    out.push(sign(author.sk, { kind: 0, created_at: T0 + v, content: JSON.stringify({ name: `v${v}` }) }));
    out.push(sign(author.sk, { kind: 30000, created_at: T0 + v, tags: [['d', 'list']], content: `v${v}` }));
  }
  return out;
}

// Publishes every event without waiting for the one before; each either is taken or
// loses to a newer version already stored, with that text.
async function publishAtOnce(client, events) {
  const results = await Promise.allSettled(events.map((e) => client.publish(e)));
  const refusals = results.filter((r) => r.status === 'rejected').map((r) => r.reason.message);
  assert.deepEqual(refusals.filter((m) => m !== 'replaced: have newer event'), []);
}

test('versions published without waiting leave one, the newest: 50 authors, 4 versions each', async () => {
  const root = keyPair();
  const authors = Array.from({ length: 50 }, () => keyPair());
  const relay = await startWithMembers(root, authors);
  try {
    // Ten clients, five authors each, every version sent at once.
    await Promise.all(Array.from({ length: 10 }, async (_, c) => {
      const client = await toolsClient(relay.url);
      try {
        await publishAtOnce(client, authors.slice(c * 5, c * 5 + 5).flatMap(versionsOf));
      } finally {
        client.close();
      }
    }));
    const reader = await connect(relay.url);
    for (const kind of [0, 30000]) {
      const stored = await reader.req(`k${kind}`, { kinds: [kind], limit: 500 });
      assert.equal(stored.length, 50, `kind ${kind}: one version per author`);
      assert.ok(stored.every((e) => e.created_at === T0 + 3), `kind ${kind}: each the newest`);
      assert.equal(new Set(stored.map((e) => e.pubkey)).size, 50);
    }
    await reader.close();
  } finally {
    await relay.close();
  }
});

test('a deleted event stays deleted after a re-send, a restart and an export and import', async () => {
  const root = keyPair();
  const dir = tempDir('deleted');
  const copyDir = tempDir('deleted-copy');
  let relay = await startWithMembers(root, [], { dir });
  const note = sign(root.sk, { kind: 1, created_at: T0, content: 'regretted' });
  const kept = sign(root.sk, { kind: 1, created_at: T0 + 1, content: 'kept' });
  const deletion = sign(root.sk, { kind: 5, created_at: T0 + 2, tags: [['e', note.id]], content: 'oops' });

  // Both client libraries send the note again; both are refused, the request is served and
  // the note is not.
  const check = async (url, stage) => {
    const tools = await toolsClient(url);
    const sauce = new SauceRelay(url, { WebSocket });
    try {
      await assert.rejects(tools.publish(note), { message: 'deleted: user requested deletion' }, `${stage}: nostr-tools`);
      assert.deepEqual(await sauce.publish(note), { ok: false, message: 'deleted: user requested deletion', from: url },
        `${stage}: applesauce`);
      const reader = await connect(url);
      const served = await reader.req('all', { authors: [root.pk] });
      assert.deepEqual(served.map((e) => e.id), [deletion.id, kept.id], `${stage}: the request is served, the note not`);
      await reader.close();
    } finally {
      tools.close();
      sauce.close();
    }
  };
  try {
    const client = await toolsClient(relay.url);
    for (const e of [note, kept, deletion]) await client.publish(e);
    client.close();
    await check(relay.url, 'at once');

    await relay.stop();
    relay = await startRelay({ root, dir, keepDir: true });
    await check(relay.url, 'after a restart');

    const exported = path.join(copyDir, 'events.jsonl');
    const ex = await runTool(['export', '--output', exported], { env: { DATABASE_PATH: path.join(dir, 'db') } });
    assert.equal(ex.code, 0, ex.stderr);
    // The note comes back in the file before its request, as from an older backup.
    writeFileSync(exported, `${JSON.stringify(note)}\n${readFileSync(exported, 'utf8')}`);
    const im = await runTool(['import', exported], { env: { DATABASE_PATH: path.join(copyDir, 'db') } });
    assert.equal(im.code, 0, im.stderr);
    assert.match(im.stdout, /read 3, stored 3, duplicate 0, replaced 0, deleted 1, refused 0/);
    const copy = await startWithMembers(root, [], { dir: copyDir });
    try {
      await check(copy.url, 'after an import');
    } finally {
      await copy.stop();
    }
  } finally {
    await relay.stop();
    rmSync(dir, { recursive: true, force: true });
    rmSync(copyDir, { recursive: true, force: true });
  }
});

test("an outsider's deletion request is kept only when it deletes its report, and takes from its address's bucket", async () => {
  const relay = await startRelay({ env: { MAX_OUTSIDER_REPORTS_PER_HOUR: '4' } });
  const client = await connect(relay.url);
  try {
    const outsider = keyPair();
    const reports = ['first', 'second'].map((content) =>
      sign(outsider.sk, { kind: 1985, tags: [['p', relay.root.pk, 'spam']], content }));
    for (const r of reports) assert.deepEqual((await client.publish(r)).slice(2), [true, '']);
    const deletesNothing = sign(outsider.sk, { kind: 5, tags: [['e', 'f'.repeat(64)]], content: 'text to keep' });
    const withdraws = sign(outsider.sk, { kind: 5, tags: [['e', reports[0].id]] });
    const overBucket = sign(outsider.sk, { kind: 5, tags: [['e', reports[1].id]] });
    assert.deepEqual((await client.publish(deletesNothing)).slice(2), [true, '']);
    assert.deepEqual((await client.publish(withdraws)).slice(2), [true, '']);
    // The report sent again takes the bucket's last one, and is refused by the store.
    assert.deepEqual((await client.publish(reports[0])).slice(2), [false, 'deleted: user requested deletion']);
    assert.deepEqual((await client.publish(overBucket)).slice(2),
      [false, 'rate-limited: too many reports from your address, try again later']);

    const stored = await client.req('all', { kinds: [5, 1985] });
    assert.deepEqual(stored.map((e) => e.id).sort(), [withdraws.id, reports[1].id].sort(),
      'the withdrawal is kept, the empty request is not, the refused one deleted nothing');
  } finally {
    await client.close();
    await relay.close();
  }
});
