// End-to-end load benchmark: starts the relay binary on a loopback port in a temporary
// directory and drives it with real WebSocket clients (ws) and signed events (nostr-tools).
// It measures; it asserts nothing. Compare its figures between builds and machines.
//
//   node bench/relay_load.mjs [--events 3000] [--clients 1,8,64] [--inflight 32] ...
//   node bench/relay_load.mjs --clients 64x8,64x64,1x8 --prefill 200000 --publish-only
//   node bench/relay_load.mjs --help
//
// Scenarios (--scenario):
//   full (default), phases each followed by a reading of the relay's peak memory (VmHWM):
//   prefill   optionally, events stored before anything is timed (64 clients, W=64).
//   publish   N pre-signed kind-1 events per round, sent by 1, 8 and 64 clients that each
//             keep up to W events in flight: events/s acknowledged by OK true, OK latency.
//             The clients run on --client-threads worker threads.
//   seed      more events, until --stored are held (timed like a publish round).
//   REQ       the common filter shapes from 8 clients: REQs/s, events/s to EOSE.
//   fan-out   200 subscribers on kinds [1], one publisher sending one event at a time:
//             the time from OK to the last subscriber's copy.
//   read      the read path alone: seed --stored events, then each REQ shape from one
//             client, one REQ at a time; then the mix of the four shapes from each count
//             of --mix-clients, every client sending REQs back to back. The clients run on
//             --client-threads worker threads. --target trivial runs it against a tiny
//             relay answering from memory (bench/trivial_relay.mjs): the generator's own
//             ceiling.
//   connections  idle WebSocket connections: the relay's anonymous memory (RssAnon)
//             after opening each count of --connections, per connection.
//
// All events are signed before any timing starts, on worker threads (signing in
// JavaScript costs milliseconds per event). Every client runs in this one Node process:
// the "client CPU" column is its CPU over all its threads; "busiest client thread" shows
// when a publishing thread, not the relay, was the limit (near 100 %: that thread was
// never idle).
import { execFileSync, spawn } from 'node:child_process';
import { accessSync, constants as fsConstants, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import WebSocket from 'ws';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { fanoutLoad } from './fanout_load.mjs';
import { publishLoad } from './publish_load.mjs';
import { reqLoad } from './req_load.mjs';
import { signAll } from './sign_pool.mjs';

const kTagValues = 40;         // distinct "t" values over the stored events
const kContentBytes = 200;     // a typical short note
const kFanoutWaitMs = 10000;   // how long one fan-out event may take to reach everyone

const kOptions = {
  events: { type: 'string', default: '3000', help: 'events per publish round' },
  clients: { type: 'string', default: '1,8,64', help: 'publishing clients of each round; NxW also sets the round\'s W' },
  inflight: { type: 'string', default: '32', help: 'events each publishing client keeps in flight (W)' },
  stored: { type: 'string', default: '20000', help: 'events stored before the REQ phase' },
  members: { type: 'string', default: '64', help: 'member keys the events are signed by' },
  prefill: { type: 'string', default: '0', help: 'events stored before the publish rounds' },
  'publish-only': { type: 'boolean', default: false, help: 'stop after the publish rounds' },
  cache: { type: 'string', help: 'file of signed events reused by runs of the same shape' },
  reqs: { type: 'string', default: '400', help: 'REQs per filter shape' },
  'req-clients': { type: 'string', default: '8', help: 'clients sending REQs' },
  'req-inflight': { type: 'string', default: '4', help: 'REQs each client keeps open at once' },
  subscribers: { type: 'string', default: '200', help: 'fan-out subscribers' },
  'fanout-events': { type: 'string', default: '200', help: 'events published in the fan-out phase' },
  fanouts: { type: 'string', default: '1000x50,5000x20', help: 'paced fan-out phases, SxR: S subscribers, R events/s' },
  'paced-events': { type: 'string', default: '100', help: 'events published in each paced fan-out phase' },
  'fanout-load': { type: 'string', help: 'NxW: N clients with W in flight publish beside each paced fan-out' },
  'fanout-load-events': { type: 'string', default: '100000', help: 'events the load beside a paced fan-out may send' },
  'phase-timeout': { type: 'string', default: '60', help: 'seconds a phase may take before the run gives up' },
  bin: { type: 'string', help: 'relay binary (default $TIERVALE_BIN or build/tiervale)' },
  scenario: { type: 'string', default: 'full', help: 'full, fanout, read or connections' },
  target: { type: 'string', default: 'relay', help: 'relay, or trivial (the generator\'s ceiling; read scenario or --publish-only)' },
  'single-reqs': { type: 'string', default: '500', help: 'read scenario: REQs of each shape from one client' },
  'mix-clients': { type: 'string', default: '64,256', help: 'read scenario: client counts of the mix' },
  'mix-reqs': { type: 'string', default: '20000', help: 'read scenario: REQs of each mix run' },
  'mix-inflight': { type: 'string', default: '1', help: 'read scenario: REQs each mix client keeps open' },
  'client-threads': { type: 'string', default: String(Math.max(1, Math.min(8, Math.floor(os.availableParallelism() / 2)))), help: 'worker threads the publishing and read scenario\'s clients run on' },
  'trivial-processes': { type: 'string', default: String(Math.max(1, Math.floor(os.availableParallelism() / 3))), help: 'processes of the trivial target' },
  connections: { type: 'string', default: '2000,10000', help: 'connections scenario: counts of idle connections' },
  'limits-on': { type: 'boolean', default: false, help: 'run the abuse limits, set too high to refuse anything (default: off, as the tests)' },
  json: { type: 'boolean', default: false, help: 'print the results as JSON instead of a table' },
  help: { type: 'boolean', default: false, help: 'show this text' },
};

// Of equal length, so that no value is a prefix of another: the store's tag scans match
// by prefix, and "load1" would also find "load10".
function tagValue(i) {
  return `load${String(i % kTagValues).padStart(2, '0')}`;
}

// ---- measuring helpers -----------------------------------------------------------------

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))];
}

