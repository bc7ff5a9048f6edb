// How long the invite tree page takes on its first visits after a start, for a community
// of N members whose profile relays never answer: a server that accepts the connection
// and then says nothing, not even to the WebSocket handshake (a relay that is down behind
// a proxy, or drops packets), or with --silent a relay that takes REQs and never answers.
//
//   node bench/tree_page.mjs [--members 1000] [--visits 3] [--silent] [--binary build/tiervale]
//
// Each visit's time is printed; the first one meets a cold cache.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { parseArgs } from 'node:util';

const { values } = parseArgs({
  options: {
    members: { type: 'string', default: '1000' },
    visits: { type: 'string', default: '3' },
    binary: { type: 'string' },
    silent: { type: 'boolean', default: false },
  },
});
// The harness reads the binary's path when it is loaded.
if (values.binary) process.env.TIERVALE_BIN = path.resolve(values.binary);
const { startRelay, keyPair } = await import('../tests/e2e/lib/harness.mjs');
const { startFakeRelay } = await import('../tests/e2e/lib/fake_relay.mjs');

const n = Number(values.members);
// A server that takes connections and never answers; closing it ends them.
async function startMuteServer() {
  const sockets = new Set();
  const server = net.createServer((s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `ws://127.0.0.1:${server.address().port}`,
    close() { for (const s of sockets) s.destroy(); return new Promise((r) => server.close(r)); },
  };
}

const silent = values.silent ? await startFakeRelay({ silent: true }) : await startMuteServer();
const root = keyPair();
const dir = mkdtempSync(path.join(os.tmpdir(), 'tiervale-tree-bench-'));
const file = { [root.pk]: '' };
for (let i = 0; i < n; i++) file[keyPair().pk] = root.pk;
writeFileSync(path.join(dir, 'users.json'), JSON.stringify(file));
const relay = await startRelay({ root, dir, env: { RELAY_LIST_RELAYS: silent.url, PROFILE_RELAYS: silent.url } });
try {
  const kind = values.silent ? 'take REQs and never answer' : 'never answer the handshake';
  console.log(`${n} members, profile relays that ${kind}, ${os.cpus().length} cores`);
  for (let v = 1; v <= Number(values.visits); v++) {
    const start = performance.now();
    const res = await fetch(`${relay.http}/`, { signal: AbortSignal.timeout(15 * 60 * 1000) });
    await res.text();
    console.log(`visit ${v}: ${res.status} in ${((performance.now() - start) / 1000).toFixed(2)} s`);
  }
} finally {
  await relay.close();
  await silent.close();
  rmSync(dir, { recursive: true, force: true });
}
