// The metrics listener: after a known workload a scrape shows exactly its counts, in the
// Prometheus text format; /healthz; and no listener unless METRICS_ADDR asks for one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import http from 'node:http';
import parsePrometheus from 'parse-prometheus-text-format';
import { startRelay, connect, sign, keyPair, freePort } from './lib/harness.mjs';

// prometheus-cpp writes a histogram's _count and _sum before its buckets, which the
// format allows and Prometheus reads; the npm parser only reads buckets first, so the
// lines of each histogram are put in that order for it (nothing else is changed).
function bucketsFirst(text) {
  const lines = text.split('\n');
  const isTail = (l) => /^[a-z_]+_(count|sum)[ {]/.test(l);
  const out = [];
  let held = [];
  for (const line of lines) {
    if (isTail(line)) { held.push(line); continue; }
    if (held.length && !/_bucket\{/.test(line)) { out.push(...held); held = []; }
    out.push(line);
  }
  return [...out, ...held].join('\n');
}

// The scrape as { name: family }.
async function scrape(base) {
  const res = await fetch(`${base}/metrics`);
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-type'), /^text\/plain; version=0\.0\.4/);
  const text = await res.text();
  for (const line of text.split('\n').filter((l) => l && !l.startsWith('#')))
    assert.match(line, /^tiervale_[a-z_]+(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? [0-9.e+-]+$/, line);
  const families = {};
  for (const f of parsePrometheus(bucketsFirst(text))) families[f.name] = f;
  return families;
}

// The value of the family's sample whose labels include labels.
function value(families, name, labels = {}) {
  const family = families[name];
  assert.ok(family, `${name} is exported`);
  const sample = family.metrics.find((m) =>
    Object.entries(labels).every(([k, v]) => m.labels?.[k] === v));
  assert.ok(sample, `${name} ${JSON.stringify(labels)}`);
  return Number(sample.value ?? sample.count);
}

// TCP ports the process listens on, from its socket descriptors and the kernel's tables.
function listeningPorts(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  const ports = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of readFileSync(table, 'utf8').split('\n').slice(1)) {
      const cols = line.trim().split(/\s+/);
      if (cols[3] === '0A' && inodes.has(cols[9])) ports.push(parseInt(cols[1].split(':')[1], 16));
    }
  }
  return ports;
}

test('a scrape after a known workload shows exactly its counts', async () => {
  const metricsPort = await freePort();
  const relay = await startRelay({ env: { METRICS_ADDR: `127.0.0.1:${metricsPort}` } });
  const base = `http://127.0.0.1:${metricsPort}`;
  try {
    assert.match(relay.out.stdout, new RegExp(`metrics on http://127\\.0\\.0\\.1:${metricsPort}/metrics`));
    const N = 5, M = 2, R = 4;
    const live = await connect(relay.url);
    assert.deepEqual(await live.req('live', { kinds: [1] }), []);  // REQ 1

    const c = await connect(relay.url);
    const events = [];
    for (let i = 0; i < N; i++) {
      const ev = sign(relay.root.sk, { kind: 1, content: `note ${i}`, created_at: 1700000000 + i });
      assert.deepEqual(await c.publish(ev), ['OK', ev.id, true, '']);
      events.push(ev);
    }
    for (let i = 0; i < M; i++) assert.deepEqual(await c.publish(events[i]), ['OK', events[i].id, true, '']);
    const good = sign(relay.root.sk, { kind: 1, content: 'refused' });
    const refused = [
      [{ ...good, id: good.id.toUpperCase() }, 'invalid: id is computed incorrectly'],
      [{ ...good, sig: good.sig.slice(0, 127) }, 'error: failed to verify signature'],
      [sign(keyPair().sk, { kind: 1, content: 'stranger' }), 'blocked: not authorized'],
    ];
    for (const [ev, text] of refused) assert.equal((await c.publish(ev))[3], text);
    const K = refused.length;

    let sent = 0;
    sent += (await c.req('all', { kinds: [1] })).length;              // REQ 2: N
    sent += (await c.req('two', { kinds: [1], limit: 2 })).length;    // REQ 3: 2
    sent += (await c.req('none', { authors: [keyPair().pk] })).length; // REQ 4: 0
    assert.equal(sent, N + 2);
    c.send('hello');  // no comma: ignored
    c.send(['CLOSE', 'all']);
    const delivered = (await live.drain(300)).filter((m) => m[0] === 'EVENT').length;
    assert.equal(delivered, N + M, 'a duplicate is broadcast as it is acknowledged');

    const info = await fetch(relay.http, { headers: { Accept: 'application/nostr+json' } });
    assert.equal(info.status, 200);
    // The public port has no metrics: /metrics there is the web interface's page.
    const page = await fetch(`${relay.http}/metrics`);
    assert.doesNotMatch(await page.text(), /tiervale_/);

    const f = await scrape(base);
    const counts = {
      tiervale_websocket_connections_accepted_total: [{}, 2],
      tiervale_websocket_connections_open: [{}, 2],
      tiervale_events_total: [
        [{ outcome: 'stored' }, N], [{ outcome: 'duplicate' }, M], [{ outcome: 'invalid' }, 1],
        [{ outcome: 'error' }, 1], [{ outcome: 'blocked' }, 1], [{ outcome: 'rate-limited' }, 0],
      ],
      tiervale_client_messages_total: [
        [{ type: 'EVENT' }, N + M + K], [{ type: 'REQ' }, R], [{ type: 'CLOSE' }, 1],
        [{ type: 'ignored' }, 1], [{ type: 'COUNT' }, 0],
      ],
      tiervale_reqs_total: [{}, R],
      tiervale_req_eose_duration_seconds: [{}, R],
      tiervale_stored_events_sent_total: [{}, sent],
      tiervale_live_deliveries_total: [{}, delivered],
      // One observation each per broadcast that reached someone (here one copy each).
      tiervale_live_first_write_seconds: [{}, delivered],
      tiervale_live_last_write_seconds: [{}, delivered],
      tiervale_websocket_connections_dropped_total: [[{ reason: 'output_bound' }, 0], [{ reason: 'write_deadline' }, 0]],
      tiervale_members: [{}, 1],
      tiervale_store_map_size_bytes: [{}, 2 ** 38],
      tiervale_http_requests_total: [
        [{ route: 'websocket', status: '101' }, 2],
        [{ route: 'information_document', status: '200' }, 1],
        [{ route: '/', status: '200' }, 1],
      ],
    };
    for (const [name, want] of Object.entries(counts)) {
      for (const [labels, n] of Array.isArray(want[0]) ? want : [want])
        assert.equal(value(f, name, labels), n, `${name} ${JSON.stringify(labels)}`);
    }
    // Every save went through the writer, duplicates included, in however many batches.
    const batches = f.tiervale_store_write_batch_requests.metrics[0];
    assert.equal(Number(batches.sum), N + M);
    assert.equal(Number(f.tiervale_store_commit_duration_seconds.metrics[0].count), Number(batches.count));
    assert.ok(value(f, 'tiervale_store_used_bytes') > 0);
    assert.equal(f.tiervale_events_total.type, 'COUNTER');
    assert.equal(f.tiervale_req_eose_duration_seconds.type, 'HISTOGRAM');
    assert.equal(f.tiervale_live_last_write_seconds.type, 'HISTOGRAM');

    await live.close();
    await c.close();
    for (let i = 0; i < 100 && value(await scrape(base), 'tiervale_websocket_connections_open') !== 0; i++)
      await new Promise((r) => setTimeout(r, 50));
    assert.equal(value(await scrape(base), 'tiervale_websocket_connections_open'), 0);
  } finally {
    await relay.close();
  }
});

test('/healthz answers ok; other paths and methods are 404', async () => {
  const metricsPort = await freePort();
  const relay = await startRelay({ env: { METRICS_ADDR: `127.0.0.1:${metricsPort}` } });
  const base = `http://127.0.0.1:${metricsPort}`;
  try {
    const health = await fetch(`${base}/healthz`);
    assert.equal(health.status, 200);
    assert.equal(await health.text(), 'ok');
    for (const [path, method] of [['/', 'GET'], ['/metrics/x', 'GET'], ['/metrics', 'POST']]) {
      const res = await fetch(`${base}${path}`, { method });
      assert.equal(res.status, 404, `${method} ${path}`);
    }
    // A WebSocket upgrade is nothing special there.
    const status = await new Promise((resolve, reject) => {
      const req = http.get(`${base}/`, {
        headers: { Upgrade: 'websocket', Connection: 'Upgrade', 'Sec-WebSocket-Version': '13',
                   'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' },
      });
      req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
      req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
      req.on('error', reject);
    });
    assert.equal(status, 404);
    assert.deepEqual(listeningPorts(relay.proc.pid).sort(), [relay.port, metricsPort].sort());
  } finally {
    await relay.close();
  }
});

test('no metrics listener without METRICS_ADDR, or with it empty', async () => {
  for (const env of [{}, { METRICS_ADDR: '' }]) {
    const relay = await startRelay({ env });
    try {
      assert.deepEqual(listeningPorts(relay.proc.pid), [relay.port]);
      assert.doesNotMatch(relay.out.stdout, /metrics/);
    } finally {
      await relay.close();
    }
  }
});

test('a metrics address that cannot be listened on ends the start', async () => {
  const relay = await startRelay();
  try {
    const second = await startRelay({ env: { METRICS_ADDR: `127.0.0.1:${relay.port}` } }).catch((e) => e);
    assert.ok(second instanceof Error);
    assert.match(second.message, new RegExp(`listen tcp 127\\.0\\.0\\.1:${relay.port}: bind: address already in use`));
  } finally {
    await relay.close();
  }
});
