// How long the invite tree page takes on its first visit after a start, for a community
// of N members whose profile relays never answer (a firewalled or dead relay).
//
//   node bench/tree_page.mjs [--members 1000] [--visits 3] [--binary build/tiervale]
//
// Each visit's time is printed; the first one meets a cold cache.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { startRelay, keyPair } from '../tests/e2e/lib/harness.mjs';
import { startFakeRelay } from '../tests/e2e/lib/fake_relay.mjs';

const { values } = parseArgs({
  options: {
    members: { type: 'string', default: '1000' },
    visits: { type: 'string', default: '3' },
    binary: { type: 'string' },
  },
});
if (values.binary) process.env.TIERVALE_BIN = path.resolve(values.binary);

const n = Number(values.members);
const silent = await startFakeRelay({ silent: true });
const root = keyPair();
const dir = mkdtempSync(path.join(os.tmpdir(), 'tiervale-tree-bench-'));
const file = { [root.pk]: '' };
for (let i = 0; i < n; i++) file[keyPair().pk] = root.pk;
writeFileSync(path.join(dir, 'users.json'), JSON.stringify(file));
const relay = await startRelay({ root, dir, env: { RELAY_LIST_RELAYS: silent.url, PROFILE_RELAYS: silent.url } });
try {
  console.log(`${n} members, profile relays that never answer, ${os.cpus().length} cores`);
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
