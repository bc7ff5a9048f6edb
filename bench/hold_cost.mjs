// What holding many clients costs the relay, two binaries side by side: each round starts
// each binary in turn (the order alternating), so that both meet the same load on the
// machine in the same minutes, and the table gives each figure's median over the rounds
// with its spread (lowest-highest).
//
//   node bench/hold_cost.mjs --bin /tmp/old/build/tiervale --bin build/tiervale [--rounds 3]
//   node bench/hold_cost.mjs --help
//
// One round of one binary, on a fresh relay in a temporary directory (abuse limits off):
//   open      --connections (10000) WebSocket connections by build/bench/open_connections
//             (--opener), a C++ client cheap enough per connection that the time is the
//             relay's, 50 handshakes at a time: the seconds from the first connect to the
//             last 101 and the relay's CPU per connection over them; then, 2 s later, the
//             relay's anonymous resident memory (RssAnon) over its figure before, per
//             connection.
//   REQ       with those connections still held open and idle (the opener answers pings),
//             --reqs REQs (kinds [1] limit 50 over --stored notes) from --req-clients
//             clients, back to back: p50 and p99. Then the opener closes them.
//   ws open   --connections connections again, with the `ws` package from this Node
//             process, 50 at a time: the seconds until all are open (a figure bound by the
//             Node client as much as by the relay), then closed.
//   fan-out   each SxR of --fanouts (1000x50,5000x20): S subscribers on worker threads, one
//             publisher sending --paced-events events at R a second; the relay's CPU
//             seconds per thousand copies, and the p99 of each copy's time from send to
//             arrival.
// Nothing leaves 127.0.0.1. The client side of 10,000 connections needs as many
// descriptors: the script runs itself again under a raised `ulimit -n` when it has fewer.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import WebSocket from 'ws';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { fanoutLoad } from './fanout_load.mjs';
import { publishLoad } from './publish_load.mjs';
import { reqLoad } from './req_load.mjs';

const kOptions = {
  bin: { type: 'string', multiple: true, help: 'relay binaries to compare (give it once for each)' },
  rounds: { type: 'string', default: '3', help: 'rounds; each runs every binary once' },
  connections: { type: 'string', default: '10000', help: 'idle connections opened' },
  opener: { type: 'string', default: 'build/bench/open_connections', help: 'the C++ opener (relative to the checkout)' },
  stored: { type: 'string', default: '2000', help: 'notes stored for the REQs' },
  reqs: { type: 'string', default: '4000', help: 'REQs sent with the connections open' },
  'req-clients': { type: 'string', default: '16', help: 'clients sending the REQs' },
  fanouts: { type: 'string', default: '1000x50,5000x20', help: 'paced fan-out phases, SxR ("none": no fan-out)' },
  'paced-events': { type: 'string', default: '100', help: 'events published in each fan-out phase' },
  'client-threads': { type: 'string', default: String(Math.max(1, Math.min(8, Math.floor(os.availableParallelism() / 2)))), help: 'worker threads of the REQ and fan-out clients' },
  help: { type: 'boolean', default: false, help: 'show this text' },
};
const kWantedDescriptors = 65536;
const kCheckout = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function readOptions() {
  const { values } = parseArgs({ options: kOptions, strict: true });
  if (values.help || !values.bin?.length) {
    const lines = Object.entries(kOptions).map(([k, o]) =>
      `  --${k.padEnd(15)} ${o.help}${o.default !== undefined && o.type === 'string' ? ` (default ${o.default})` : ''}`);
    console.log(`usage: node bench/hold_cost.mjs --bin A [--bin B] [options]\n${lines.join('\n')}`);
    process.exit(values.help ? 0 : 2);
  }
  const count = (name) => {
    const v = Number(values[name]);
    if (!Number.isInteger(v) || v < 1) throw new Error(`--${name} must be a positive integer, not "${values[name]}"`);
    return v;
  };
  const fanouts = values.fanouts === 'none' ? [] : values.fanouts.split(',').map((p) => {
    const [subscribers, rate] = p.trim().split('x').map(Number);
    if (!Number.isInteger(subscribers) || subscribers < 1 || !Number.isInteger(rate) || rate < 1) {
      throw new Error(`--fanouts must list SxR pairs of positive integers, not "${values.fanouts}"`);
    }
    return { subscribers, rate };
  });
  return {
    bins: values.bin.map((b) => path.resolve(b)), opener: path.resolve(kCheckout, values.opener), rounds: count('rounds'), connections: count('connections'),
    stored: count('stored'), reqs: count('reqs'), reqClients: count('req-clients'), fanouts,
    pacedEvents: count('paced-events'), clientThreads: count('client-threads'),
  };
}

// ---- readings ---------------------------------------------------------------------------

const clockTicks = (() => {
  try { return Number(execFileSync('getconf', ['CLK_TCK']).toString()) || 100; } catch { return 100; }
})();