function latencies(values) {
  const s = Float64Array.from(values).sort();
  return { p50: percentile(s, 0.5), p99: percentile(s, 0.99) };
}

const clockTicks = (() => {
  try { return Number(execFileSync('getconf', ['CLK_TCK']).toString()) || 100; } catch { return 100; }
})();

// The target's peak resident memory (VmHWM), resident and anonymous memory and CPU time
// so far, summed over its processes.
function relayUsage(relay) {
  const sum = { hwmMiB: 0, rssMiB: 0, anonMiB: 0, cpuS: 0 };
  for (const pid of relay.pids) {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const kib = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) ?? [0, NaN])[1]);
    // Fields after the parenthesised command name; utime and stime are the 12th and 13th.
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    sum.hwmMiB += kib('VmHWM') / 1024;
    sum.rssMiB += kib('VmRSS') / 1024;
    sum.anonMiB += kib('RssAnon') / 1024;
    sum.cpuS += (Number(f[11]) + Number(f[12])) / clockTicks;
  }
  return sum;
}

// Bytes of the relay's database file (0 before it exists).
function storeSize(relay) {
  try { return statSync(path.join(relay.dir, 'db', 'data.mdb')).size; } catch { return 0; }
}

async function withDeadline(promise, timeoutS, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not finished within ${timeoutS} s`)), timeoutS * 1000);
  });
  try {
    return await Promise.race([promise, deadline]);
  } finally {
    clearTimeout(timer);
  }
}

// The readings a phase's shared columns come from: the target's usage, this process's
// CPU time and the clock.
function snapshot(relay) {
  return { usage: relayUsage(relay), cpu: process.cpuUsage(), at: performance.now(), storeBytes: storeSize(relay) };
}

// The columns every phase shares, between two snapshots: the CPU time of the relay and
// of this process spent in it, and the relay's memory after it.
function rowBetween(name, from, to) {
  const seconds = (to.at - from.at) / 1000;
  const cpu = (to.cpu.user - from.cpu.user + to.cpu.system - from.cpu.system) / 1e6;
  return {
    name, seconds,
    relayCpuS: to.usage.cpuS - from.usage.cpuS,
    clientCpuPct: (cpu / seconds) * 100,
    relayHwmMiB: to.usage.hwmMiB,
    relayRssMiB: to.usage.rssMiB,
    storeMiB: to.storeBytes / 1048576,
  };
}

// Runs one phase with a deadline. Resolves with its result and its row's shared columns.
async function measured(relay, timeoutS, name, body) {
  const from = snapshot(relay);
  const result = await withDeadline(body(), timeoutS, name);
  return { result, row: rowBetween(name, from, snapshot(relay)) };
}

// ---- clients ---------------------------------------------------------------------------

// A WebSocket client that hands every parsed relay message to its onMessage(msg,
// receivedAt), which each phase sets.
async function openClient(url) {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  const client = { ws, onMessage: () => {} };
  ws.on('message', (data) => {
    const at = performance.now();
    let msg;
    try { msg = JSON.parse(data.toString()); } catch { return; }
    client.onMessage(msg, at);
  });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  ws.on('error', () => {});
  return client;
}

async function openClients(url, n) {
  const clients = [];
  // Opened in groups so the relay's accept queue never overflows.
  for (let i = 0; i < n; i += 50) {
    clients.push(...await Promise.all(Array.from({ length: Math.min(50, n - i) }, () => openClient(url))));
  }
  return clients;
}

function closeAll(clients) {
  return Promise.all(clients.map((c) => new Promise((resolve) => {
    if (c.ws.readyState === WebSocket.CLOSED) return resolve();
    c.ws.once('close', resolve);
    c.ws.close();
  })));
}

async function publishRound(relay, opts, name, events, nClients, inflight) {
  const { result: r, row } = await measured(relay, opts.phaseTimeout, name, () => publishLoad(relay.url, {
    clients: nClients, threads: opts.clientThreads, inflight, events, timeoutS: opts.phaseTimeout,
  }));
  const lat = latencies(r.okMs);
  return {
    okIds: r.okIds,
    row: {
      ...row, seconds: r.seconds, count: events.length, accepted: r.okIds.length,
      throughput: r.okIds.length / r.seconds, unit: 'ev/s', p50: lat.p50, p99: lat.p99,
      refused: r.refused, clientBusiestPct: r.busiest * 100,
    },
  };
}

// Sends total REQs made by makeFilter(i) over the clients, each keeping up to inflight
// open; every subscription is closed at its EOSE.
function reqOver(clients, total, inflight, makeFilter) {
  const eoseMs = [];
  const problems = new Map();  // NOTICE or CLOSED text -> count
  let events = 0;
  let next = 0;
  let done = 0;
  return new Promise((resolve, reject) => {
    clients.forEach((c, ci) => {
      const open = new Map();  // subscription id -> sent at
      const sendOne = () => {
        if (next >= total) return;
        const sub = `q${ci}-${next}`;
        const filter = makeFilter(next++);
        open.set(sub, performance.now());
        c.ws.send(JSON.stringify(['REQ', sub, filter]));
      };
      const finish = (sub, at) => {
        eoseMs.push(at - open.get(sub));
        open.delete(sub);
        if (++done === total) resolve({ eoseMs, events, problems });
        else sendOne();
      };
      c.onMessage = (m, at) => {
        if (m[0] === 'EVENT' && open.has(m[1])) events++;
        else if (m[0] === 'EOSE' && open.has(m[1])) {
          c.ws.send(JSON.stringify(['CLOSE', m[1]]));
          finish(m[1], at);
        } else if (m[0] === 'CLOSED' && open.has(m[1])) {
          problems.set(`CLOSED ${m[2]}`, (problems.get(`CLOSED ${m[2]}`) ?? 0) + 1);
          finish(m[1], at);
        } else if (m[0] === 'NOTICE') {
          problems.set(`NOTICE ${m[1]}`, (problems.get(`NOTICE ${m[1]}`) ?? 0) + 1);
        }
      };
      c.ws.once('close', () => { if (open.size > 0) reject(new Error('relay closed a REQ connection')); });
      for (let i = 0; i < inflight; i++) sendOne();
    });
  });
}

async function reqPhase(relay, opts, shapes) {
  const clients = await openClients(relay.url, opts.reqClients);
  try {
    const rows = [];
    for (const [name, makeFilter] of shapes) {
      const { result: r, row } = await measured(relay, opts.phaseTimeout, name,
        () => reqOver(clients, opts.reqs, opts.reqInflight, makeFilter));
      const lat = latencies(r.eoseMs);
      rows.push({
        ...row, count: opts.reqs, throughput: opts.reqs / row.seconds, unit: 'REQ/s',
        eventsPerS: r.events / row.seconds, eventsPerReq: r.events / opts.reqs,
        p50: lat.p50, p99: lat.p99, problems: Object.fromEntries(r.problems),
      });
    }
    return rows;
  } finally {
    await closeAll(clients);
  }
}

// One publisher sends the events one at a time; each is timed from its send to its OK and
// to the moment the last subscriber holds it.
async function fanoutPhase(relay, opts, events, since) {
  const subs = await openClients(relay.url, opts.subscribers);
  const publisher = await openClient(relay.url);
  try {
    await withDeadline(Promise.all(subs.map((c) => new Promise((resolve, reject) => {
      c.onMessage = (m) => {
        if (m[0] === 'EOSE' && m[1] === 'fan') resolve();
        else if (m[0] === 'CLOSED' && m[1] === 'fan') reject(new Error(`fan-out subscription refused: ${m[2]}`));
      };
      c.ws.send(JSON.stringify(['REQ', 'fan', { kinds: [1], since }]));
    }))), opts.phaseTimeout, 'fan-out subscriptions');
    let current = null;  // { id, sentAt, okAt, lastAt, waiting, done }
    const settle = () => {
      if (current.okAt !== undefined && current.waiting === 0) current.done();
    };
    for (const c of subs) {
      c.onMessage = (m, at) => {
        if (m[0] !== 'EVENT' || m[1] !== 'fan' || current?.id !== m[2].id) return;
        current.waiting--;
        current.lastAt = at;
        settle();
      };
    }
    publisher.onMessage = (m, at) => {
      if (m[0] !== 'OK' || current?.id !== m[1]) return;
      current.okAt = at;
      current.ok = m[2] === true;
      if (!current.ok) current.waiting = 0;  // a refused event reaches nobody
      settle();
    };
    const { result: r, row } = await measured(relay, opts.phaseTimeout, `fan-out, ${opts.subscribers} subscribers`, async () => {
      const okMs = [];
      const okToLastMs = [];
      const sendToLastMs = [];
      let missing = 0;  // deliveries of acknowledged events that never came
      let refused = 0;
      let unanswered = 0;
      for (const e of events) {
        await new Promise((resolve) => {
          current = { id: e.id, waiting: subs.length, sentAt: performance.now() };
          const timer = setTimeout(resolve, kFanoutWaitMs);
          current.done = () => { clearTimeout(timer); resolve(); };
          publisher.ws.send(JSON.stringify(['EVENT', e]));
        });
        if (current.okAt === undefined) { unanswered++; continue; }
        if (!current.ok) { refused++; continue; }
        okMs.push(current.okAt - current.sentAt);
        missing += current.waiting;
        if (current.waiting === 0) {
          okToLastMs.push(current.lastAt - current.okAt);
          sendToLastMs.push(current.lastAt - current.sentAt);
        }
      }
      current = null;
      return { okMs, okToLastMs, sendToLastMs, missing, refused, unanswered };
    });
    const ok = latencies(r.okMs);
    const okToLast = latencies(r.okToLastMs);
    const sendToLast = latencies(r.sendToLastMs);
    const deliveries = r.okMs.length * subs.length - r.missing;
    return {
      ...row, count: events.length, throughput: deliveries / row.seconds, unit: 'deliveries/s',
      p50: okToLast.p50, p99: okToLast.p99,
      refused: r.refused, unanswered: r.unanswered, missingDeliveries: r.missing,
      okP50: ok.p50, okP99: ok.p99, sendToLastP50: sendToLast.p50, sendToLastP99: sendToLast.p99,
    };
  } finally {
    await closeAll([...subs, publisher]);
  }
}

// The live delivery histograms' sums and counts (seconds), or null where the relay has no
// metrics listener or no such series.
async function liveTimes(relay) {
  if (!relay.metricsUrl) return null;
  let text;
  try { text = await (await fetch(relay.metricsUrl)).text(); } catch { return null; }
  const read = (name) => Number((text.match(new RegExp(`^${name} (\\S+)$`, 'm')) ?? [])[1]);
  const t = {};
  for (const which of ['first', 'last']) {
    t[which] = { sum: read(`tiervale_live_${which}_write_seconds_sum`), count: read(`tiervale_live_${which}_write_seconds_count`) };
  }
  return Number.isFinite(t.first.count) ? t : null;
}

// Subscribers on worker threads, one publisher at a fixed rate, optionally beside a
// publishing load of other events (a kind the subscribers do not ask for). Each copy is
// timed from its event's send to its arrival; the row's p50/p99 are over every copy.
async function pacedFanoutPhase(relay, opts, { subscribers, rate }, events, loadEvents, since) {
  const name = `fan-out, ${subscribers} subscribers, ${rate}/s${opts.fanoutLoad ? `, beside ${opts.fanoutLoad.n}x${opts.fanoutLoad.w}` : ''}`;
  let fanoutEnded;
  const ended = new Promise((resolve) => { fanoutEnded = resolve; });
  const load = opts.fanoutLoad && publishLoad(relay.url, {
    clients: opts.fanoutLoad.n, threads: opts.clientThreads, inflight: opts.fanoutLoad.w,
    events: loadEvents, timeoutS: opts.phaseTimeout, until: ended,
  });
  const times0 = await liveTimes(relay);
  const r = await withDeadline(fanoutLoad(relay.url, {
    subscribers, threads: opts.clientThreads, rate, events, since, timeoutS: opts.phaseTimeout,
    sample: () => snapshot(relay),
  }).finally(fanoutEnded), opts.phaseTimeout, name);
  const l = load && await withDeadline(load, opts.phaseTimeout, `${name}: the load`);
  const times1 = await liveTimes(relay);
  // Mean milliseconds from commit to first and to last write over the phase's broadcasts.
  const mean = (w) => (times1[w].sum - times0[w].sum) / (times1[w].count - times0[w].count) * 1000;
  const relayTimes = times0 && times1 ? { first: mean('first'), last: mean('last') } : null;
  const copies = [];
  const first = [];
  const last = [];
  const okMs = [];
  let missing = 0;
  let refused = 0;
  let unanswered = 0;
  r.arrivals.forEach((at, i) => {
    if (r.ok[i] === undefined) { unanswered++; return; }
    if (!r.ok[i]) { refused++; return; }
    okMs.push(r.okAt[i] - r.sentAt[i]);
    const got = Array.from(at).filter((a) => !Number.isNaN(a)).map((a) => a - r.sentAt[i]);
    missing += at.length - got.length;
    copies.push(...got);
    if (got.length === at.length) {
      first.push(Math.min(...got));
      last.push(Math.max(...got));
    }
  });
  const row = rowBetween(name, r.samples.start, r.samples.end);
  const all = latencies(copies);
  return {
    ...row, count: events.length, throughput: copies.length / row.seconds, unit: 'deliveries/s',
    p50: all.p50, p99: all.p99, clientBusiestPct: r.busiest * 100, relayCores: row.relayCpuS / row.seconds,
    paced: { first: latencies(first), last: latencies(last), ok: latencies(okMs), relayTimes },
    refused, unanswered, missingDeliveries: missing,
    load: l && { rate: l.okIds.length / l.seconds, sent: l.okMs.length, of: loadEvents.length, busiest: l.busiest * 100 },
  };
}

// ---- the run ---------------------------------------------------------------------------

function readOptions() {
  const { values } = parseArgs({ options: kOptions, strict: true });
  if (values.help) {
    const lines = Object.entries(kOptions).map(([k, o]) =>
      `  --${k.padEnd(15)} ${o.help}${o.default !== undefined && o.type === 'string' ? ` (default ${o.default})` : ''}`);
    console.log(`usage: node bench/relay_load.mjs [options]\n${lines.join('\n')}`);
    process.exit(0);
  }
  const count = (name, min) => {
    const v = Number(values[name]);
    if (!Number.isInteger(v) || v < min) throw new Error(`--${name} must be an integer of at least ${min}, not "${values[name]}"`);
    return v;
  };
  const inflight = count('inflight', 1);
  // Each round: N clients, or N clients with W of their own as NxW.
  const rounds = values.clients.split(',').map((c) => {
    const [n, w = inflight] = c.trim().split('x').map(Number);
    return { n, w };
  });
  if (rounds.some(({ n, w }) => !Number.isInteger(n) || n < 1 || !Number.isInteger(w) || w < 1)) {
    throw new Error(`--clients must list positive integers or NxW pairs, not "${values.clients}"`);
  }
  const counts = (name) => {
    const list = values[name].split(',').map((c) => Number(c.trim()));
    if (list.some((c) => !Number.isInteger(c) || c < 1)) throw new Error(`--${name} must list positive integers, not "${values[name]}"`);
    return list;
  };
  if (!['full', 'fanout', 'read', 'connections'].includes(values.scenario)) throw new Error(`--scenario must be full, fanout, read or connections, not "${values.scenario}"`);
  const pairs = (name, text) => text.split(',').map((c) => {
    const [a, b] = c.trim().split('x').map(Number);
    if (!Number.isInteger(a) || a < 1 || !Number.isInteger(b) || b < 1) throw new Error(`--${name} must list NxM pairs of positive integers, not "${text}"`);
    return [a, b];
  });
  const fanouts = pairs('fanouts', values.fanouts).map(([subscribers, rate]) => ({ subscribers, rate }));
  const fanoutLoad = values['fanout-load'] === undefined ? null
    : (([[n, w]]) => ({ n, w }))(pairs('fanout-load', values['fanout-load']));
  if (!['relay', 'trivial'].includes(values.target)) throw new Error(`--target must be relay or trivial, not "${values.target}"`);
  // The trivial target answers every EVENT with OK true but broadcasts nothing: no fan-out.
  if (values.target === 'trivial' && values.scenario !== 'read' && !(values.scenario === 'full' && values['publish-only'])) {
    throw new Error('--target trivial serves the read scenario and --publish-only rounds only');
  }
  return {
    scenario: values.scenario, target: values.target,
    singleReqs: count('single-reqs', 1), mixClients: counts('mix-clients'), mixReqs: count('mix-reqs', 1),
    mixInflight: count('mix-inflight', 1), clientThreads: count('client-threads', 1),
    trivialProcesses: count('trivial-processes', 1), connections: counts('connections'),
    events: count('events', 1), rounds, inflight,
    stored: count('stored', 0), members: count('members', 1),
    prefill: count('prefill', 0), publishOnly: values['publish-only'], cache: values.cache,
    reqs: count('reqs', 1), reqClients: count('req-clients', 1), reqInflight: count('req-inflight', 1),
    subscribers: count('subscribers', 1), fanoutEvents: count('fanout-events', 1),
    fanouts, pacedEvents: count('paced-events', 1), fanoutLoad, fanoutLoadEvents: count('fanout-load-events', 1),
    phaseTimeout: count('phase-timeout', 1), bin: values.bin, json: values.json,
    limitsOn: values['limits-on'],
  };
}

function fmt(v, digits = 1) {
  return Number.isFinite(v) ? v.toFixed(digits) : '-';
}

function printTable(header, rows) {
  const cols = [
    ['phase', (r) => r.name],
    ['n', (r) => String(r.count)],
    ['seconds', (r) => fmt(r.seconds, 2)],
    ['rate', (r) => `${fmt(r.throughput, 0)} ${r.unit}`],
    ['events/s', (r) => (r.eventsPerS === undefined ? '' : fmt(r.eventsPerS, 0))],
    ['p50 ms', (r) => fmt(r.p50, 2)],
    ['p99 ms', (r) => fmt(r.p99, 2)],
    ['relay CPU s', (r) => fmt(r.relayCpuS, 2)],
    ['client CPU %', (r) => fmt(r.clientCpuPct, 0)],
    ['busiest client thread %', (r) => (r.clientBusiestPct === undefined ? '' : fmt(r.clientBusiestPct, 0))],
    ['relay VmHWM MiB', (r) => fmt(r.relayHwmMiB, 1)],
    ['store MiB', (r) => fmt(r.storeMiB, 1)],
  ];
  const cells = rows.map((r) => cols.map(([, f]) => f(r)));
  const widths = cols.map(([h], i) => Math.max(h.length, ...cells.map((c) => c[i].length)));
  const line = (c) => c.map((x, i) => (i === 0 ? x.padEnd(widths[i]) : x.padStart(widths[i]))).join('  ');
  console.log(header);
  console.log(line(cols.map(([h]) => h)));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const c of cells) console.log(line(c));
}

function printNotes(rows, fanout) {
  console.log('');
  console.log('p50/p99: publish rows, send to OK; REQ rows, send to EOSE; fan-out, OK to the last subscriber; ' +
    'paced fan-out (N/s), send to each copy');
  if (fanout) console.log(`fan-out: send to OK p50 ${fmt(fanout.okP50, 2)} ms, p99 ${fmt(fanout.okP99, 2)} ms; ` +
    `send to last subscriber p50 ${fmt(fanout.sendToLastP50, 2)} ms, p99 ${fmt(fanout.sendToLastP99, 2)} ms`);
  for (const r of rows) {
    if (r.eventsPerReq !== undefined) {
      const cores = r.relayCores === undefined ? '' : `; target busy ${fmt(r.relayCores, 2)} cores`;
      console.log(`${r.name}: ${fmt(r.eventsPerReq, 1)} events per REQ${cores}`);
    }
    for (const [shape, l] of Object.entries(r.shapes ?? {})) {
      console.log(`  ${shape}: p50 ${fmt(l.p50, 2)} ms, p99 ${fmt(l.p99, 2)} ms`);
    }
    if (r.accepted !== undefined && r.accepted < r.count) {
      console.log(`${r.name}: only ${r.accepted} of ${r.count} accepted: ${JSON.stringify(r.refused)}`);
    }
    if (r.problems && Object.keys(r.problems).length > 0) console.log(`${r.name}: ${JSON.stringify(r.problems)}`);
    if (r.paced) printPaced(r);
  }
  if (!fanout) return;
  if (fanout.refused > 0) console.log(`fan-out: ${fanout.refused} events refused`);
  if (fanout.unanswered > 0) console.log(`fan-out: ${fanout.unanswered} events without OK after ${kFanoutWaitMs / 1000} s`);
  if (fanout.missingDeliveries > 0) {
    console.log(`fan-out: ${fanout.missingDeliveries} deliveries missing after ${kFanoutWaitMs / 1000} s each`);
  }
}

function printPaced(r) {
  const pl = (l) => `p50 ${fmt(l.p50, 1)} ms, p99 ${fmt(l.p99, 1)} ms`;
  console.log(`${r.name}: send to first copy ${pl(r.paced.first)}; to last copy ${pl(r.paced.last)}; ` +
    `to OK ${pl(r.paced.ok)}; relay busy ${fmt(r.relayCores, 2)} cores`);
  if (r.paced.relayTimes) {
    console.log(`  the relay's own times (tiervale_live_*_write_seconds, mean): commit to first write ` +
      `${fmt(r.paced.relayTimes.first, 1)} ms, to last write ${fmt(r.paced.relayTimes.last, 1)} ms`);
  }
  if (r.load) {
    console.log(`  the load beside it: ${fmt(r.load.rate, 0)} ev/s, busiest load thread ${fmt(r.load.busiest, 0)} %` +
      (r.load.sent >= r.load.of ? `; it ran out of events (${r.load.of}) before the fan-out ended: give more --fanout-load-events` : ''));
  }
  if (r.refused > 0) console.log(`  ${r.refused} events refused`);
  if (r.unanswered > 0) console.log(`  ${r.unanswered} events without OK`);
  if (r.missingDeliveries > 0) console.log(`  ${r.missingDeliveries} copies missing at the end`);
}

