// Abuse benchmark: one member on 127.0.0.1 publishes and reads while attackers on five
// other loopback addresses (127.0.0.2 to 127.0.0.6, 100 connections each) flood the relay,
// one flood at a time. Measures the member's publish-to-OK and REQ-to-EOSE latencies and
// the relay's memory and CPU; asserts nothing.
//
//   node bench/abuse_load.mjs [--bin build/tiervale] [--floods badsig,bigreq,...] [--seconds 30]
//
// The relay runs at its default abuse limits over a store of --stored (100,000) events
// imported from bench/make_events. Every attacker address runs in a worker thread of its
// own, so the member's timings are not taken on a busy event loop. Floods (--floods):
//   none        no flood: the member's figures on a quiet relay
//   badsig      EVENTs with a correct id and a wrong signature, as fast as they are read
//   bigreq      470 KB REQs (2,000 random ids, 2 x 2,500 random authors, 200 #t values),
//               one every 20 ms per connection (while less than 1 MiB waits to be sent)
//               under one of 64 subscription ids, unanswered
//   boundreq    the same at the per-filter bounds (1,000 ids, 2 x 2,000 authors, 200 #t),
//               so that they are served rather than refused
//   negopen     NEG-OPEN over every stored event, 4 sessions per connection, each closed
//               and opened again as soon as it is answered
//   headers     HTTP requests whose header arrives one byte a second
//   halfframes  WebSocket frames announcing 500,000 bytes of which half is sent
// A relay past --kill-mib of resident memory is killed (the machine is shared), and the
// flood is reported as such.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, openSync, readFileSync, rmSync, closeSync } from 'node:fs';
import { createHash, randomBytes } from 'node:crypto';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import WebSocket from 'ws';
import { finalizeEvent } from 'nostr-tools/pure';

const kAttackers = ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5', '127.0.0.6'];
const kAllFloods = ['none', 'badsig', 'bigreq', 'boundreq', 'negopen', 'headers', 'halfframes'];
const kNoAnswerMs = 15000;
const hex = (n) => randomBytes(n).toString('hex');

// ---- attacker side (one worker per address) ----

function bigReq(subId, ids, authors, tags) {
  const list = (n, len) => Array.from({ length: n }, () => hex(len));
  return JSON.stringify(['REQ', subId, { ids: list(ids, 32) }, { authors: list(authors, 32) },
    { authors: list(authors, 32) }, { kinds: [1], '#t': list(tags, 8) }]);
}

// An EVENT whose id is right and whose signature is not: it costs the relay a verification.
function badSigEvent(i) {
  const e = { pubkey: hex(32), created_at: Math.floor(Date.now() / 1000), kind: 1, tags: [], content: `bad ${i} ${hex(8)}` };
  e.id = createHash('sha256').update(JSON.stringify([0, e.pubkey, e.created_at, e.kind, e.tags, e.content])).digest('hex');
  e.sig = hex(64);
  return JSON.stringify(['EVENT', e]);
}

function attacker({ flood, url, port, address, connections, seconds }) {
  const until = Date.now() + seconds * 1000;
  const sockets = new Set();
  let sent = 0;
  const live = () => Date.now() < until;
  const openWs = (onOpen) => {
    if (!live()) return;
    // A zero mask: ws then sends the bytes as they are, so the generator keeps up.
    const ws = new WebSocket(url, { localAddress: address, perMessageDeflate: false, generateMask: (m) => m.fill(0) });
    sockets.add(ws);
    ws.on('open', () => onOpen(ws));
    ws.on('message', () => {});
    ws.on('error', () => {});
    ws.on('close', () => { sockets.delete(ws); setTimeout(() => openWs(onOpen), 200); });
  };
  const every = (ws, ms, fn) => {
    const t = setInterval(() => {
      if (!live() || ws.readyState !== WebSocket.OPEN) return clearInterval(t);
      if (ws.bufferedAmount < (1 << 20)) fn();
    }, ms);
  };
  // Built once per worker; the subscription ids cycle through kReqTexts.
  const kReqTexts = 64;
  const reqTexts = (ids, authors, tags) => flood.endsWith('req')
    ? Array.from({ length: kReqTexts }, (_, i) => Buffer.from(bigReq(`r${address}-${i}`, ids, authors, tags))) : [];
  const bigReqs = flood === 'bigreq' ? reqTexts(2000, 2500, 200) : [];
  const boundReqs = flood === 'boundreq' ? reqTexts(1000, 2000, 200) : [];
  const floods = {
    badsig: () => {
      const events = Array.from({ length: 200 }, (_, i) => badSigEvent(i));
      openWs((ws) => every(ws, 5, () => { ws.send(events[sent++ % events.length]); }));
    },
    bigreq: () => openWs((ws) => every(ws, 20, () => { ws.send(bigReqs[sent++ % bigReqs.length]); })),
    boundreq: () => openWs((ws) => every(ws, 20, () => { ws.send(boundReqs[sent++ % boundReqs.length]); })),
    none: () => {},
    negopen: () => openWs((ws) => {
      const open = (id) => { sent++; ws.send(JSON.stringify(['NEG-OPEN', id, {}, '6100000200'])); };
      ws.on('message', (data) => {
        const m = JSON.parse(data.toString());
        if ((m[0] !== 'NEG-MSG' && m[0] !== 'NEG-ERR') || !live()) return;
        ws.send(JSON.stringify(['NEG-CLOSE', m[1]]));
        setTimeout(() => live() && ws.readyState === WebSocket.OPEN && open(m[1]), m[0] === 'NEG-ERR' ? 50 : 0);
      });
      for (let i = 0; i < 4; i++) open(`n${i}`);
    }),
    headers: () => {
      const one = () => {
        if (!live()) return;
        const s = net.connect({ port, host: '127.0.0.1', localAddress: address });
        sockets.add(s);
        const head = 'GET / HTTP/1.1\r\nHost: x\r\n' + 'X-Slow: ' + 'a'.repeat(4000);
        let at = 0;
        const t = setInterval(() => { if (at < head.length) { s.write(head[at++]); sent++; } }, 1000);
        s.on('error', () => {});
        s.on('close', () => { clearInterval(t); sockets.delete(s); setTimeout(one, 200); });
      };
      for (let i = 0; i < connections; i++) one();
    },
    halfframes: () => openWs((ws) => {
      // A masked text frame announcing 500,000 bytes, then half of them.
      const head = Buffer.from([0x81, 0x80 | 127, 0, 0, 0, 0, 0, 0x07, 0xa1, 0x20, 1, 2, 3, 4]);
      ws._socket.write(Buffer.concat([head, randomBytes(250000)]));
      sent++;
    }),
  };
  const start = flood === 'headers' ? floods.headers : () => {
    for (let i = 0; i < connections; i++) floods[flood]();
  };
  start();
  setTimeout(() => {
    for (const s of sockets) (s.terminate ?? s.destroy).call(s);
    parentPort.postMessage({ sent });
  }, seconds * 1000 + 200);
}

