// The abuse limits at their edges: connections per address and in all, EVENT and REQ
// rates per connection, outsiders' reports, slow and idle HTTP clients, and an accept
// loop that waits rather than spins while the process has no descriptor left.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import WebSocket from 'ws';
import { startRelay, keyPair, sign, connect, limitsOff, freePort } from './lib/harness.mjs';

// Opens a WebSocket and resolves with it, or with the HTTP status that refused it.
function tryConnect(url) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.once('open', () => resolve({ ws }));
    ws.once('unexpected-response', (_req, res) => resolve({ status: res.statusCode }));
    ws.once('error', (e) => resolve({ error: e.message }));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// tryConnect, again while a connection bound refuses it (for up to 5 s): the harness's
// probe of the port holds a place until the relay sees it closed. Says how many times it
// was refused.
async function connectOnceFree(url) {
  for (let refused = 0; ; refused++) {
    const attempt = await tryConnect(url);
    if (![429, 503].includes(attempt.status) || refused >= 50) return { ...attempt, refused };
    await sleep(100);
  }
}

// Resolves with the time a raw socket stays open while it is fed by feed(socket), and what
// it received.
function timeOpen(port, feed) {
  return new Promise((resolve) => {
    const start = Date.now();
    let received = '';
    const socket = net.connect(port, '127.0.0.1', () => feed(socket));
    socket.on('data', (d) => { received += d; });
    socket.on('error', () => {});
    socket.on('close', () => resolve({ ms: Date.now() - start, received }));
  });
}

describe('connections', () => {
  test('per address: the one over the bound gets 429, and a freed place is taken again', async () => {
    const metricsPort = await freePort();
    const relay = await startRelay({ env: { MAX_CONNECTIONS_PER_IP: '3', METRICS_ADDR: `127.0.0.1:${metricsPort}` } });
    try {
      const open = [];
      let refusedEarly = 0;
      for (let i = 0; i < 3; i++) {
        const attempt = await connectOnceFree(relay.url);
        open.push(attempt.ws);
        refusedEarly += attempt.refused;
      }
      assert.ok(open.every(Boolean));
      assert.equal((await tryConnect(relay.url)).status, 429);
      const page = await fetch(`${relay.http}/`);
      assert.equal(page.status, 429, 'web requests count too');
      open.pop().close();
      const again = await connectOnceFree(relay.url);
      assert.ok(again.ws);
      refusedEarly += again.refused;
      again.ws.close();
      for (const ws of open) ws.close();
      assert.match(relay.out.stderr, /limit: too many connections from one address \(from 127\.0\.0\.1\)/);
      const metrics = await (await fetch(`http://127.0.0.1:${metricsPort}/metrics`)).text();
      const refusals = metrics.match(/^tiervale_limit_refusals_total\{limit="connections_per_address"\} (\d+)$/m);
      assert.equal(Number(refusals?.[1]), 2 + refusedEarly);
    } finally {
      await relay.close();
    }
  });

  test('in all: the one over the bound gets 503', async () => {
    const relay = await startRelay({ env: { MAX_CONNECTIONS: '2' } });
    try {
      const a = await connectOnceFree(relay.url);
      const b = await connectOnceFree(relay.url);
      assert.ok(a.ws && b.ws);
      assert.equal((await tryConnect(relay.url)).status, 503);
      a.ws.close();
      b.ws.close();
    } finally {
      await relay.close();
    }
  });
});

describe('rates per connection', () => {
  test('EVENTs: the burst passes, the next one is refused with rate-limited', async () => {
    const relay = await startRelay({ env: { EVENTS_PER_SECOND: '1', EVENT_BURST: '5' } });
    const client = await connect(relay.url);
    try {
      const events = Array.from({ length: 6 }, (_, i) => sign(relay.root.sk, { kind: 1, content: `note ${i}` }));
      for (const e of events) client.send(['EVENT', e]);
      const oks = [];
      for (const e of events) oks.push(await client.next((m) => m[0] === 'OK' && m[1] === e.id));
      // Messages of one connection are handled side by side: which one meets the empty
      // bucket is not fixed, only that one does.
      assert.equal(oks.filter((m) => m[2] === true).length, 5);
      assert.deepEqual(oks.filter((m) => m[2] === false).map((m) => m[3]), ['rate-limited: too many events, slow down']);
      // A second later the bucket has a token again.
      await sleep(1100);
      assert.equal((await client.publish(sign(relay.root.sk, { kind: 1, content: 'later' })))[2], true);
    } finally {
      await client.close();
      await relay.close();
    }
  });

  test('REQs: the burst passes, the next one is CLOSED with rate-limited', async () => {
    const relay = await startRelay({ env: { REQS_PER_SECOND: '1', REQ_BURST: '3' } });
    const client = await connect(relay.url);
    try {
      for (let i = 0; i < 3; i++) await client.req(`s${i}`, { kinds: [1], limit: 1 });
      client.send(['REQ', 's3', { kinds: [1] }]);
      assert.deepEqual(await client.next((m) => m[1] === 's3'), ['CLOSED', 's3', 'rate-limited: too many REQs, slow down']);
      // The log line comes through another pipe than the CLOSED: give it a moment.
      for (let waited = 0; !/limit: too many REQs/.test(relay.out.stderr) && waited < 5000; waited += 50) await sleep(50);
      assert.match(relay.out.stderr, /limit: too many REQs \(from 127\.0\.0\.1\)/);
    } finally {
      await client.close();
      await relay.close();
    }
  });
});

