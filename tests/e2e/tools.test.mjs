// The operator's commands against the real binary: export → import round trip, the
// import's accounting of bad lines, its refusal while a relay serves, a backup taken under
// a publishing load, and stats on a known store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { connect, keyPair, runTool, sign, startRelay } from './lib/harness.mjs';

const tempDir = (name) => mkdtempSync(path.join(tmpdir(), `tiervale-${name}-`));
const dbEnv = (dir) => ({ DATABASE_PATH: path.join(dir, 'db') });
const lines = (events) => events.map((e) => JSON.stringify(e)).join('\n') + '\n';
const T0 = 1700000000;

// A relay whose membership file holds the members, invited by the root.
function membersFile(dir, root, members) {
  const file = { [root.pk]: '' };
  for (const m of members) file[m.pk] = root.pk;
  writeFileSync(path.join(dir, 'users.json'), JSON.stringify(file));
}

async function publishAll(relay, events) {
  const client = await connect(relay.url);
  for (const e of events) {
    const ok = await client.publish(e);
    assert.equal(ok[2], true, `${e.kind}: ${ok[3]}`);
  }
  await client.close();
}

// A few thousand events of every shape the relay stores, each with its own created_at
// (so the newest 500 of a query are one set), published in created_at order.
function variedEvents(authors) {
  const events = [];
  let t = T0;
  const next = () => ++t;
  authors.forEach((a, i) => {
    for (let v = 0; v < 3; v++) {
      events.push(sign(a.sk, { kind: 0, created_at: next(), content: JSON.stringify({ name: `n${i}v${v}` }) }));
      events.push(sign(a.sk, { kind: 3, created_at: next(), tags: [['p', authors[(i + 1) % authors.length].pk]] }));
      for (const d of ['a', 'b', 'ünï']) {
        events.push(sign(a.sk, { kind: 30000, created_at: next(), tags: [['d', d], ['p', a.pk]], content: `${d}${v}` }));
      }
    }
    events.push(sign(a.sk, { kind: 30078, created_at: next(), tags: [], content: 'addressable without d' }));
  });
  for (let n = 0; n < 2400; n++) {
    const a = authors[n % authors.length];
    events.push(sign(a.sk, {
      kind: n % 7 === 0 ? 6 : 1,
      created_at: next(),
      tags: [['t', `tag${n % 13}`], ['e', 'ab'.repeat(32)], ['x', 'long'.repeat(20)]],
      content: `note ${n} — ✓ emoji 🎉 "quotes" \\ <html> & \u2028`,
    }));
  }
  events.push(sign(authors[0].sk, { kind: 1, created_at: next(), content: 'x'.repeat(65535) }));
  events.push(sign(authors[1].sk, { kind: 1, created_at: next(), content: 'é'.repeat(32767) }));
  return events;
}

async function answers(relay, filters) {
  const client = await connect(relay.url);
  const out = [];
  for (const [i, f] of filters.entries()) out.push(await client.req(`q${i}`, f));
  await client.close();
  return out;
}

