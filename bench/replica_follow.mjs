// A read replica catching up with its primary, then following it at rest.
//   node bench/replica_follow.mjs [--events 100000] [--lacking 10000] [--rounds 8]
//                                 [--idle-seconds 10] [--bin PATH]
// build/bench/make_events signs --events notes; `tiervale import` stores them all in the
// primary's store and all but --lacking of them (every k-th left out) in the replica's.
// The replica starts with REPLICA_OF and SYNC_INTERVAL=1: its first round's log line gives
// the catch-up time (members, reconciliation, download, bulk import, deletions); then the
// primary's CPU (user + system, /proc/PID/stat) over --rounds further rounds, in which
// the replica lacks nothing, gives the primary's cost per round; it is also given less
// the primary's CPU at idle (its memory trim and expiry sweep), measured for
// --idle-seconds before the replica starts.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { bytesToHex } from '@noble/hashes/utils.js';
import { keyPair, plain, runTool, startRelay } from '../tests/e2e/lib/harness.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : dflt;
};
const events = Number(opt('events', 100000));
const lacking = Number(opt('lacking', 10000));
const rounds = Number(opt('rounds', 8));
const idleSeconds = Number(opt('idle-seconds', 10));
if (opt('bin')) process.env.TIERVALE_BIN = path.resolve(opt('bin'));
const makeEvents = path.join(repo, 'build', 'bench', 'make_events');

const ticks = 100;  // USER_HZ on Linux
const cpuSeconds = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;  // utime, stime
};
const roundLines = (relay) => plain(relay.out.stdout).split('\n').filter((l) => /replica round/.test(l));
async function waitRounds(relay, n) {
  while (roundLines(relay).length < n) await new Promise((r) => setTimeout(r, 50));
}

const work = mkdtempSync(path.join(tmpdir(), 'tiervale-replica-follow-'));
const root = keyPair();
let primary, replica;
try {
  const all = execFileSync(makeEvents, [String(events), '1', bytesToHex(root.sk)], { maxBuffer: 1 << 30 })
    .toString().split('\n').filter(Boolean);
  const every = Math.max(1, Math.floor(events / Math.max(1, lacking)));
  const partial = all.filter((_, i) => lacking === 0 || i % every !== every - 1 || i >= every * lacking);
  for (const [name, lines] of [['primary', all], ['replica', partial]]) {
    const dir = path.join(work, name);
    mkdirSync(dir);
    writeFileSync(path.join(dir, 'events.jsonl'), lines.join('\n') + '\n');
    await runTool(['import', path.join(dir, 'events.jsonl')], { env: { DATABASE_PATH: path.join(dir, 'db') }, ms: 600000 });
  }
  console.log(`primary ${all.length} events, replica ${partial.length} (lacking ${all.length - partial.length})`);

  primary = await startRelay({ root, dir: path.join(work, 'primary'), keepDir: true });
  // The primary's own background work (memory trim, expiry sweep), with no replica.
  await new Promise((r) => setTimeout(r, 1000));
  const idleFrom = cpuSeconds(primary.proc.pid), idleStart = performance.now();
  await new Promise((r) => setTimeout(r, idleSeconds * 1000));
  const idlePerSecond = (cpuSeconds(primary.proc.pid) - idleFrom) / ((performance.now() - idleStart) / 1000);
  replica = await startRelay({ root, dir: path.join(work, 'replica'), keepDir: true,
    env: { REPLICA_OF: primary.url, SYNC_INTERVAL: '1' } });
  await waitRounds(replica, 1);
  const first = roundLines(replica)[0];
  console.log(`catch-up: ${first.replace(/^.*?replica round/, 'replica round')}`);

  await waitRounds(replica, 2);
  const before = cpuSeconds(primary.proc.pid), started = performance.now();
  const seen = roundLines(replica).length;
  await waitRounds(replica, seen + rounds);
  const used = cpuSeconds(primary.proc.pid) - before;
  const idle = idlePerSecond * ((performance.now() - started) / 1000);
  const last = roundLines(replica).at(-1);
  console.log(`at rest: primary CPU ${(used * 1000 / rounds).toFixed(1)} ms per round over ${rounds} rounds, ` +
              `${((used - idle) * 1000 / rounds).toFixed(1)} ms less its idle ${(idlePerSecond * 1000).toFixed(1)} ms/s ` +
              `(resolution 10 ms in all); last: ${last.replace(/^.*?replica round/, 'replica round')}`);
} finally {
  await replica?.stop();
  await primary?.stop();
  rmSync(work, { recursive: true, force: true });
}