if (!isMainThread) attacker(workerData);

// ---- the member and the relay (main thread) ----

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))];
}

const clockTicks = Number(execFileSync('getconf', ['CLK_TCK']).toString()) || 100;
function usage(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return {
      rssMiB: Number(status.match(/^VmRSS:\s+(\d+)/m)[1]) / 1024,
      cpuS: (Number(f[11]) + Number(f[12])) / clockTicks,
    };
  } catch {
    return { rssMiB: NaN, cpuS: NaN };
  }
}

// The member: a publish every 100 ms and a REQ every 100 ms on one connection each, each
// timed from send to its answer (no answer within 15 s counts as such).
async function member(relay, ms) {
  const pub = new WebSocket(relay.url, { localAddress: '127.0.0.1' });
  const rd = new WebSocket(relay.url, { localAddress: '127.0.0.1' });
  await Promise.all([pub, rd].map((ws) => new Promise((res, rej) => { ws.once('open', res); ws.once('error', rej); })));
  const waiting = new Map();
  const done = { ok: [], req: [], refused: 0 };
  const answer = (key, list, ok = true) => {
    const t = waiting.get(key);
    if (t === undefined) return;
    waiting.delete(key);
    list.push(performance.now() - t);
    if (!ok) done.refused++;
  };
  pub.on('message', (d) => { const m = JSON.parse(d.toString()); if (m[0] === 'OK') answer(`e${m[1]}`, done.ok, m[2]); });
  rd.on('message', (d) => {
    const m = JSON.parse(d.toString());
    if (m[0] === 'EOSE' || m[0] === 'CLOSED') {
      answer(`r${m[1]}`, done.req, m[0] === 'EOSE');
      rd.send(JSON.stringify(['CLOSE', m[1]]));
    }
  });
  const end = Date.now() + ms;
  let n = 0;
  while (Date.now() < end) {
    const e = finalizeEvent({ kind: 1, created_at: Math.floor(Date.now() / 1000), tags: [], content: `member ${n}` }, relay.root.sk);
    waiting.set(`e${e.id}`, performance.now());
    pub.send(JSON.stringify(['EVENT', e]));
    const sub = `m${n}`;
    waiting.set(`r${sub}`, performance.now());
    rd.send(JSON.stringify(['REQ', sub, { kinds: [1], limit: 20 }]));
    n++;
    await new Promise((r) => setTimeout(r, 100));
  }
  await new Promise((r) => setTimeout(r, 2000));
  const late = [...waiting.keys()];
  pub.terminate();
  rd.terminate();
  return { ...done, unansweredOk: late.filter((k) => k[0] === 'e').length, unansweredReq: late.filter((k) => k[0] === 'r').length };
}

