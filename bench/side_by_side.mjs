// What the benchmarks that compare relay binaries side by side share: their options, the
// relay's readings from /proc, a fresh relay with notes stored, the rounds that alternate
// the binaries (so that each meets the machine's load in the same minutes), and the table
// of each figure's median over the rounds with its spread (lowest-highest).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { publishLoad } from './publish_load.mjs';

// The options every such benchmark takes; a script adds its own after them.
export const commonOptions = {
  bin: { type: 'string', multiple: true, help: 'relay binaries to compare (give it once for each)' },
  rounds: { type: 'string', default: '3', help: 'rounds; each runs every binary once' },
};
export const defaultClientThreads = String(Math.max(1, Math.min(8, Math.floor(os.availableParallelism() / 2))));

// The values of options, after --help (or no --bin) printed the usage of script and exited;
// count(name) reads a positive integer option.
export function readOptions(script, options) {
  const { values } = parseArgs({ options, strict: true });
  if (values.help || !values.bin?.length) {
    const lines = Object.entries(options).map(([k, o]) =>
      `  --${k.padEnd(15)} ${o.help}${o.default !== undefined && o.type === 'string' ? ` (default ${o.default})` : ''}`);
    console.log(`usage: node bench/${script} --bin A [--bin B] [options]\n${lines.join('\n')}`);
    process.exit(values.help ? 0 : 2);
  }
  const count = (name) => {
    const v = Number(values[name]);
    if (!Number.isInteger(v) || v < 1) throw new Error(`--${name} must be a positive integer, not "${values[name]}"`);
    return v;
  };
  return { values, count, bins: values.bin.map((b) => path.resolve(b)), rounds: count('rounds') };
}

const clockTicks = (() => {
  try { return Number(execFileSync('getconf', ['CLK_TCK']).toString()) || 100; } catch { return 100; }
})();

// The process's anonymous resident memory and CPU seconds (user and system) so far.
export function usage(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return {
    anonKiB: Number(status.match(/^RssAnon:\s+(\d+)/m)[1]),
    cpuS: (Number(f[11]) + Number(f[12])) / clockTicks,
  };
}

export function percentile(values, p) {
  const s = Float64Array.from(values).sort();
  return s.length === 0 ? NaN : s[Math.min(s.length - 1, Math.max(0, Math.ceil(p * s.length) - 1))];
}

// A root, 16 members under it, and count notes of 200 bytes by the members, dated within
// the last day, tagged tag; more(n) signs n notes dated now, after them.
export function signNotes(count, tag) {
  const key = () => { const sk = generateSecretKey(); return { sk, pk: getPublicKey(sk) }; };
  const root = key();
  const members = Array.from({ length: 16 }, key);
  const now = Math.floor(Date.now() / 1000);
  const note = (i, createdAt) => finalizeEvent({
    kind: 1, created_at: createdAt, tags: [['t', tag]], content: `${tag} note ${i} `.padEnd(200, 'x'),
  }, members[i % members.length].sk);
  const stored = Array.from({ length: count }, (_, i) => note(i, now - 86400 + i % 3600));
  return { root, members, now, stored, more: (n) => Array.from({ length: n }, (_, i) => note(count + i, now)) };
}

// Runs body(relay) on a fresh relay of bin in a temporary directory (abuse limits off), its
// members those of signed, with signed.stored published first.
export async function withFreshRelay(bin, signed, clientThreads, body) {
  // The harness reads its binary once, when loaded: a module instance of its own for each.
  process.env.TIERVALE_BIN = bin;
  const { startRelay } = await import(`../tests/e2e/lib/harness.mjs?bin=${encodeURIComponent(bin)}`);
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tiervale-bench-'));
  const membership = { [signed.root.pk]: '' };
  for (const m of signed.members) membership[m.pk] = signed.root.pk;
  writeFileSync(path.join(dir, 'users.json'), JSON.stringify(membership));
  const relay = await startRelay({ dir, root: signed.root });
  try {
    const stored = await publishLoad(relay.url, { clients: 8, threads: clientThreads, inflight: 32, events: signed.stored, timeoutS: 120 });
    if (stored.okIds.length !== signed.stored.length) throw new Error(`only ${stored.okIds.length} of ${signed.stored.length} notes stored`);
    return await body(relay);
  } finally {
    await relay.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

// Each round runs oneRun(bin) for every binary, the order reversed every other round; the
// rows by binary.
export async function alternate(bins, rounds, oneRun) {
  const runs = new Map(bins.map((b) => [b, []]));
  for (let round = 0; round < rounds; round++) {
    for (const bin of round % 2 ? [...bins].reverse() : bins) {
      const row = await oneRun(bin);
      runs.get(bin).push(row);
      console.log(`round ${round + 1}, ${bin}: ${JSON.stringify(row)}`);
    }
  }
  return runs;
}

function summary(values, digits) {
  const s = [...values].sort((a, b) => a - b);
  const med = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  const f = (v) => v.toFixed(digits);
  return s.length > 1 ? `${f(med)} (${f(s[0])}-${f(s[s.length - 1])})` : f(med);
}

// figures: [name, row => value, digits] each, one line of the table.
export function printTable(title, figures, bins, runs) {
  const cells = figures.map(([name, get, digits]) => [name, ...bins.map((b) => summary(runs.get(b).map(get), digits))]);
  const header = [title, ...bins.map((b, i) => `[${i + 1}]`)];
  const widths = header.map((h, i) => Math.max(h.length, ...cells.map((c) => c[i].length)));
  const line = (c) => c.map((x, i) => (i === 0 ? x.padEnd(widths[i]) : x.padStart(widths[i]))).join('  ');
  console.log(line(header));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const c of cells) console.log(line(c));
  bins.forEach((b, i) => console.log(`[${i + 1}] ${b}`));
}