// The keys and signed events of a run: storedCount notes to store, then the fan-out's,
// then each paced fan-out's, then the loads beside them (kind 16, which no fan-out asks for).
// With --cache, read from that file when it holds the same shape of run, else made here
// and written to it (signing is most of a run's time).
async function signedEvents(opts, storedCount) {
  const loadCount = opts.fanoutLoad ? opts.fanoutLoadEvents : 0;
  const shape = {
    members: opts.members, storedCount, fanoutEvents: opts.fanoutEvents, kContentBytes,
    paced: opts.fanouts.length * opts.pacedEvents, load: opts.fanouts.length * loadCount,
  };
  if (opts.cache && existsSync(opts.cache)) {
    const c = JSON.parse(readFileSync(opts.cache, 'utf8'));
    if (JSON.stringify(c.shape) === JSON.stringify(shape)) {
      const key = (hex) => { const sk = Uint8Array.from(Buffer.from(hex, 'hex')); return { sk, pk: getPublicKey(sk) }; };
      return { root: key(c.root), members: c.members.map(key), now: c.now, signed: c.signed, signSeconds: 0 };
    }
  }
  const root = (() => { const sk = generateSecretKey(); return { sk, pk: getPublicKey(sk) }; })();
  const members = Array.from({ length: opts.members }, () => {
    const sk = generateSecretKey();
    return { sk, pk: getPublicKey(sk) };
  });
  const now = Math.floor(Date.now() / 1000);
  const firstStored = now - 86400 - storedCount;
  const note = (i, created_at, kind = 1) => [i % members.length, {
    kind, created_at, tags: [['t', tagValue(i)]],
    content: `load test note ${i} `.padEnd(kContentBytes, 'x'),
  }];
  const jobs = [];
  for (let i = 0; i < storedCount; i++) jobs.push(note(i, firstStored + i));
  for (let i = 0; i < opts.fanoutEvents + shape.paced; i++) jobs.push(note(storedCount + i, now));
  for (let i = 0; i < shape.load; i++) jobs.push(note(i, now, 16));

  const tSign = performance.now();
  const signed = await signAll(members, jobs);
  const signSeconds = (performance.now() - tSign) / 1000;
  if (opts.cache) {
    const hex = (m) => Buffer.from(m.sk).toString('hex');
    writeFileSync(opts.cache, JSON.stringify({ shape, root: hex(root), members: members.map(hex), now, signed }));
  }
  return { root, members, now, signed, signSeconds };
}

