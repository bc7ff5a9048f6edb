// Times a NIP-77 sync against a full download of the same set, and counts the bytes that
// cross the wire for each (both directions, WebSocket framing included), measured by a
// TCP relay between the two ends.
//   node bench/sync_speed.mjs [N] [DIFF_PERCENT]     defaults: 100000 events, 1 %
// A primary relay receives N signed kind-1 notes (signed on every core); a replica
// receives all but every (100 / DIFF_PERCENT)-th of them. Then, each through the counting
// relay:
//   sync  the replica restarted with SYNC_FROM pointing at the primary: one round
//         (reconcile, fetch what is missing by id, store it); its own log line's time;
//   full  every event downloaded with REQs of 500 (a client without NIP-77).
// Use a Release build (TIERVALE_BIN, default build/tiervale).
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { availableParallelism, tmpdir } from 'node:os';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import WebSocket from 'ws';
import { connect, freePort, keyPair, plain, startRelay } from '../tests/e2e/lib/harness.mjs';

const n = Number(process.argv[2] ?? 100000);
const diffPercent = Number(process.argv[3] ?? 1);
const every = Math.round(100 / diffPercent);
const work = mkdtempSync(path.join(tmpdir(), 'tiervale-sync-speed-'));

// Signs events [from, to) in a worker.
function signRange(skHex, from, to) {
  const code = `
    const { parentPort, workerData: w } = require('node:worker_threads');
    import('nostr-tools/pure').then(({ finalizeEvent }) => {
      const sk = Uint8Array.from(Buffer.from(w.skHex, 'hex'));
      const out = [];
      for (let i = w.from; i < w.to; i++)
        out.push(finalizeEvent({ kind: 1, created_at: 1700000000 + Math.floor(i / 3), tags: [['t', 'bench']],
          content: 'note ' + i + ' ' + 'x'.repeat(i % 200) }, sk));
      parentPort.postMessage(out);
    });`;
  return new Promise((resolve, reject) => {
    const worker = new Worker(code, { eval: true, workerData: { skHex, from, to } });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
}

async function publishAll(url, events) {
  const c = await connect(url);
  for (let start = 0; start < events.length; start += 200) {
    const window = events.slice(start, start + 200);
    for (const e of window) c.send(['EVENT', e]);
    for (const e of window) {
      const ok = await c.next((m) => m[0] === 'OK' && m[1] === e.id, 60000);
      if (!ok[2]) throw new Error(ok[3]);
    }
  }
  c.close();
}

// A TCP relay that counts the bytes each way.
async function countingProxy(target) {
  const port = await freePort();
  const counts = { up: 0, down: 0 };
  const server = net.createServer((client) => {
    const upstream = net.connect(target, '127.0.0.1');
    client.on('data', (d) => { counts.up += d.length; upstream.write(d); });
    upstream.on('data', (d) => { counts.down += d.length; client.write(d); });
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return {
    url: `ws://127.0.0.1:${port}`,
    take() { const c = { ...counts }; counts.up = 0; counts.down = 0; return c; },
    close() { server.close(); },
  };
}

// Every event through REQs of 500, paging back with until (ties at a page's edge are
// asked again and counted once).
async function fullDownload(url) {
  const ws = new WebSocket(url);
  await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
  const seen = new Set();
  const started = process.hrtime.bigint();
  let until;
  for (let page = 0; ; page++) {
    const got = await new Promise((resolve) => {
      const events = [];
      ws.on('message', function onMessage(data) {
        const m = JSON.parse(data.toString());
        if (m[1] !== `p${page}`) return;
        if (m[0] === 'EVENT') events.push(m[2]);
        else { ws.off('message', onMessage); resolve(events); }
      });
      ws.send(JSON.stringify(['REQ', `p${page}`, { limit: 500, ...(until !== undefined ? { until } : {}) }]));
    });
    ws.send(JSON.stringify(['CLOSE', `p${page}`]));
    const fresh = got.filter((e) => !seen.has(e.id));
    for (const e of fresh) seen.add(e.id);
    if (fresh.length === 0) break;
    until = Math.min(...got.map((e) => e.created_at));
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  ws.close();
  return { seconds, events: seen.size };
}

const mb = (b) => `${(b / 1e6).toFixed(2)} MB`;
const line = (name, seconds, c, detail) =>
  console.log(`${name.padEnd(5)} ${seconds.toFixed(2).padStart(7)} s   up ${mb(c.up).padStart(9)}   down ${mb(c.down).padStart(9)}   ${detail}`);

try {
  const cores = availableParallelism();
  console.log(`machine: ${cores} cores; ${n} events, ${diffPercent} % missing on the replica`);
  const root = keyPair();
  const skHex = Buffer.from(root.sk).toString('hex');
  const parts = [];
  for (let w = 0; w < cores; w++)
    parts.push(signRange(skHex, Math.floor((n * w) / cores), Math.floor((n * (w + 1)) / cores)));
  const events = (await Promise.all(parts)).flat();

  for (const d of ['primary', 'replica']) mkdirSync(path.join(work, d));
  const primary = await startRelay({ root, dir: path.join(work, 'primary'), keepDir: true });
  const replicaDir = path.join(work, 'replica');
  let replica = await startRelay({ root, dir: replicaDir, keepDir: true });
  await publishAll(primary.url, events);
  await publishAll(replica.url, events.filter((_, i) => i % every !== every - 1));
  await replica.stop();

  const proxy = await countingProxy(primary.port);
  try {
    replica = await startRelay({ root, dir: replicaDir, keepDir: true, env: { SYNC_FROM: proxy.url, SYNC_INTERVAL: '3600' } });
    for (;;) {
      const round = plain(replica.out.stdout).split('\n').find((l) => /sync(ed)? from relay/.test(l));
      if (round) {
        const seconds = Number(/seconds=([\d.]+)/.exec(round)?.[1] ?? NaN);
        line('sync', seconds, proxy.take(), round.replace(/^.*?(sync)/, '$1'));
        break;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    await replica.stop();
    const full = await fullDownload(proxy.url);
    line('full', full.seconds, proxy.take(), `${full.events} events`);
  } finally {
    proxy.close();
    await primary.stop();
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
