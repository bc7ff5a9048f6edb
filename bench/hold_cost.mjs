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
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { fanoutLoad } from './fanout_load.mjs';
import { reqLoad } from './req_load.mjs';
import {
  alternate, commonOptions, defaultClientThreads, percentile, printTable, readOptions, signNotes, usage, withFreshRelay,
} from './side_by_side.mjs';

const kOptions = {
  ...commonOptions,
  connections: { type: 'string', default: '10000', help: 'idle connections opened' },
  opener: { type: 'string', default: 'build/bench/open_connections', help: 'the C++ opener (relative to the checkout)' },
  stored: { type: 'string', default: '2000', help: 'notes stored for the REQs' },
  reqs: { type: 'string', default: '4000', help: 'REQs sent with the connections open' },
  'req-clients': { type: 'string', default: '16', help: 'clients sending the REQs' },
  fanouts: { type: 'string', default: '1000x50,5000x20', help: 'paced fan-out phases, SxR ("none": no fan-out)' },
  'paced-events': { type: 'string', default: '100', help: 'events published in each fan-out phase' },
  'client-threads': { type: 'string', default: defaultClientThreads, help: 'worker threads of the REQ and fan-out clients' },
  help: { type: 'boolean', default: false, help: 'show this text' },
};
const kWantedDescriptors = 65536;
const kCheckout = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function options() {
  const { values, count, bins, rounds } = readOptions('hold_cost.mjs', kOptions);
  const fanouts = values.fanouts === 'none' ? [] : values.fanouts.split(',').map((p) => {
    const [subscribers, rate] = p.trim().split('x').map(Number);
    if (!Number.isInteger(subscribers) || subscribers < 1 || !Number.isInteger(rate) || rate < 1) {
      throw new Error(`--fanouts must list SxR pairs of positive integers, not "${values.fanouts}"`);
    }
    return { subscribers, rate };
  });
  return {
    bins, rounds, opener: path.resolve(kCheckout, values.opener), connections: count('connections'),
    stored: count('stored'), reqs: count('reqs'), reqClients: count('req-clients'), fanouts,
    pacedEvents: count('paced-events'), clientThreads: count('client-threads'),
  };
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
  return withFreshRelay(bin, signed, opts.clientThreads, async (relay) => {
    const reqFilters = Array.from({ length: opts.reqs }, () => [0, { kinds: [1], limit: 50 }]);
    const row = await holdPhase(relay, opts, reqFilters);
    row.wsOpenS = await wsOpenPhase(relay, opts);
    row.fanouts = [];
    for (const [i, shape] of opts.fanouts.entries()) {
      row.fanouts.push(await fanoutPhase(relay, opts, shape, signed.paced.slice(i * opts.pacedEvents, (i + 1) * opts.pacedEvents), signed.now - 60));
    }
    return row;
  });
}

// ---- the table --------------------------------------------------------------------------

function report(opts, runs) {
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
  printTable('figure, median (lowest-highest)', figures, opts.bins, runs);
  for (const b of opts.bins) {
    const missing = runs.get(b).reduce((n, r) => n + r.fanouts.reduce((m, f) => m + f.missing, 0), 0);
    if (missing > 0) console.log(`${b}: ${missing} fan-out copies missing`);
  }
}

async function main() {
  const opts = options();
  console.log(`signing ${opts.stored + opts.fanouts.length * opts.pacedEvents} events...`);
  const notes = signNotes(opts.stored, 'hold');
  const signed = { ...notes, paced: notes.more(opts.fanouts.length * opts.pacedEvents) };
  report(opts, await alternate(opts.bins, opts.rounds, (bin) => oneRun(bin, opts, signed)));
}

// 10,000 client sockets need descriptors this process may not have: run again with more.
const limit = Number(execFileSync('sh', ['-c', 'ulimit -n']).toString());
if (limit < kWantedDescriptors && !process.env.HOLD_COST_RAISED) {
  const r = spawnSync('sh', ['-c', `ulimit -n ${kWantedDescriptors} 2>/dev/null || ulimit -n $(ulimit -Hn); exec "$0" "$@"`,
    process.execPath, ...process.argv.slice(1)], { stdio: 'inherit', env: { ...process.env, HOLD_COST_RAISED: '1' } });
  process.exit(r.status ?? 1);
}
main().catch((e) => { console.error(e.stack ?? e.message); process.exit(1); });