// Starts the trivial target (bench/trivial_relay.mjs) on a free port, serving the events
// in eventsFile. Shaped like the harness's relay where the bench uses it.
async function startTrivial(opts, eventsFile, freePort) {
  const port = await freePort();
  const proc = spawn(process.execPath, [new URL('./trivial_relay.mjs', import.meta.url).pathname,
    String(port), String(opts.trivialProcesses), eventsFile], { stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  proc.stderr.on('data', (d) => { out.stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve(code ?? signal)));
  const pids = await withDeadline(new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => {
      out.stdout += d;
      const m = out.stdout.match(/listening \d+ ([\d,]+)/);
      if (m) resolve(m[1].split(',').map(Number));
    });
    proc.once('exit', () => reject(new Error(`trivial target exited: ${out.stderr}`)));
  }), 120, 'starting the trivial target');
  return {
    url: `ws://127.0.0.1:${port}`, proc, pids, out,
    async close() { proc.kill('SIGTERM'); return exited; },
  };
}

// The read path alone: each shape from one client, then the mix from each client count.
async function readScenario(target, opts, members, stored) {
  const pick = (list, i) => list[(i * 7919) % list.length];
  const shapes = [
    ['kinds [1] limit 500', () => ({ kinds: [1], limit: 500 })],
    ['one author', (i) => ({ authors: [pick(members, i).pk] })],
    ['one #t limit 50', (i) => ({ '#t': [tagValue(i * 13)], limit: 50 })],
    ['10 ids', (i) => ({ ids: Array.from({ length: 10 }, (_, k) => pick(stored, i * 10 + k)) })],
  ];
  const rows = [];
  const run = async (name, clients, inflight, reqs) => {
    const { result: r, row } = await measured(target, opts.phaseTimeout, name, () => reqLoad(target.url, {
      clients, threads: opts.clientThreads, inflight, reqs, timeoutS: opts.phaseTimeout,
    }));
    const all = latencies(r.latencies.flat());
    rows.push({
      ...row, seconds: r.seconds, count: reqs.length, throughput: reqs.length / r.seconds, unit: 'REQ/s',
      eventsPerS: r.eventsCount / r.seconds, eventsPerReq: r.eventsCount / reqs.length,
      p50: all.p50, p99: all.p99, problems: r.problems,
      relayCores: row.relayCpuS / r.seconds,
      shapes: shapes.length > 1 && r.latencies.length > 1
        ? Object.fromEntries(r.latencies.map((l, s) => [shapes[s][0], latencies(l)])) : undefined,
    });
  };
  for (const [s, [name, make]] of shapes.entries()) {
    await run(`REQ ${name}, 1 client`, 1, 1, Array.from({ length: opts.singleReqs }, (_, i) => [0, make(i + s)]));
  }
  for (const n of opts.mixClients) {
    await run(`REQ mix, ${n} clients`, n, opts.mixInflight,
      Array.from({ length: opts.mixReqs }, (_, i) => [i % shapes.length, shapes[i % shapes.length][1](i)]));
  }
  return rows;
}

