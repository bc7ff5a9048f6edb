// Removing a member together with its events, under a read load: how long the deletion
// of a member with many events takes, and what it does to the latency of REQs meanwhile.
//
//   node bench/member_deletion.mjs [--events 100000] [--other 20000] [--req-clients 8]
//                                  [--threads 2] [--before-reqs 4000] [--bin build/tiervale]
//
// A store is filled by `tiervale import` with --events notes of the member to remove and
// --other notes of another member (build/bench/make_events signs them). The relay is
// started on it; a read load of three shapes (the newest notes, limit 50; the other
// member's newest 20; 10 of the other member's ids) runs from --req-clients connections,
// one REQ open on each at a time, first --before-reqs REQs alone, then in rounds while
// the root removes the member from the tree page with "and delete their events". Prints
// the deletion's time and count, and p50/p99 of REQ to EOSE before and during it.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { bytesToHex } from '@noble/hashes/utils.js';
import { keyPair, runTool, startRelay } from '../tests/e2e/lib/harness.mjs';
import { request } from '../tests/e2e/lib/web.mjs';
import { loginCookie } from '../tests/e2e/lib/web_login.mjs';
import { reqLoad } from './req_load.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
if (args.includes('--help')) {
  console.log('node bench/member_deletion.mjs [--events N] [--other N] [--req-clients N] [--threads N] [--before-reqs N] [--bin PATH]');
  process.exit(0);
}
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : dflt;
};
const events = Number(opt('events', 100000));
const other = Number(opt('other', 20000));
const clients = Number(opt('req-clients', 8));
const threads = Number(opt('threads', 2));
const beforeReqs = Number(opt('before-reqs', 4000));
if (opt('bin')) process.env.TIERVALE_BIN = path.resolve(opt('bin'));
const makeEvents = path.join(repo, 'build', 'bench', 'make_events');

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
};
const show = (name, lat) => {
  const all = lat.flat();
  console.log(`${name.padEnd(8)} reqs ${String(all.length).padStart(6)}  p50 ${pct(all, 50).toFixed(2)} ms  ` +
              `p99 ${pct(all, 99).toFixed(2)} ms  max ${pct(all, 100).toFixed(2)} ms`);
};

const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-member-deletion-'));
const root = keyPair();
const member = keyPair();
const otherMember = keyPair();
let relay;
try {
  writeFileSync(path.join(dir, 'users.json'),
    JSON.stringify({ [root.pk]: '', [member.pk]: root.pk, [otherMember.pk]: root.pk }));
  const file = path.join(dir, 'events.jsonl');
  const gen = (n, seed, key) => execFileSync(makeEvents, [String(n), String(seed), bytesToHex(key.sk)], { maxBuffer: 1 << 30 });
  writeFileSync(file, Buffer.concat([gen(events, 1, member), gen(other, 2, otherMember)]));
  const dbEnv = { DATABASE_PATH: path.join(dir, 'db') };
  const imported = await runTool(['import', file], { env: dbEnv, ms: 600000 });
  console.log(`store: ${imported.stdout.split('\n').find((l) => l.startsWith('read'))}`);

  relay = await startRelay({ dir, root, keepDir: true });
  const cookie = loginCookie(relay, root);
  // Ids of the other member's notes for the ids shape.
  const ids = [];
  const sample = await runTool(['export', '--authors', otherMember.pk], { env: dbEnv });
  for (const line of sample.stdout.split('\n').slice(0, 10)) if (line) ids.push(JSON.parse(line).id);
  const shapes = [{ kinds: [1], limit: 50 }, { authors: [otherMember.pk], limit: 20 }, { ids }];
  const load = (n) => reqLoad(relay.url, {
    clients, threads, inflight: 1, timeoutS: 600,
    reqs: Array.from({ length: n }, (_, i) => [i % shapes.length, shapes[i % shapes.length]]),
  });

  await load(300);  // warm up
  const before = await load(beforeReqs);
  show('before', before.latencies);

  const started = performance.now();
  let finished = null;
  const removal = request(relay, 'POST', '/remove-from-whitelist', {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Cookie: cookie },
    body: new URLSearchParams({ pubkey: member.pk, 'delete-events': 'yes' }).toString(),
  }).then((res) => { finished = { res, seconds: (performance.now() - started) / 1000 }; });
  const during = [];
  while (!finished) during.push(...(await load(clients * 30)).latencies);
  await removal;
  console.log(`deletion ${finished.seconds.toFixed(2)} s, HTTP ${finished.res.status}: ` +
              `${/removed [^<]*/.exec(finished.res.body)?.[0]}`);
  show('during', during);
  const problems = { ...before.problems };
  if (Object.keys(problems).length) console.log('problems', problems);
} finally {
  await relay?.stop();
  rmSync(dir, { recursive: true, force: true });
}