test('export, then import into an empty database, gives the same answers to REQs', async () => {
  const root = keyPair();
  const authors = [root, keyPair(), keyPair(), keyPair()];
  const src = tempDir('export');
  membersFile(src, root, authors.slice(1));
  const relay = await startRelay({ root, dir: src });
  const events = variedEvents(authors);
  const dst = tempDir('import');
  try {
    await publishAll(relay, events);
    // Export runs beside the serving relay.
    const exported = path.join(dst, 'events.jsonl');
    const ex = await runTool(['export', '--output', exported], { env: dbEnv(src) });
    assert.equal(ex.code, 0, ex.stderr);
    const exportedLines = readFileSync(exported, 'utf8').trimEnd().split('\n');
    const stamps = exportedLines.map((l) => JSON.parse(l).created_at);
    assert.deepEqual(stamps, [...stamps].sort((a, b) => a - b), 'oldest first');

    const im = await runTool(['import', exported], { env: dbEnv(dst) });
    assert.equal(im.code, 0, im.stderr);
    assert.match(im.stdout, new RegExp(`read ${exportedLines.length}, stored ${exportedLines.length}, duplicate 0, replaced 0, deleted 0, refused 0`));

    membersFile(dst, root, authors.slice(1));
    const copy = await startRelay({ root, dir: dst, keepDir: true });
    const filters = [
      { kinds: [1], limit: 500 },
      { kinds: [0] },
      { kinds: [3] },
      { kinds: [30000], '#d': ['ünï'] },
      { kinds: [30000], authors: [authors[2].pk] },
      { kinds: [30078] },
      { '#t': ['tag5'] },
      { '#e': ['ab'.repeat(32)], limit: 50 },
      { authors: [authors[1].pk], since: T0 + 500, until: T0 + 900 },
      { ids: events.slice(-2).map((e) => e.id) },
      { kinds: [6], limit: 100 },
    ];
    try {
      const want = await answers(relay, filters);
      const got = await answers(copy, filters);
      for (const [i, f] of filters.entries()) {
        assert.ok(want[i].length > 0, `filter ${JSON.stringify(f)} finds something`);
        assert.deepEqual(got[i], want[i], `filter ${JSON.stringify(f)}`);
      }
      // Only the newest version of each replaceable slot is left.
      assert.equal(want[1].length, authors.length);
      assert.equal(want[3].length, authors.length);
    } finally {
      await copy.stop();
    }

    // Narrowed exports.
    const byKind = await runTool(['export', '--kinds', '0,3', '--authors', authors[0].pk], { env: dbEnv(src) });
    assert.equal(byKind.code, 0, byKind.stderr);
    const narrowed = byKind.stdout.trimEnd().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(narrowed.map((e) => [e.kind, e.pubkey]), [[0, authors[0].pk], [3, authors[0].pk]]);
    const window = await runTool(['export', '--since', String(T0 + 100), '--until', String(T0 + 119)], { env: dbEnv(src) });
    assert.equal(window.stdout.trimEnd().split('\n').length, 20);
  } finally {
    await relay.close();
    rmSync(dst, { recursive: true, force: true });
  }
});

