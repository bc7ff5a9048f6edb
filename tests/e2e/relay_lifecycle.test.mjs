// Start and stop of the process: log lines and their order, SIGTERM with connections
// and a web request open, a port already taken, and stored events surviving a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startRelay, spawnRelay, connect, sign, plain } from './lib/harness.mjs';

const lines = (text) => plain(text).split('\n').filter(Boolean);

test('SIGTERM closes connections with 1001, answers a request in progress, exits 0', async () => {
  const relay = await startRelay();
  const c = await connect(relay.url);
  // A web request whose body is still being sent when the signal arrives.
  const body = 'pubkey=' + 'a'.repeat(64);
  const socket = net.connect(relay.port, '127.0.0.1');
  await new Promise((r) => socket.once('connect', r));
  let answer = '';
  socket.on('data', (d) => { answer += d; });
  const answered = new Promise((r) => socket.on('end', r));
  socket.write(['POST /add-to-whitelist HTTP/1.1', `Host: 127.0.0.1:${relay.port}`,
    'Content-Type: application/x-www-form-urlencoded', `Content-Length: ${body.length}`, '', body.slice(0, 10)].join('\r\n'));
  // The relay has the first bytes once it can answer another request on a new connection.
  await (await fetch(relay.http + '/', { headers: { Accept: 'application/nostr+json' } })).text();

  relay.proc.kill('SIGTERM');
  assert.equal((await c.closed).code, 1001);
  socket.write(body.slice(10));
  await answered;
  assert.match(answer, /^HTTP\/1\.1 \d{3} /);
  assert.match(answer, /Connection: close/i);

  assert.equal(await relay.exited, 0);
  const out = lines(relay.out.stdout);
  const at = (re) => out.findIndex((l) => re.test(l));
  const init = at(/DBG initialized database path=/);
  const running = at(new RegExp(`INF running on http://0\\.0\\.0\\.0:${relay.port}$`));
  const exit = at(/DBG exit reason error=http: Server closed$/);
  assert.ok(init >= 0 && init < running && running < exit, out.join('\n'));
  rmSync(relay.dir, { recursive: true, force: true });
});

test('a second relay on a taken port logs the listening error and exits 0', async () => {
  const first = await startRelay();
  const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-e2e-'));
  try {
    const second = spawnRelay({ ...first.env, DATABASE_PATH: path.join(dir, 'db'),
      USERDATA_PATH: path.join(dir, 'users.json') }, dir);
    assert.equal(await second.exited, 0);
    const out = lines(second.out.stdout);
    assert.match(out.at(-2), new RegExp(`INF running on http://0\\.0\\.0\\.0:${first.port}$`));
    assert.match(out.at(-1), new RegExp(`DBG exit reason error=listen tcp :${first.port}: bind: address already in use$`));
  } finally {
    rmSync(dir, { recursive: true, force: true });
    await first.close();
  }
});

test('an empty PORT listens on a port the system picks', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-e2e-'));
  const first = await startRelay();
  const env = { ...first.env, PORT: '', DATABASE_PATH: path.join(dir, 'db'), USERDATA_PATH: path.join(dir, 'u.json') };
  await first.close();
  const relay = spawnRelay(env, dir);
  try {
    for (let i = 0; i < 100 && !/running on/.test(relay.out.stdout); i++) await new Promise((r) => setTimeout(r, 50));
    assert.match(plain(relay.out.stdout), /INF running on http:\/\/0\.0\.0\.0:$/m);
  } finally {
    relay.proc.kill('SIGTERM');
    assert.equal(await relay.exited, 0);
    rmSync(dir, { recursive: true, force: true });
  }
});

test('stored events survive a restart', async () => {
  const relay = await startRelay({ keepDir: true });
  const c = await connect(relay.url);
  const ev = sign(relay.root.sk, { kind: 1, content: 'kept' });
  assert.deepEqual(await c.publish(ev), ['OK', ev.id, true, '']);
  await c.close();
  assert.equal(await relay.stop(), 0);

  const again = await startRelay({ dir: relay.dir, root: relay.root });
  try {
    const c2 = await connect(again.url);
    assert.deepEqual((await c2.req('s', { ids: [ev.id] })).map((e) => e.id), [ev.id]);
    await c2.close();
  } finally {
    await again.close();
  }
});

test('SIGTERM closes connections holding half-sent requests at once', async () => {
  const relay = await startRelay();
  const c = await connect(relay.url);
  const open = async (first) => {
    const s = net.connect(relay.port, '127.0.0.1');
    await new Promise((r) => s.once('connect', r));
    s.on('error', () => {});
    const closed = new Promise((r) => s.once('close', r));
    s.write(first);
    return { s, closed };
  };
  const held = [
    await open('G'),                                       // one byte
    await open('GET / HTTP/1.1\r\n'),                      // one line
    await open(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${relay.port}\r\nX-A: `),  // trickled
  ];
  const trickle = setInterval(() => held[2].s.write('a'), 100);
  // The relay has read what was sent once it answers another connection.
  await (await fetch(relay.http + '/', { headers: { Accept: 'application/nostr+json' } })).text();
  try {
    const start = Date.now();
    relay.proc.kill('SIGTERM');
    assert.equal((await c.closed).code, 1001);
    await Promise.all(held.map((h) => h.closed));
    assert.equal(await relay.exited, 0);
    const seconds = (Date.now() - start) / 1000;
    // The aim is 2 s; the bound leaves room for a loaded machine.
    assert.ok(seconds < 5, `exited after ${seconds} s`);
    console.log(`# SIGTERM with held half-requests: exited after ${seconds.toFixed(2)} s`);
  } finally {
    clearInterval(trickle);
    rmSync(relay.dir, { recursive: true, force: true });
  }
});