function usage(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return {
    anonKiB: Number(status.match(/^RssAnon:\s+(\d+)/m)[1]),
    cpuS: (Number(f[11]) + Number(f[12])) / clockTicks,
  };
}

function percentile(values, p) {
  const s = Float64Array.from(values).sort();
  return s.length === 0 ? NaN : s[Math.min(s.length - 1, Math.max(0, Math.ceil(p * s.length) - 1))];
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- the phases -------------------------------------------------------------------------

function openOne(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    ws.once('open', () => { ws.on('error', () => {}); resolve(ws); });
    ws.once('error', reject);
  });
}

// The opener's JSON lines, one promise each, and its exit.
function startOpener(opts, url) {
  const proc = spawn(opts.opener, ['--url', url, '--connections', String(opts.connections), '--inflight', '50'],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve, reject) => {
    proc.on('error', reject);
    proc.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${opts.opener} exited with ${code}: ${stderr.trim()}`))));
  });
  const lines = [];
  const waiting = [];
  let text = '';
  proc.stdout.on('data', (d) => {
    text += d;
    for (let nl = text.indexOf('\n'); nl >= 0; nl = text.indexOf('\n')) {
      const line = JSON.parse(text.slice(0, nl));
      text = text.slice(nl + 1);
      if (waiting.length) waiting.shift()(line); else lines.push(line);
    }
  });
  const nextLine = () => Promise.race([
    lines.length ? Promise.resolve(lines.shift()) : new Promise((resolve) => waiting.push(resolve)),
    exited.then(() => { throw new Error(`${opts.opener} exited early`); }),
  ]);
  return { proc, exited, nextLine };
}

async function holdPhase(relay, opts, reqFilters) {
  await sleep(1000);
  const before = usage(relay.proc.pid);
  const opener = startOpener(opts, relay.url);
  const opened = await opener.nextLine();
  const openCpuS = usage(relay.proc.pid).cpuS - before.cpuS;
  await sleep(2000);  // every handshake settled, the trim of freed memory done
  const perConnKiB = (usage(relay.proc.pid).anonKiB - before.anonKiB) / opts.connections;
  const r = await reqLoad(relay.url, { clients: opts.reqClients, threads: opts.clientThreads, inflight: 1, reqs: reqFilters, timeoutS: 120 });
  const lat = r.latencies.flat();
  opener.proc.stdin.end();
  const held = await opener.nextLine();
  await opener.exited;
  if (held.closedByRelay > 0) console.log(`${relay.url}: the relay closed ${held.closedByRelay} held connections`);
  return {
    openS: opened.seconds, openCpuUs: (openCpuS * 1e6) / opts.connections, perConnKiB,
    reqP50: percentile(lat, 0.5), reqP99: percentile(lat, 0.99),
  };
}

async function wsOpenPhase(relay, opts) {
  await sleep(1000);  // the closes of the hold phase settled
  const conns = [];
  const t0 = performance.now();
  // Fifty at a time, as the opener does.
  for (let i = 0; i < opts.connections; i += 50) {
    conns.push(...await Promise.all(Array.from({ length: Math.min(50, opts.connections - i) }, () => openOne(relay.url))));
  }
  const wsOpenS = (performance.now() - t0) / 1000;
  await Promise.all(conns.map((ws) => new Promise((resolve) => {
    if (ws.readyState === WebSocket.CLOSED) return resolve();
    ws.once('close', resolve);
    ws.close();
  })));
  return wsOpenS;
}

async function fanoutPhase(relay, opts, { subscribers, rate }, events, since) {
  const r = await fanoutLoad(relay.url, {
    subscribers, threads: opts.clientThreads, rate, events, since, timeoutS: 120,
    sample: () => usage(relay.proc.pid),
  });
  const copies = [];
  r.arrivals.forEach((at, i) => { for (const a of at) if (!Number.isNaN(a)) copies.push(a - r.sentAt[i]); });
  const cpuS = r.samples.end.cpuS - r.samples.start.cpuS;
  return {
    cpuMsPerThousand: (cpuS * 1e6) / copies.length,
    p99: percentile(copies, 0.99),
    missing: events.length * subscribers - copies.length,
  };
}

async function oneRun(bin, opts, signed) {
  // The harness reads its binary once, when loaded: a module instance of its own for each.
  process.env.TIERVALE_BIN = bin;
  const { startRelay } = await import(`../tests/e2e/lib/harness.mjs?bin=${encodeURIComponent(bin)}`);
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tiervale-hold-'));
  const membership = { [signed.root.pk]: '' };
  for (const m of signed.members) membership[m.pk] = signed.root.pk;
  writeFileSync(path.join(dir, 'users.json'), JSON.stringify(membership));
  const relay = await startRelay({ dir, root: signed.root });
  try {
    const stored = await publishLoad(relay.url, { clients: 8, threads: opts.clientThreads, inflight: 32, events: signed.stored, timeoutS: 120 });
    if (stored.okIds.length !== signed.stored.length) throw new Error(`only ${stored.okIds.length} of ${signed.stored.length} notes stored`);
    const reqFilters = Array.from({ length: opts.reqs }, () => [0, { kinds: [1], limit: 50 }]);
    const row = await holdPhase(relay, opts, reqFilters);
    row.wsOpenS = await wsOpenPhase(relay, opts);
    row.fanouts = [];
    for (const [i, shape] of opts.fanouts.entries()) {
      row.fanouts.push(await fanoutPhase(relay, opts, shape, signed.paced.slice(i * opts.pacedEvents, (i + 1) * opts.pacedEvents), signed.now - 60));
    }
    return row;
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
  const note = (i, created_at) => finalizeEvent({
    kind: 1, created_at, tags: [['t', 'hold']], content: `hold cost note ${i} `.padEnd(200, 'x'),
  }, members[i % members.length].sk);
  const stored = Array.from({ length: opts.stored }, (_, i) => note(i, now - 86400 + i % 3600));
  const paced = Array.from({ length: opts.fanouts.length * opts.pacedEvents }, (_, i) => note(opts.stored + i, now));
  return { root, members, now, stored, paced };
}

// ---- the table --------------------------------------------------------------------------

function summary(values, digits) {
  const s = [...values].sort((a, b) => a - b);
  const med = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  const f = (v) => v.toFixed(digits);
  return s.length > 1 ? `${f(med)} (${f(s[0])}-${f(s[s.length - 1])})` : f(med);
}

function printTable(opts, runs) {
  const figures = [
    [`KiB per idle connection (${opts.connections})`, (r) => r.perConnKiB, 2],
    [`seconds to open ${opts.connections}`, (r) => r.openS, 3],
    ['relay CPU us per connection opened', (r) => r.openCpuUs, 1],
    [`seconds to open ${opts.connections} with ws from Node`, (r) => r.wsOpenS, 2],
    ['REQ p50 ms, connections open', (r) => r.reqP50, 2],
    ['REQ p99 ms, connections open', (r) => r.reqP99, 2],
  ];
  opts.fanouts.forEach(({ subscribers, rate }, i) => {
    figures.push([`fan-out ${subscribers}x${rate}/s: relay CPU ms per 1000 copies`, (r) => r.fanouts[i].cpuMsPerThousand, 1]);
    figures.push([`fan-out ${subscribers}x${rate}/s: copy p99 ms`, (r) => r.fanouts[i].p99, 1]);
  });
  const cells = figures.map(([name, get, digits]) => [name, ...opts.bins.map((b) => summary(runs.get(b).map(get), digits))]);
  const header = ['figure, median (lowest-highest)', ...opts.bins.map((b, i) => `[${i + 1}]`)];
  const widths = header.map((h, i) => Math.max(h.length, ...cells.map((c) => c[i].length)));
  const line = (c) => c.map((x, i) => (i === 0 ? x.padEnd(widths[i]) : x.padStart(widths[i]))).join('  ');
  console.log(line(header));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const c of cells) console.log(line(c));
  opts.bins.forEach((b, i) => console.log(`[${i + 1}] ${b}`));
  for (const b of opts.bins) {
    const missing = runs.get(b).reduce((n, r) => n + r.fanouts.reduce((m, f) => m + f.missing, 0), 0);
    if (missing > 0) console.log(`${b}: ${missing} fan-out copies missing`);
  }
}

async function main() {
  const opts = readOptions();
  console.log(`signing ${opts.stored + opts.fanouts.length * opts.pacedEvents} events...`);
  const signed = signEvents(opts);
  const runs = new Map(opts.bins.map((b) => [b, []]));
  for (let round = 0; round < opts.rounds; round++) {
    const order = round % 2 ? [...opts.bins].reverse() : opts.bins;
    for (const bin of order) {
      const row = await oneRun(bin, opts, signed);
      runs.get(bin).push(row);
      console.log(`round ${round + 1}, ${bin}: ${JSON.stringify(row)}`);
    }
  }
  printTable(opts, runs);
}

// 10,000 client sockets need descriptors this process may not have: run again with more.
const limit = Number(execFileSync('sh', ['-c', 'ulimit -n']).toString());
if (limit < kWantedDescriptors && !process.env.HOLD_COST_RAISED) {
  const r = spawnSync('sh', ['-c', `ulimit -n ${kWantedDescriptors} 2>/dev/null || ulimit -n $(ulimit -Hn); exec "$0" "$@"`,
    process.execPath, ...process.argv.slice(1)], { stdio: 'inherit', env: { ...process.env, HOLD_COST_RAISED: '1' } });
  process.exit(r.status ?? 1);
}
main().catch((e) => { console.error(e.stack ?? e.message); process.exit(1); });