test('import counts every kind of bad line by line number and stores the rest', async () => {
  const { sk } = keyPair();
  const good = Array.from({ length: 5 }, (_, i) => sign(sk, { kind: 1, created_at: T0 + i, content: `good ${i}` }));
  const wrongId = { ...sign(sk, { kind: 1, created_at: T0 + 10, content: 'a' }), content: 'b' };
  const s = sign(sk, { kind: 1, created_at: T0 + 11, content: 'c' });
  const badSig = { ...s, sig: (s.sig[0] === '0' ? '1' : '0') + s.sig.slice(1) };
  const tooBig = sign(sk, { kind: 1, created_at: T0 + 12, content: 'y'.repeat(70000) });
  const badKind = sign(sk, { kind: 70000, created_at: T0 + 13 });
  const ephemeral = sign(sk, { kind: 20001, created_at: T0 + 14 });
  const t = sign(sk, { kind: 1, created_at: T0 + 15, content: 'd' });
  const shortSig = { ...t, sig: t.sig.slice(0, 100) };
  const input = [
    JSON.stringify(good[0]),                        // 1
    'not json at all',                              // 2
    '',                                             // 3 (blank: skipped)
    '[1,2,3]',                                      // 4
    JSON.stringify({ ...good[1], kind: undefined }),// 5
    JSON.stringify(wrongId),                        // 6
    JSON.stringify(badSig),                         // 7
    JSON.stringify(good[1]) + '\r',                 // 8 (CRLF)
    JSON.stringify(good[0]),                        // 9 duplicate
    `{"content":"${'z'.repeat(512001)}"}`,          // 10 too long
    JSON.stringify(tooBig),                         // 11 content over the record's limit
    JSON.stringify(badKind),                        // 12
    JSON.stringify(ephemeral),                      // 13
    JSON.stringify(shortSig),                       // 14
    JSON.stringify(good[2]),                        // 15
    '{"id": truncated',                             // 16
    JSON.stringify(good[3]),                        // 17
    JSON.stringify(good[4]),                        // 18, no final line feed
  ].join('\n');
  const dir = tempDir('badlines');
  try {
    const im = await runTool(['import', '-'], { env: dbEnv(dir), input });
    assert.equal(im.code, 0, im.stderr);
    const reported = im.stdout.split('\n').filter((l) => l.startsWith('line ')).map((l) => l.split(': ').slice(0, 2).join(': '));
    assert.deepEqual(reported, [
      'line 2: not JSON',
      'line 4: not an event',
      'line 5: not an event',
      'line 6: wrong id',
      'line 7: bad signature',
      'line 10: line too long',
      'line 11: refused by the store',
      'line 12: refused by the store',
      'line 13: ephemeral kind',
      'line 14: bad signature',
    ]);
    assert.match(im.stdout, /\.\.\. and 1 more refused lines/);
    assert.match(im.stdout, /read 17, stored 5, duplicate 1, replaced 0, deleted 0, refused 11 \(bad signature: 2, ephemeral kind: 1, line too long: 1, not JSON: 2, not an event: 2, refused by the store: 2, wrong id: 1\)/);
    // A bad line is printed with its text, the long one cut short.
    assert.match(im.stdout, /line 2: not JSON: invalid JSON[^\n]*: not json at all\n/);
    assert.ok(im.stdout.split('\n').every((l) => l.length < 1000));

    const out = await runTool(['export'], { env: dbEnv(dir) });
    assert.deepEqual(out.stdout.trimEnd().split('\n').map((l) => JSON.parse(l).id), good.map((e) => e.id));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('import shows the control characters of a bad line escaped', async () => {
  const dir = tempDir('escapes');
  try {
    // A raw C1 byte (not UTF-8), C1 in UTF-8, and C0 controls.
    const input = Buffer.concat([Buffer.from('evil \x1b]0;owned\x07\x1b[2J'), Buffer.from([0x9b]),
      Buffer.from('31m\u009b \r tail\n{"id":"\x1b[31m"}\n')]);
    const im = await runTool(['import', '-'], { env: dbEnv(dir), input });
    assert.equal(im.code, 0, im.stderr);
    const shown = im.stdout + im.stderr;
    assert.ok(!/[\x00-\x08\x0b-\x1f\x7f\u0080-\u009f\ufffd]/.test(shown), JSON.stringify(shown));
    assert.match(im.stdout, /line 1: not JSON: .*: evil \\x1b\]0;owned\\x07\\x1b\[2J\\x9b31m\\u009b \\x0d tail\n/);
    assert.match(im.stdout, /line 2: not JSON: .*: \{"id":"\\x1b\[31m"\}\n/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('export refuses times and kinds the store cannot hold, naming the option', async () => {
  const dir = tempDir('ranges');
  try {
    assert.equal((await runTool(['import'], { env: dbEnv(dir), input: '' })).code, 0);
    const cases = [
      [['--since', '-99999999999999999999'], /^tiervale export: --since: '-99999999999999999999' is not a time in unix seconds from 0 to 4294967295\n$/],
      [['--until', '99999999999999999999'], /^tiervale export: --until: '99999999999999999999' is not a time/],
      [['--since', '-1'], /^tiervale export: --since: '-1' is not a time/],
      [['--until', '4294967296'], /^tiervale export: --until: '4294967296' is not a time/],
      [['--since', '12abc'], /^tiervale export: --since: '12abc' is not a time/],
      [['--kinds', '1,65536'], /^tiervale export: --kinds: '65536' is not a kind from 0 to 65535\n$/],
      [['--kinds', '99999999999999999999'], /^tiervale export: --kinds: '99999999999999999999' is not a kind/],
    ];
    for (const [args, want] of cases) {
      const r = await runTool(['export', ...args], { env: dbEnv(dir) });
      assert.equal(r.code, 1, args.join(' '));
      assert.match(r.stderr, want, args.join(' '));
      assert.equal(r.stdout, '', args.join(' '));
    }
    const edges = await runTool(['export', '--since', '0', '--until', '4294967295', '--kinds', '0,65535'], { env: dbEnv(dir) });
    assert.equal(edges.code, 0, edges.stderr);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('import applies the replaceable rules in input order', async () => {
  const { sk } = keyPair();
  const v = (t, kind = 0, tags = []) => sign(sk, { kind, created_at: t, tags, content: `${kind}@${t}${tags.flat().join('')}` });
  const p1 = v(T0 + 1), p2 = v(T0 + 2), p3 = v(T0 + 3);
  const a1 = v(T0 + 1, 30001, [['d', 'x']]), a2 = v(T0 + 2, 30001, [['d', 'x']]), b1 = v(T0 + 1, 30001, [['d', 'y']]);
  const dir = tempDir('replace');
  try {
    // In one run p2 replaces p1 and a2 replaces a1 before either is durable; a second
    // run's p3 replaces the stored p2, and an older version arriving later is not stored,
    // as when published.
    let im = await runTool(['import'], { env: dbEnv(dir), input: lines([p1, p2, a1, b1, a2, a2]) });
    assert.equal(im.code, 0, im.stderr);
    assert.match(im.stdout, /read 6, stored 5, duplicate 1, replaced 2, deleted 0, refused 0/);
    im = await runTool(['import'], { env: dbEnv(dir), input: lines([p3, v(T0 - 5)]) });
    assert.match(im.stdout, /read 2, stored 1, duplicate 0, replaced 2, deleted 0, refused 0/);
    const out = await runTool(['export'], { env: dbEnv(dir) });
    const ids = out.stdout.trimEnd().split('\n').map((l) => JSON.parse(l).content);
    assert.deepEqual(ids.sort(), [`0@${T0 + 3}`, `30001@${T0 + 1}dy`, `30001@${T0 + 2}dx`].sort());
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('import is refused while a relay serves the database, and changes nothing', async () => {
  const relay = await startRelay();
  try {
    await publishAll(relay, [sign(relay.root.sk, { kind: 1, content: 'before' })]);
    const event = sign(relay.root.sk, { kind: 1, content: 'imported' });
    const im = await runTool(['import'], { env: dbEnv(relay.dir), input: lines([event]) });
    assert.equal(im.code, 1);
    assert.match(im.stderr, /in use by another process \(a running relay or an import\); stop the relay before importing/);
    const client = await connect(relay.url);
    const stored = await client.req('all', {});
    assert.deepEqual(stored.map((e) => e.content), ['before']);
    await client.close();
    // A second relay on the same database is refused as well.
    const second = await runTool([], { env: { ...relay.env, PORT: '0' }, cwd: relay.dir });
    assert.equal(second.code, 1);
    assert.match(second.stdout, /in use by another process/);

    await relay.stop();
    const after = await runTool(['import'], { env: dbEnv(relay.dir), input: lines([event]) });
    assert.equal(after.code, 0, after.stderr);
    assert.match(after.stdout, /stored 1,/);
  } finally {
    await relay.close();
  }
});

test('a backup taken during a publishing load holds every event acknowledged before it', async () => {
  const relay = await startRelay();
  const out = tempDir('backup');
  const backupDir = path.join(out, 'copy');
  try {
    const acknowledged = [];
    const client = await connect(relay.url);
    let loading = true;
    let n = 0;
    const load = (async () => {
      while (loading) {
        const e = sign(relay.root.sk, { kind: 1, content: `load ${n++}` });
        const ok = await client.publish(e);
        if (ok[2]) acknowledged.push(e.id);
      }
    })();
    while (acknowledged.length < 300) await new Promise((r) => setTimeout(r, 20));
    const before = [...acknowledged];
    const backup = await runTool(['backup', backupDir], { env: dbEnv(relay.dir) });
    loading = false;
    await load;
    await client.close();
    assert.equal(backup.code, 0, backup.stderr);
    assert.match(backup.stdout, /^backed up \d+ events to /);
    assert.match(backup.stdout, /carry them too: the membership file .*invite codes.* relay's key \(RELAY_SECRET_KEY_FILE\)/);

    const copied = await runTool(['export', '--database', backupDir]);
    assert.equal(copied.code, 0, copied.stderr);
    const ids = new Set(copied.stdout.trimEnd().split('\n').map((l) => JSON.parse(l).id));
    for (const id of before) assert.ok(ids.has(id), `acknowledged ${id} is in the backup`);
    // The copy is a database of its own: a relay serves it.
    const copy = await startRelay({ dir: out, root: relay.root, env: { DATABASE_PATH: backupDir }, keepDir: true });
    const reader = await connect(copy.url);
    const some = await reader.req('x', { ids: before.slice(0, 10) });
    assert.equal(some.length, 10);
    await reader.close();
    await copy.stop();

    const again = await runTool(['backup', backupDir], { env: dbEnv(relay.dir) });
    assert.equal(again.code, 1);
    assert.match(again.stderr, /already holds a database/);
  } finally {
    await relay.close();
    rmSync(out, { recursive: true, force: true });
  }
});

test('stats prints the figures of a known store', async () => {
  const dir = tempDir('stats');
  try {
    const empty = await runTool(['stats'], { env: dbEnv(dir) });
    assert.equal(empty.code, 1);
    assert.match(empty.stderr, /no database at /);
    assert.ok(!existsSync(path.join(dir, 'db')), 'stats creates nothing');

    const { sk } = keyPair();
    const events = [];
    // Twelve regular kinds with 12..1 events each, and two versions of one profile (one
    // replaced).
    const kinds = [1, 2, 4, 6, 7, 8, 9, 11, 12, 13, 14, 15];
    kinds.forEach((kind, k) => {
      for (let i = 0; i < 12 - k; i++) events.push(sign(sk, { kind, created_at: T0 + events.length, content: `${kind}/${i}` }));
    });
    events.push(sign(sk, { kind: 0, created_at: T0 + 1000, content: 'old' }));
    events.push(sign(sk, { kind: 0, created_at: T0 + 1001, content: 'new' }));
    const im = await runTool(['import'], { env: dbEnv(dir), input: lines(events) });
    assert.equal(im.code, 0, im.stderr);

    const st = await runTool(['stats'], { env: dbEnv(dir) });
    assert.equal(st.code, 0, st.stderr);
    const total = events.length - 1;
    assert.match(st.stdout, new RegExp(`^database: .*\\nevents: ${total}\\nkinds: 13 \\(the 10 largest follow\\)\\n`));
    const kindLines = st.stdout.split('\n').filter((l) => l.startsWith('  kind '));
    assert.deepEqual(kindLines, [
      '  kind 1: 12', '  kind 2: 11', '  kind 4: 10', '  kind 6: 9', '  kind 7: 8',
      '  kind 8: 7', '  kind 9: 6', '  kind 11: 5', '  kind 12: 4', '  kind 13: 3',
    ]);
    assert.match(st.stdout, new RegExp(`\\nhighest serial: ${events.length}\\nlayout version: 5\\n`));
    const size = Number(/file size: (\d+) bytes/.exec(st.stdout)[1]);
    const [, pages, pageSize] = /pages used: (\d+) \((\d+) bytes each/.exec(st.stdout).map(Number);
    assert.ok(pages > 0 && pages * pageSize <= size, st.stdout);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('every command has --help, and the executable --version', async () => {
  for (const cmd of ['export', 'import', 'backup', 'stats']) {
    const r = await runTool([cmd, '--help']);
    assert.equal(r.code, 0);
    assert.match(r.stdout, new RegExp(`Usage: tiervale ${cmd}`));
    assert.match(r.stdout, /--database/);
  }
  const help = await runTool(['--help']);
  assert.match(help.stdout, /export[\s\S]*import[\s\S]*backup[\s\S]*stats/);
  const version = await runTool(['--version']);
  assert.match(version.stdout, /^tiervale \d+\.\d+\.\d+\n$/);
  const wrong = await runTool(['nosuch']);
  assert.notEqual(wrong.code, 0);
});
