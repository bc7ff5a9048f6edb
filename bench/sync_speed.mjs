// Times a NIP-77 sync against a full download of the same set, and counts the bytes that
// cross the wire for each (both directions, WebSocket framing included, measured by a TCP
// relay between the two ends).
//   node bench/sync_speed.mjs [N] [DIFF_PERCENT]     defaults: 100000 events, 1 %
// Builds two stores from N generated events (build/bench/make_events): the relay's holds
// them all, the local one all but every (100 / DIFF_PERCENT)-th. Then, each through the
// counting relay:
//   sync        tiervale sync --direction down into the local store (what is missing);
//   full        every event downloaded with REQs, 500 at a time (a client without NIP-77);
//   sync/empty  tiervale sync --direction down into an empty store.
// Use a Release build (TIERVALE_BIN, default build/tiervale).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { cpus, tmpdir } from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { binary, freePort, startRelay } from '../tests/e2e/lib/harness.mjs';

const n = Number(process.argv[2] ?? 100000);
const diffPercent = Number(process.argv[3] ?? 1);
const every = Math.round(100 / diffPercent);
const makeEvents = path.join(path.dirname(binary), 'bench', 'make_events');
const work = mkdtempSync(path.join(tmpdir(), 'tiervale-sync-speed-'));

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

function tool(args) {
  const started = process.hrtime.bigint();
  const out = execFileSync(binary, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  return { seconds: Number(process.hrtime.bigint() - started) / 1e9, out };
}

// Every event through REQs of 500, paging back with until (ties at a page's edge are
// asked again, and counted once).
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
const report = (name, seconds, c, detail) =>
  console.log(`${name.padEnd(11)} ${seconds.toFixed(2).padStart(7)} s   up ${mb(c.up).padStart(9)}   down ${mb(c.down).padStart(9)}   ${detail}`);

try {
  console.log(`machine: ${cpus().length} cores; ${n} events, ${diffPercent} % missing locally`);
  const all = execFileSync(makeEvents, [String(n)], { maxBuffer: 1 << 30 }).toString();
  const lines = all.split('\n').filter(Boolean);
  writeFileSync(path.join(work, 'all.jsonl'), lines.join('\n') + '\n');
  writeFileSync(path.join(work, 'most.jsonl'), lines.filter((_, i) => i % every !== every - 1).join('\n') + '\n');
  const remoteDb = path.join(work, 'remote');
  const localDb = path.join(work, 'local');
  tool(['import', '--database', remoteDb, path.join(work, 'all.jsonl')]);
  tool(['import', '--database', localDb, path.join(work, 'most.jsonl')]);

  const relay = await startRelay({ dir: path.join(work, 'relay'), keepDir: true, env: { DATABASE_PATH: remoteDb } });
  const proxy = await countingProxy(relay.port);
  try {
    let r = tool(['sync', proxy.url, '--direction', 'down', '--database', localDb]);
    report('sync', r.seconds, proxy.take(), r.out.trim().split('\n').join('; '));
    const full = await fullDownload(proxy.url);
    report('full', full.seconds, proxy.take(), `${full.events} events`);
    r = tool(['sync', proxy.url, '--direction', 'down', '--database', path.join(work, 'empty')]);
    report('sync/empty', r.seconds, proxy.take(), r.out.trim().split('\n').join('; '));
  } finally {
    proxy.close();
    await relay.stop();
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
