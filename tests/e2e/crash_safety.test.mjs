// The store's guarantees seen from outside: kill -9 under load loses no event
// acknowledged with OK true and the store opens after every kill; a file size limit
// refuses saves without losing or blocking anything.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { startRelay, connect, keyPair, sign, assertLogged } from './lib/harness.mjs';

const kCycles = 3;
const kConnections = 4;
const kPerConnection = 120;  // events each connection has ready to send in a cycle
const kInFlight = 8;
const kKillAfter = 150;      // OKs of a cycle after which the relay is killed

// Sends events keeping kInFlight unanswered until they run out or the connection drops.
// Collects the ids answered with OK true; calls onOk after each.
function publishUntilDropped(client, events, acked, onOk) {
  let next = 0;
  const sendOne = () => {
    if (next < events.length && client.ws.readyState === client.ws.OPEN) client.send(['EVENT', events[next++]]);
  };
  client.ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    if (m[0] !== 'OK') return;
    if (m[2] === true) acked.add(m[1]);
    onOk();
    sendOne();
  });
  for (let i = 0; i < kInFlight; i++) sendOne();
  return client.closed;
}

async function storedOf(url, ids) {
  const c = await connect(url);
  try {
    const found = new Set();
    for (let i = 0; i < ids.length; i += 100) {
      for (const e of await c.req(`q${i}`, { ids: ids.slice(i, i + 100) })) found.add(e.id);
    }
    return found;
  } finally {
    await c.close();
  }
}

test('kill -9 while several connections publish loses no acknowledged event', { timeout: 180000 }, async () => {
  const root = keyPair();
  const acked = new Set();
  let dir;
  try {
    for (let cycle = 0; cycle < kCycles; cycle++) {
      const relay = await startRelay({ dir, root, keepDir: true });
      dir = relay.dir;
      // The store opened and holds everything acknowledged before.
      const before = [...acked];
      const found = await storedOf(relay.url, before);
      assert.deepEqual(before.filter((id) => !found.has(id)), [], `cycle ${cycle}: acknowledged events missing`);

      const clients = await Promise.all(Array.from({ length: kConnections }, () => connect(relay.url)));
      let oks = 0;
      let killed = false;
      const ended = clients.map((c, i) => {
        const events = Array.from({ length: kPerConnection }, (_, k) =>
          sign(root.sk, { kind: 1, content: `cycle ${cycle} connection ${i} note ${k}` }));
        return publishUntilDropped(c, events, acked, () => {
          if (++oks === kKillAfter && !killed) {
            killed = true;
            relay.proc.kill('SIGKILL');
          }
        });
      });
      await Promise.all(ended);
      assert.ok(killed, `cycle ${cycle}: the relay answered fewer than ${kKillAfter} events`);
      assert.equal(await relay.exited, 'SIGKILL');
    }
    const relay = await startRelay({ dir, root, keepDir: true });
    try {
      const all = [...acked];
      const found = await storedOf(relay.url, all);
      assert.deepEqual(all.filter((id) => !found.has(id)), [], 'acknowledged events missing at the end');
      assert.ok(all.length >= kCycles * kKillAfter);
    } finally {
      await relay.stop();
    }
  } finally {
    if (dir) rmSync(dir, { recursive: true, force: true });
  }
});

test('past a file size limit a save is refused with OK false, reads go on, and saves resume once it is lifted', { timeout: 120000 }, async () => {
  const relay = await startRelay({ keepDir: true });
  const limit = (value) => execFileSync('prlimit', ['--pid', String(relay.proc.pid), `--fsize=${value}`]);
  const acked = [];
  try {
    const c = await connect(relay.url);
    const note = (i) => sign(relay.root.sk, { kind: 1, content: `note ${i} `.padEnd(20000, 'x') });
    for (let i = 0; i < 5; i++) {
      const e = note(i);
      assert.deepEqual(await c.publish(e), ['OK', e.id, true, '']);
      acked.push(e.id);
    }
    limit(`${statSync(path.join(relay.dir, 'db', 'data.mdb')).size}:`);
    let refused;
    for (let i = 5; i < 200 && !refused; i++) {
      const e = note(i);
      const ok = await c.publish(e);
      if (ok[2]) acked.push(e.id);
      else refused = ok;
    }
    assert.ok(refused, 'no save was refused');
    // The client is told the relay cannot store now; the store's own words go to the log.
    assert.equal(refused[3], 'error: the relay cannot store events right now, try again later');
    await assertLogged(relay.out, 'stderr', /the store failed a save: mdb_txn_commit: File too large/);
    // Still serving, with everything acknowledged.
    assert.equal((await c.req('r', { ids: acked })).length, acked.length);

    limit('unlimited:');
    const e = note(1000);
    assert.deepEqual(await c.publish(e), ['OK', e.id, true, '']);
    acked.push(e.id);
    await c.close();
    assert.equal(await relay.stop(), 0);

    const again = await startRelay({ dir: relay.dir, root: relay.root, keepDir: true });
    try {
      const c2 = await connect(again.url);
      assert.equal((await c2.req('s', { ids: acked })).length, acked.length);
      await c2.close();
    } finally {
      await again.stop();
    }
  } finally {
    await relay.stop();
    rmSync(relay.dir, { recursive: true, force: true });
  }
});