async function runFlood(relay, flood, opts) {
  const before = usage(relay.proc.pid);
  let peak = before.rssMiB;
  let killed = 0;  // seconds into the flood when the relay was killed
  const started = Date.now();
  const sampler = setInterval(() => {
    const u = usage(relay.proc.pid);
    peak = Math.max(peak, u.rssMiB || 0);
    if (u.rssMiB > opts.killMib && !killed) {
      killed = (Date.now() - started) / 1000;
      relay.proc.kill('SIGKILL');
    }
  }, 200);
  const workers = kAttackers.map((address) => new Worker(new URL(import.meta.url), {
    workerData: { flood, url: relay.url, port: relay.port, address, connections: opts.connections, seconds: opts.seconds },
  }));
  const sent = Promise.all(workers.map((w) => new Promise((res) => {
    w.once('message', (m) => res(m.sent));
    w.once('error', () => res(0));
  })));
  await new Promise((r) => setTimeout(r, 2000));  // the flood under way
  const m = await member(relay, (opts.seconds - 4) * 1000).catch((e) => ({ error: e.message }));
  const messages = (await sent).reduce((a, b) => a + b, 0);
  for (const w of workers) await w.terminate();
  const during = usage(relay.proc.pid);
  await new Promise((r) => setTimeout(r, opts.settle * 1000));
  clearInterval(sampler);
  const after = usage(relay.proc.pid);
  const ok = Float64Array.from(m.ok ?? []).sort();
  const req = Float64Array.from(m.req ?? []).sort();
  return {
    flood, messages, killed, error: m.error,
    okP50: percentile(ok, 0.5), okP99: percentile(ok, 0.99), okMax: ok.at(-1),
    reqP50: percentile(req, 0.5), reqP99: percentile(req, 0.99), reqMax: req.at(-1),
    unanswered: (m.unansweredOk ?? 0) + (m.unansweredReq ?? 0), refused: m.refused ?? 0,
    peakMiB: peak, afterMiB: after.rssMiB, cpu: (during.cpuS - before.cpuS) / opts.seconds,
    idleCpu: (after.cpuS - during.cpuS) / opts.settle,
  };
}

async function main() {
  const { values } = parseArgs({
    options: {
      bin: { type: 'string' },
      floods: { type: 'string', default: kAllFloods.join(',') },
      seconds: { type: 'string', default: '30' },
      connections: { type: 'string', default: '100' },
      stored: { type: 'string', default: '100000' },
      settle: { type: 'string', default: '10' },
      'kill-mib': { type: 'string', default: '6000' },
    },
  });
  const opts = {
    floods: values.floods.split(','), seconds: Number(values.seconds), connections: Number(values.connections),
    stored: Number(values.stored), settle: Number(values.settle), killMib: Number(values['kill-mib']),
  };
  if (values.bin) process.env.TIERVALE_BIN = path.resolve(values.bin);
  const { startRelay, binary, keyPair, runTool } = await import('../tests/e2e/lib/harness.mjs');
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tiervale-abuse-'));
  const root = keyPair();
  try {
    // The store: --stored events from make_events, imported before the relay starts.
    const eventsFile = path.join(dir, 'events.jsonl');
    const fd = openSync(eventsFile, 'w');
    const made = spawnSync(path.join(path.dirname(binary), 'bench', 'make_events'), [String(opts.stored)], { stdio: ['ignore', fd, 'inherit'] });
    closeSync(fd);
    if (made.status !== 0) throw new Error('bench/make_events failed (build the benchmarks)');
    const imported = await runTool(['import', eventsFile], { env: { DATABASE_PATH: path.join(dir, 'db') }, ms: 600000 });
    if (imported.code !== 0) throw new Error(`import failed: ${imported.stderr}`);
    rmSync(eventsFile);
    console.log(`relay ${binary}, ${opts.stored} events stored, ${opts.connections} connections from each of ${kAttackers.length} addresses, ${opts.seconds} s a flood, limits at their defaults`);
    const rows = [];
    for (const flood of opts.floods) {
      const relay = await startRelay({ dir, root, defaultLimits: true, keepDir: true });
      try {
        rows.push(await runFlood(relay, flood, opts));
      } finally {
        await relay.stop();
      }
      const r = rows.at(-1);
      const f = (v) => (Number.isFinite(v) ? v.toFixed(v < 10 ? 1 : 0) : '-');
      console.log([`${r.flood.padEnd(10)}`, `sent ${r.messages}`,
        `OK p50/p99/max ${f(r.okP50)}/${f(r.okP99)}/${f(r.okMax)} ms`,
        `REQ p50/p99/max ${f(r.reqP50)}/${f(r.reqP99)}/${f(r.reqMax)} ms`,
        `unanswered ${r.unanswered}`, `refused ${r.refused}`,
        `RSS peak ${f(r.peakMiB)} MiB, ${opts.settle} s after ${f(r.afterMiB)} MiB`,
        `CPU ${f(r.cpu * 100)} % then ${f(r.idleCpu * 100)} %`,
        r.killed ? `KILLED past ${opts.killMib} MiB after ${r.killed.toFixed(0)} s` : '', r.error ? `member: ${r.error}` : ''].filter(Boolean).join(', '));
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

if (isMainThread) main().catch((e) => { console.error(e); process.exit(1); });
