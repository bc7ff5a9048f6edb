// The REQ latency's tail with many idle connections open, binaries side by side and two
// clients: the Node one of req_load.mjs and build/bench/req_client (plain sockets, one
// thread per connection), so that a tail of the client's own is told from the relay's.
//
//   node bench/req_tail.mjs --bin /tmp/old/build/tiervale --bin build/tiervale [--rounds 3]
//   node bench/req_tail.mjs --help
//
// One round of one binary, on a fresh relay in a temporary directory (abuse limits off):
// --stored notes are published, req_client opens --connections idle connections and holds
// them, then --reqs REQs (kinds [1] limit 50) go from --req-clients clients back to back,
// first from the native client, then from the Node one (on --client-threads threads). The
// order of the binaries alternates between rounds; the table gives each figure's median
// over the rounds with its spread (lowest-highest), and the relay's CPU per REQ of the
// native run. Nothing leaves 127.0.0.1.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { publishLoad } from './publish_load.mjs';
import { reqLoad } from './req_load.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kOptions = {
  bin: { type: 'string', multiple: true, help: 'relay binaries to compare (give it once for each)' },
  rounds: { type: 'string', default: '3', help: 'rounds; each runs every binary once' },
  connections: { type: 'string', default: '10000', help: 'idle connections held open' },
  stored: { type: 'string', default: '2000', help: 'notes stored for the REQs' },
  reqs: { type: 'string', default: '8000', help: 'REQs of each client' },
  'req-clients': { type: 'string', default: '16', help: 'connections sending the REQs' },
  'client-threads': { type: 'string', default: String(Math.max(1, Math.min(8, Math.floor(os.availableParallelism() / 2)))), help: 'worker threads of the Node client' },
  native: { type: 'string', default: path.resolve(here, '../build/bench/req_client'), help: 'the native client' },
  help: { type: 'boolean', default: false, help: 'show this text' },
};

function readOptions() {
  const { values } = parseArgs({ options: kOptions, strict: true });
  if (values.help || !values.bin?.length) {
    const lines = Object.entries(kOptions).map(([k, o]) =>
      `  --${k.padEnd(15)} ${o.help}${o.default !== undefined && o.type === 'string' ? ` (default ${o.default})` : ''}`);
    console.log(`usage: node bench/req_tail.mjs --bin A [--bin B] [options]\n${lines.join('\n')}`);
    process.exit(values.help ? 0 : 2);
  }
  const count = (name) => {
    const v = Number(values[name]);
    if (!Number.isInteger(v) || v < 1) throw new Error(`--${name} must be a positive integer, not "${values[name]}"`);
    return v;
  };
  if (!existsSync(values.native)) throw new Error(`${values.native} is missing: build the bench targets first`);
  return {
    bins: values.bin.map((b) => path.resolve(b)), rounds: count('rounds'), connections: count('connections'),
    stored: count('stored'), reqs: count('reqs'), reqClients: count('req-clients'),
    clientThreads: count('client-threads'), native: values.native,
  };
}

const clockTicks = Number(execFileSync('getconf', ['CLK_TCK']).toString()) || 100;
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / clockTicks;
}

function percentile(values, p) {
  const s = Float64Array.from(values).sort();
  return s.length === 0 ? NaN : s[Math.min(s.length - 1, Math.max(0, Math.ceil(p * s.length) - 1))];
}

// The native client holding the idle connections until released.
async function holdIdle(native, port, count) {
  const proc = spawn('sh', ['-c', `ulimit -n ${count + 1024} 2>/dev/null || ulimit -n $(ulimit -Hn); exec "$0" "$@"`,
    native, String(port), '--idle', String(count), '--hold'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => { out += d; if (out.includes('holding')) resolve(); });
    proc.once('exit', (code) => reject(new Error(`the idle connections' holder exited with ${code}`)));
  });
  return { release: () => { proc.stdin.end(); return exited; } };
}

