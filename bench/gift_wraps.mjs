// Gift wraps against notes of the same size: the publish rate of each from --clients
// connections, and a member's REQ for the newest 500 of its inbox against one for the
// newest 500 of its own notes.
//
//   node bench/gift_wraps.mjs [--events 60000] [--clients 64] [--threads 4] [--inbox 10000]
//                             [--reqs 200] [--bin build/tiervale]
//
// build/bench/make_events signs the events: --events notes and as many gift wraps (kind
// 1059) for a member, of the same contents and the same 999 signers (members, for the
// notes; one-time keys stand in the wraps' place), each with one "p" tag. The signers
// matter: events of many keys spread over the store's author indexes, as one-time keys do. Each kind is published to a fresh relay of its own, with every rate limit off
// (the gift wrap bucket included), from --clients connections with 8 events in flight each.
// Then a store is filled by `tiervale import` with --inbox wraps for member R, --inbox
// notes by R and as many wraps for another member; a connection authenticated as R sends
// --reqs REQs of each shape in turn ({kinds: [1059], limit: 500}, which the relay narrows
// to R's inbox, and {kinds: [1], authors: [R], limit: 500}) and times each to its EOSE.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils.js';
import { getPublicKey } from 'nostr-tools/pure';
import { connect, keyPair, runTool, sign, startRelay } from '../tests/e2e/lib/harness.mjs';
import { publishLoad } from './publish_load.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
if (args.includes('--help')) {
  console.log('node bench/gift_wraps.mjs [--events N] [--clients N] [--threads N] [--inbox N] [--reqs N] [--bin PATH]');
  process.exit(0);
}
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : dflt;
};
const events = Number(opt('events', 60000));
const clients = Number(opt('clients', 64));
const threads = Number(opt('threads', 4));
const inbox = Number(opt('inbox', 10000));
const reqs = Number(opt('reqs', 200));
if (opt('bin')) process.env.TIERVALE_BIN = path.resolve(opt('bin'));
const makeEvents = path.join(repo, 'build', 'bench', 'make_events');
const noLimits = { GIFT_WRAPS_PER_SECOND: '0', MAX_INBOX_WRAPS: '0' };

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
};
const lines = (buf) => buf.toString().split('\n').filter(Boolean);
// spread: 'notes' or 'wraps' by the 999 keys of seed, or none: notes by author.
const gen = (n, seed, author, recipient, spread) => execFileSync(makeEvents,
  [String(n), String(seed), bytesToHex(author.sk), recipient.pk, ...(spread ? [spread] : [])], { maxBuffer: 1 << 30 });
const spreadKeys = (seed) => Array.from({ length: 999 }, (_, i) =>
  getPublicKey(hexToBytes(seed.toString(16).padStart(16, '0') + (i + 1).toString(16).padStart(48, '0'))));

const root = keyPair();
const [m, r] = [keyPair(), keyPair()];
const authors = spreadKeys(7);
const membership = (dir) => writeFileSync(path.join(dir, 'users.json'), JSON.stringify(
  Object.fromEntries([[root.pk, ''], ...[m.pk, r.pk, ...authors].map((k) => [k, root.pk])])));
const dirs = [];
const freshDir = () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-gift-wraps-'));
  dirs.push(dir);
  membership(dir);
  return dir;
};

async function publishRate(name, list) {
  const relay = await startRelay({ dir: freshDir(), root, keepDir: true, env: noLimits });
  try {
    const res = await publishLoad(relay.url, { clients, threads, inflight: 8, events: list, timeoutS: 600 });
    const refused = Object.values(res.refused).reduce((a, b) => a + b, 0);
    const rate = res.okIds.length / res.seconds;
    console.log(`${name.padEnd(6)} ${res.okIds.length} stored in ${res.seconds.toFixed(2)} s: ${rate.toFixed(0)}/s, ` +
                `OK p50 ${pct(res.okMs, 50).toFixed(1)} ms p99 ${pct(res.okMs, 99).toFixed(1)} ms, refused ${refused}, ` +
                `busiest client thread ${res.busiest.toFixed(2)}`);
    return rate;
  } finally {
    await relay.stop();
  }
}

async function authenticated(relay, key) {
  const c = await connect(relay.url);
  c.send(['REQ', 'ask', { kinds: [1059] }]);
  const challenge = (await c.next((x) => x[0] === 'AUTH'))[1];
  await c.next((x) => x[0] === 'CLOSED');
  const auth = sign(key.sk, { kind: 22242, tags: [['relay', relay.url], ['challenge', challenge]] });
  c.send(['AUTH', auth]);
  await c.next((x) => x[0] === 'OK');
  return c;
}

try {
  const size = (list) => list.reduce((a, l) => a + l.length, 0) / list.length;
  const noteLines = lines(gen(events, 7, m, r, 'notes'));
  const wrapLines = lines(gen(events, 7, m, r, 'wraps'));
  console.log(`events: ${events} notes of ${size(noteLines).toFixed(0)} bytes, ${events} wraps of ` +
              `${size(wrapLines).toFixed(0)} bytes; ${clients} clients, rate limits off`);
  const notes = await publishRate('notes', noteLines.map((l) => JSON.parse(l)));
  const wraps = await publishRate('wraps', wrapLines.map((l) => JSON.parse(l)));
  console.log(`wraps at ${(100 * wraps / notes).toFixed(0)} % of the notes' rate`);

  const dir = freshDir();
  const file = path.join(dir, 'events.jsonl');
  writeFileSync(file, Buffer.concat([gen(inbox, 11, m, r, 'wraps'), gen(inbox, 12, r, m), gen(inbox, 13, r, m, 'wraps')]));
  const imported = await runTool(['import', file], { env: { DATABASE_PATH: path.join(dir, 'db') }, ms: 600000 });
  console.log(`store: ${imported.stdout.split('\n').find((l) => l.startsWith('read'))}`);
  const relay = await startRelay({ dir, root, keepDir: true, env: noLimits });
  try {
    const c = await authenticated(relay, r);
    const shapes = { inbox: { kinds: [1059], limit: 500 }, notes: { kinds: [1], authors: [r.pk], limit: 500 } };
    const ms = { inbox: [], notes: [] };
    for (let i = 0; i < reqs + 20; i++) {
      for (const [name, filter] of Object.entries(shapes)) {
        const t = performance.now();
        const got = await c.req(name, filter);  // the same id: each REQ replaces the last
        if (got.length !== 500) throw new Error(`${name}: ${got.length} events, not 500`);
        if (i >= 20) ms[name].push(performance.now() - t);  // the first 20 warm up
      }
    }
    c.close();
    for (const [name, xs] of Object.entries(ms))
      console.log(`REQ ${name.padEnd(5)} newest 500 of ${inbox}: p50 ${pct(xs, 50).toFixed(2)} ms  p90 ${pct(xs, 90).toFixed(2)} ms`);
  } finally {
    await relay.stop();
  }
} finally {
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
}