test('outsiders\' reports: bounded in size, and counted per address and hour', async () => {
  const relay = await startRelay({ env: { MAX_OUTSIDER_REPORTS_PER_HOUR: '2' } });
  const client = await connect(relay.url);
  try {
    const report = (content, extraTags = []) =>
      sign(keyPair().sk, { kind: 1985, tags: [['p', relay.root.pk, 'spam'], ...extraTags], content });
    assert.deepEqual((await client.publish(report('x'.repeat(4097))))[3],
      'blocked: a report from outside the community may carry at most 4096 bytes of content and 8 tags');
    assert.match((await client.publish(report('x', Array.from({ length: 8 }, () => ['t', 'x']))))[3], /^blocked: /);
    assert.equal((await client.publish(report('x'.repeat(4096))))[2], true);
    assert.equal((await client.publish(report('second')))[2], true);
    const third = await client.publish(report('third'));
    assert.deepEqual(third.slice(2), [false, 'rate-limited: too many reports from your address, try again later']);
    // The root's reports are not counted.
    const own = sign(relay.root.sk, { kind: 1985, tags: [['p', relay.root.pk, 'other']], content: 'x'.repeat(10000) });
    assert.equal((await client.publish(own))[2], true);
  } finally {
    await client.close();
    await relay.close();
  }
});

describe('slow and idle HTTP clients', () => {
  test('a header that trickles in is cut off at the header deadline', { timeout: 30000 }, async () => {
    const relay = await startRelay({ env: { TIERVALE_TEST_HEADER_TIMEOUT_SECONDS: '2' } });
    try {
      const { ms } = await timeOpen(relay.port, (socket) => {
        socket.write('GET / HTTP/1.1\r\nHost: x\r\n');
        const timer = setInterval(() => { if (!socket.destroyed) socket.write('X-Slow: 1\r\n'); else clearInterval(timer); }, 300);
        socket.on('close', () => clearInterval(timer));
      });
      assert.ok(ms >= 1500 && ms < 10000, `open for ${ms} ms`);
      // A whole request in time is answered.
      assert.equal((await fetch(`${relay.http}/`)).status, 200);
    } finally {
      await relay.close();
    }
  });

  test('a connection that sends nothing is closed at the header deadline', { timeout: 30000 }, async () => {
    const relay = await startRelay({ env: { TIERVALE_TEST_HEADER_TIMEOUT_SECONDS: '2' } });
    try {
      const { ms } = await timeOpen(relay.port, () => {});
      assert.ok(ms >= 1500 && ms < 10000, `open for ${ms} ms`);
    } finally {
      await relay.close();
    }
  });

  test('a kept-alive connection is closed after the idle time', { timeout: 30000 }, async () => {
    const relay = await startRelay({ env: { TIERVALE_TEST_IDLE_TIMEOUT_SECONDS: '2' } });
    try {
      let answered = 0;
      const { ms, received } = await timeOpen(relay.port, (socket) => {
        socket.write('GET / HTTP/1.1\r\nHost: x\r\n\r\n');
        socket.on('data', () => { answered = Date.now(); });
      });
      assert.match(received, /^HTTP\/1\.1 200/);
      assert.ok(ms >= 1500 && ms < 10000, `open for ${ms} ms`);
      assert.ok(answered > 0);
    } finally {
      await relay.close();
    }
  });
});

// CPU seconds the process has used (user and system), from /proc.
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