// Idle WebSocket connections: the relay's anonymous memory after opening each count.
async function connectionsScenario(relay, opts) {
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const base = relayUsage(relay);
  const clients = [];
  const rows = [];
  try {
    for (const n of opts.connections) {
      clients.push(...await openClients(relay.url, n - clients.length));
      await new Promise((resolve) => setTimeout(resolve, 2000));  // let every handshake settle
      const u = relayUsage(relay);
      rows.push({
        name: `${n} idle connections`, count: n, anonMiB: u.anonMiB, rssMiB: u.rssMiB,
        perConnKiB: ((u.anonMiB - base.anonMiB) * 1024) / n,
      });
    }
  } finally {
    await closeAll(clients);
  }
  return { baseAnonMiB: base.anonMiB, rows };
}

async function main() {
  const opts = readOptions();
  // The relay runs in its temporary directory, so a relative path must be made absolute.
  const bin = opts.bin ?? process.env.TIERVALE_BIN;
  if (bin) process.env.TIERVALE_BIN = path.resolve(bin);
  const { startRelay, binary, freePort } = await import('../tests/e2e/lib/harness.mjs');
  if (opts.target === 'relay') {
    try {
      accessSync(binary, fsConstants.X_OK);
    } catch {
      throw new Error(`no relay binary at ${binary}: build it (README.md) or name one with --bin`);
    }
  }

  // Stored events are older than the fan-out's "since", so the fan-out subscriptions
  // start with nothing stored to send.
  const full = opts.scenario === 'full';
  const publishCount = full ? opts.prefill + opts.events * opts.rounds.length : 0;
  const seedCount = opts.publishOnly || opts.scenario === 'connections' || opts.scenario === 'fanout'
    ? 0 : Math.max(0, opts.stored - publishCount);
  const storedCount = publishCount + seedCount;
  const { root, members, now, signed, signSeconds } = await signedEvents(opts, storedCount);
  // Every member invited by the root, so that each may publish.
  const membership = { [root.pk]: '' };
  for (const m of members) membership[m.pk] = root.pk;
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tiervale-load-'));
  let relay;
  try {
    if (opts.target === 'trivial') {
      const eventsFile = path.join(dir, 'events.json');
      writeFileSync(eventsFile, JSON.stringify(signed.slice(0, storedCount)));
      relay = await startTrivial(opts, eventsFile, freePort);
    } else {
      writeFileSync(path.join(dir, 'users.json'), JSON.stringify(membership));
      // The abuse limits are off, as in the tests; --limits-on runs them at bounds no
      // client here reaches, to show what counting costs.
      const high = '1000000000';
      const env = opts.limitsOn ? {
        MAX_CONNECTIONS_PER_IP: high, EVENTS_PER_SECOND: high, EVENT_BURST: high,
        REQS_PER_SECOND: high, REQ_BURST: high, MAX_OUTSIDER_REPORTS_PER_HOUR: high,
      } : {};
      // The metrics listener, for the live delivery times (a build without it ignores it).
      const metricsPort = await freePort();
      relay = await startRelay({ dir, root, env: { ...env, METRICS_ADDR: `127.0.0.1:${metricsPort}` } });
      relay.pids = [relay.proc.pid];
      relay.metricsUrl = `http://127.0.0.1:${metricsPort}/metrics`;
    }
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  try {
    const atStart = relayUsage(relay);
    const rows = [];
    const stored = [];
    let offset = 0;
    if (opts.prefill > 0) {
      const r = await publishRound(relay, { ...opts, phaseTimeout: opts.phaseTimeout * 10 },
        `prefill ${opts.prefill}, 64 clients, W=64`, signed.slice(0, opts.prefill), 64, 64);
      offset = opts.prefill;
      rows.push(r.row);
    }
    for (const { n, w } of full ? opts.rounds : []) {
      const r = await publishRound(relay, opts, `publish, ${n} client${n > 1 ? 's' : ''}, W=${w}`,
        signed.slice(offset, offset + opts.events), n, w);
      offset += opts.events;
      for (const id of r.okIds) stored.push(id);
      rows.push(r.row);
    }
    if (seedCount > 0) {
      const seeders = full ? 8 : 64;
      const r = await publishRound(relay, { ...opts, phaseTimeout: Math.max(opts.phaseTimeout, 600) },
        `seed to ${storedCount}, ${seeders} clients, W=${opts.inflight}`,
        signed.slice(offset, offset + seedCount), seeders, opts.inflight);
      for (const id of r.okIds) stored.push(id);
      rows.push(r.row);
    }

    let fanout = null;
    let conns;
    if (opts.scenario === 'read') {
      rows.push(...await readScenario(relay, opts, members, stored));
    } else if (opts.scenario === 'connections') {
      conns = await connectionsScenario(relay, opts);
    } else if (full && !opts.publishOnly) {
      // Deterministic choices, so two runs ask the same questions of the same data.
      const pick = (list, i) => list[(i * 7919) % list.length];
      const shapes = [
        ['REQ kinds [1] limit 500', () => ({ kinds: [1], limit: 500 })],
        ['REQ one author', (i) => ({ authors: [pick(members, i).pk] })],
        ['REQ one #t value', (i) => ({ '#t': [tagValue(i * 13)] })],
        ['REQ 10 ids', (i) => ({ ids: Array.from({ length: 10 }, (_, k) => pick(stored, i * 10 + k)) })],
      ];
      if (stored.length === 0) shapes.pop();
      rows.push(...await reqPhase(relay, opts, shapes));

      fanout = await fanoutPhase(relay, opts, signed.slice(storedCount, storedCount + opts.fanoutEvents), now - 60);
      rows.push(fanout);
    }
    if (opts.scenario === 'fanout' || (full && !opts.publishOnly)) {
      const pacedFrom = storedCount + opts.fanoutEvents;
      const loadFrom = pacedFrom + opts.fanouts.length * opts.pacedEvents;
      const loadCount = opts.fanoutLoad ? opts.fanoutLoadEvents : 0;
      for (const [i, shape] of opts.fanouts.entries()) {
        rows.push(await pacedFanoutPhase(relay, opts, shape,
          signed.slice(pacedFrom + i * opts.pacedEvents, pacedFrom + (i + 1) * opts.pacedEvents),
          signed.slice(loadFrom + i * loadCount, loadFrom + (i + 1) * loadCount), now - 60));
      }
    }

    const cpu = os.cpus();
    const info = {
      binary: opts.target === 'trivial' ? 'trivial target' : binary, scenario: opts.scenario,
      storedEvents: storedCount, node: process.version, cpus: cpu.length, cpuModel: cpu[0]?.model ?? '?',
      loadAverage: os.loadavg().map((l) => Number(l.toFixed(2))), signSeconds,
      relayHwmAtStartMiB: atStart.hwmMiB,
      options: { ...opts, bin: undefined, json: undefined },
    };
    if (opts.json) {
      console.log(JSON.stringify({ info, rows, connections: conns }, null, 2));
    } else if (conns) {
      console.log(`${info.binary}, scenario connections; ${info.cpus} x ${info.cpuModel}, load ${info.loadAverage.join(' ')}`);
      console.log(`relay RssAnon before connecting: ${fmt(conns.baseAnonMiB, 1)} MiB`);
      for (const r of conns.rows) {
        console.log(`${r.name}: RssAnon ${fmt(r.anonMiB, 1)} MiB, ${fmt(r.perConnKiB, 2)} KiB per connection`);
      }
    } else {
      printTable(`${info.binary}, scenario ${opts.scenario}, ${storedCount} events stored\n${info.cpus} x ${info.cpuModel}, load ${info.loadAverage.join(' ')}, ` +
        `node ${info.node}; ${signed.length} events signed in ${fmt(signSeconds, 1)} s before timing; ` +
        `relay VmHWM at start ${fmt(atStart.hwmMiB, 1)} MiB\n`, rows);
      printNotes(rows, fanout);
    }
  } catch (e) {
    console.error(`relay stderr (last lines):\n${relay.out.stderr.split('\n').slice(-20).join('\n')}`);
    throw e;
  } finally {
    const code = await relay.close();
    if (opts.target === 'trivial') rmSync(dir, { recursive: true, force: true });
    if (code !== 0 && code !== 'SIGTERM') console.error(`relay exited with ${code}`);
  }
}

main().catch((e) => { console.error(e.message); process.exit(1); });