async function oneRun(bin, opts, signed) {
  process.env.TIERVALE_BIN = bin;
  const { startRelay } = await import(`../tests/e2e/lib/harness.mjs?bin=${encodeURIComponent(bin)}`);
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tiervale-reqtail-'));
  const membership = { [signed.root.pk]: '' };
  for (const m of signed.members) membership[m.pk] = signed.root.pk;
  writeFileSync(path.join(dir, 'users.json'), JSON.stringify(membership));
  const relay = await startRelay({ dir, root: signed.root });
  try {
    const stored = await publishLoad(relay.url, { clients: 8, threads: opts.clientThreads, inflight: 32, events: signed.stored, timeoutS: 120 });
    if (stored.okIds.length !== signed.stored.length) throw new Error(`only ${stored.okIds.length} of ${signed.stored.length} notes stored`);
    const holder = await holdIdle(opts.native, relay.port, opts.connections);
    try {
      const cpu0 = cpuSeconds(relay.proc.pid);
      const native = JSON.parse(execFileSync(opts.native, [String(relay.port), '--clients', String(opts.reqClients),
        '--reqs', String(opts.reqs), '--json']).toString());
      const cpuUsPerReq = ((cpuSeconds(relay.proc.pid) - cpu0) * 1e6) / opts.reqs;
      const reqs = Array.from({ length: opts.reqs }, () => [0, { kinds: [1], limit: 50 }]);
      const r = await reqLoad(relay.url, { clients: opts.reqClients, threads: opts.clientThreads, inflight: 1, reqs, timeoutS: 120 });
      const lat = r.latencies.flat();
      return {
        nativeP50: native.p50, nativeP99: native.p99, nativeP999: native.p999, cpuUsPerReq,
        nodeP50: percentile(lat, 0.5), nodeP99: percentile(lat, 0.99),
      };
    } finally {
      await holder.release();
    }
  } finally {
    await relay.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

function signEvents(opts) {
  const key = () => { const sk = generateSecretKey(); return { sk, pk: getPublicKey(sk) }; };
  const root = key();
  const members = Array.from({ length: 16 }, key);
  const now = Math.floor(Date.now() / 1000);
  const stored = Array.from({ length: opts.stored }, (_, i) => finalizeEvent({
    kind: 1, created_at: now - 86400 + i % 3600, tags: [['t', 'tail']], content: `req tail note ${i} `.padEnd(200, 'x'),
  }, members[i % members.length].sk));
  return { root, members, stored };
}

function summary(values, digits) {
  const s = [...values].sort((a, b) => a - b);
  const med = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  const f = (v) => v.toFixed(digits);
  return s.length > 1 ? `${f(med)} (${f(s[0])}-${f(s[s.length - 1])})` : f(med);
}

function printTable(opts, runs) {
  const figures = [
    ['native client: REQ p50 ms', (r) => r.nativeP50, 3],
    ['native client: REQ p99 ms', (r) => r.nativeP99, 3],
    ['native client: REQ p99.9 ms', (r) => r.nativeP999, 3],
    ['relay CPU us per REQ (native run)', (r) => r.cpuUsPerReq, 0],
    ['Node client: REQ p50 ms', (r) => r.nodeP50, 2],
    ['Node client: REQ p99 ms', (r) => r.nodeP99, 2],
  ];
  const cells = figures.map(([name, get, digits]) => [name, ...opts.bins.map((b) => summary(runs.get(b).map(get), digits))]);
  const header = [`${opts.connections} idle open, median (lowest-highest)`, ...opts.bins.map((b, i) => `[${i + 1}]`)];
  const widths = header.map((h, i) => Math.max(h.length, ...cells.map((c) => c[i].length)));
  const line = (c) => c.map((x, i) => (i === 0 ? x.padEnd(widths[i]) : x.padStart(widths[i]))).join('  ');
  console.log(line(header));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const c of cells) console.log(line(c));
  opts.bins.forEach((b, i) => console.log(`[${i + 1}] ${b}`));
}

async function main() {
  const opts = readOptions();
  console.log(`signing ${opts.stored} notes...`);
  const signed = signEvents(opts);
  const runs = new Map(opts.bins.map((b) => [b, []]));
  for (let round = 0; round < opts.rounds; round++) {
    for (const bin of round % 2 ? [...opts.bins].reverse() : opts.bins) {
      const row = await oneRun(bin, opts, signed);
      runs.get(bin).push(row);
      console.log(`round ${round + 1}, ${bin}: ${JSON.stringify(row)}`);
    }
  }
  printTable(opts, runs);
}

main().catch((e) => { console.error(e.stack ?? e.message); process.exit(1); });