test('out of descriptors the relay waits instead of spinning, and serves again once sockets close', { timeout: 60000 }, async () => {
  const relay = await startRelay({ env: { ...limitsOff, MAX_CONNECTIONS: '0' }, wrapper: ['prlimit', '--nofile=64:64'] });
  const held = [];
  try {
    // Each connection that gets no header holds a descriptor until its header deadline
    // (20 s): far more than the process may open.
    for (let i = 0; i < 120; i++) {
      held.push(await new Promise((resolve) => {
        const s = net.connect(relay.port, '127.0.0.1', () => resolve(s));
        s.on('error', () => resolve(s));
      }));
    }
    // A loaded machine may take a while to open them all.
    for (let waited = 0; !/cannot accept connections/.test(relay.out.stderr) && waited < 15000; waited += 100) await sleep(100);
    assert.match(relay.out.stderr, /cannot accept connections: Too many open files/);
    const before = cpuSeconds(relay.proc.pid);
    await sleep(2000);
    const used = cpuSeconds(relay.proc.pid) - before;
    assert.ok(used < 0.5, `${used} s of CPU in 2 s while out of descriptors`);

    for (const s of held) s.destroy();
    held.length = 0;
    const start = Date.now();
    const res = await fetch(`${relay.http}/`, { headers: { Accept: 'application/nostr+json' } });
    assert.equal(res.status, 200);
    // At most one retry interval (0.5 s) after the descriptors are free, and some slack.
    assert.ok(Date.now() - start < 10000, `served after ${Date.now() - start} ms`);
    await sleep(200);
    // Once per episode, not per retry (a retry every 0.5 s would say it a dozen times
    // here); a descriptor the relay frees for itself meanwhile may start a second one.
    const said = relay.out.stderr.match(/cannot accept connections/g).length;
    assert.ok(said >= 1 && said <= 3, `said ${said} times`);
    assert.match(relay.out.stderr, /accepting connections again/);
  } finally {
    for (const s of held) s.destroy();
    await relay.close();
  }
});

describe('what one REQ may ask for', () => {
  const hex = (i) => i.toString(16).padStart(64, '0');
  const list = (n) => Array.from({ length: n }, (_, i) => hex(i + 1));
  const answerTo = async (client, subId, filters) => {
    client.send(['REQ', subId, ...filters]);
    const m = await client.next((x) => x[1] === subId && (x[0] === 'EOSE' || x[0] === 'CLOSED'), 15000);
    return m[0] === 'EOSE' ? 'EOSE' : m[2];
  };

  test('each bound: at it served, past it CLOSED with a text naming it', { timeout: 60000 }, async () => {
    const relay = await startRelay();
    const client = await connect(relay.url);
    try {
      const cases = [
        ['subscription id', 'x'.repeat(64), 'x'.repeat(65), [{ kinds: [1] }], [{ kinds: [1] }],
          'invalid: subscription id is longer than 64 characters'],
        ['filters', 'f', 'f', Array(20).fill({ kinds: [1] }), Array(21).fill({ kinds: [1] }),
          'blocked: too many filters (the most is 20)'],
        ['ids', 'i', 'i', [{ ids: list(1000) }], [{ ids: list(1001) }],
          'blocked: too many ids in one filter (the most is 1000)'],
        ['authors', 'a', 'a', [{ authors: list(2000) }], [{ authors: list(2001) }],
          'blocked: too many authors in one filter (the most is 2000)'],
        ['tag values over every #x list', 't', 't', [{ '#t': list(600), '#p': list(400) }],
          [{ '#t': list(600), '#p': list(401) }], 'blocked: too many tag values in one filter (the most is 1000)'],
      ];
      for (const [name, okId, pastId, at, past, text] of cases) {
        assert.equal(await answerTo(client, okId, at), 'EOSE', name);
        client.send(['CLOSE', okId]);
        assert.equal(await answerTo(client, pastId, past), text, name);
      }
      // A NEG-OPEN meets the same bounds.
      client.send(['NEG-OPEN', 'n', { ids: list(1001) }, '6100000200']);
      assert.deepEqual(await client.next((m) => m[1] === 'n'),
        ['NEG-ERR', 'n', 'blocked: too many ids in one filter (the most is 1000)']);
    } finally {
      await client.close();
      await relay.close();
    }
  });

  test("the filters a connection's open subscriptions hold are bounded together", { timeout: 60000 }, async () => {
    const relay = await startRelay();
    const client = await connect(relay.url);
    try {
      const big = [{ authors: list(2000) }];  // about 200 KB held
      assert.equal(await answerTo(client, 'one', big), 'EOSE');
      assert.equal(await answerTo(client, 'two', big), 'EOSE');
      assert.equal(await answerTo(client, 'three', big),
        'blocked: the open subscriptions of this connection hold too much (the most is 512 KiB of filters); close some first');
      // Replacing a subscription counts it once; closing one makes room.
      assert.equal(await answerTo(client, 'two', big), 'EOSE');
      client.send(['CLOSE', 'one']);
      assert.equal(await answerTo(client, 'three', big), 'EOSE');
      // Another connection has its own room.
      const other = await connect(relay.url);
      assert.equal(await answerTo(other, 'one', big), 'EOSE');
      await other.close();
    } finally {
      await client.close();
      await relay.close();
    }
  });
});
