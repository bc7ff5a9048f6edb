// HTTP dispatch: the information document, its CORS answers, WebSocket upgrades and
// their failures, and everything else going to the web pages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startRelay, connect } from './lib/harness.mjs';

let relay;
before(async () => { relay = await startRelay(); });
after(async () => { await relay.close(); });

// One raw HTTP/1.1 exchange; resolves with status, headers (lower-cased names, repeated
// ones joined by ", ") and body. The connection is closed after the answer.
function rawRequest(port, lines, body = '') {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let data = '';
    s.on('data', (d) => { data += d; });
    s.on('error', reject);
    s.on('end', () => {
      const [head, ...rest] = data.split('\r\n\r\n');
      const [statusLine, ...headerLines] = head.split('\r\n');
      const headers = {};
      for (const l of headerLines) {
        const i = l.indexOf(':');
        const k = l.slice(0, i).toLowerCase();
        const v = l.slice(i + 1).trim();
        headers[k] = headers[k] ? `${headers[k]}, ${v}` : v;
      }
      resolve({ status: Number(statusLine.split(' ')[1]), headers, body: rest.join('\r\n\r\n') });
    });
    s.write([...lines, 'Connection: close', `Content-Length: ${Buffer.byteLength(body)}`, '', body].join('\r\n'));
  });
}

test('information document for any path and method when Accept is exactly the type', async () => {
  for (const [method, path] of [['GET', '/'], ['GET', '/some/page'], ['POST', '/reports']]) {
    const res = await fetch(relay.http + path, { method, headers: { Accept: 'application/nostr+json' } });
    assert.equal(res.status, 200, `${method} ${path}`);
    assert.equal(res.headers.get('content-type'), 'application/nostr+json');
    assert.equal(res.headers.get('vary'), 'Origin');
    assert.equal(res.headers.get('access-control-allow-origin'), null);
    const text = await res.text();
    assert.ok(text.endsWith('}\n'));
    const doc = JSON.parse(text);
    assert.deepEqual(Object.keys(doc), ['name', 'description', 'pubkey', 'self', 'contact',
      'supported_nips', 'software', 'version', 'limitation', 'icon']);
    assert.equal(doc.name, 'test relay');
    assert.equal(doc.pubkey, relay.root.pk);
    // The relay's own key, made on first start: not the operator's.
    assert.match(doc.self, /^[0-9a-f]{64}$/);
    assert.notEqual(doc.self, relay.root.pk);
    assert.equal(doc.description, '');
    assert.equal(doc.contact, '');
    assert.equal(doc.icon, '');
    assert.deepEqual(doc.supported_nips, [1, 9, 11, 17, 29, 40, 42, 43, 59, 70, 77, 86, 98]);
    assert.equal(doc.version, 'n/a');
    assert.deepEqual(doc.limitation, {
      max_message_length: 512000, max_subscriptions: 256, max_filters: 20, max_subid_length: 64,
      max_limit: 500, default_limit: 500,
      auth_required: false, payment_required: false, restricted_writes: true,
    });
  }
});

test('an Accept header listing the type among others gets the web page', async () => {
  const res = await fetch(relay.http + '/', { headers: { Accept: 'application/nostr+json, text/html' } });
  assert.notEqual(res.headers.get('content-type'), 'application/nostr+json');
  await res.text();
});

test('document answers carry CORS headers for a request with an Origin', async () => {
  const res = await fetch(relay.http + '/', {
    headers: { Accept: 'application/nostr+json', Origin: 'https://client.example' },
  });
  assert.equal(res.headers.get('access-control-allow-origin'), '*');
  assert.equal(res.headers.get('access-control-allow-credentials'), null);
  assert.match(res.headers.get('vary'), /Origin/);
  await res.text();
});

test('a preflight for the document is answered 200 without a body', async () => {
  const res = await rawRequest(relay.port, [
    'OPTIONS / HTTP/1.1', `Host: 127.0.0.1:${relay.port}`, 'Accept: application/nostr+json',
    'Origin: https://client.example', 'Access-Control-Request-Method: GET',
    'Access-Control-Request-Headers: x-custom',
  ]);
  assert.equal(res.status, 200);
  assert.equal(res.body, '');
  assert.equal(res.headers['access-control-allow-origin'], '*');
  assert.equal(res.headers['access-control-allow-methods'], 'GET');
  assert.equal(res.headers['access-control-allow-headers'], 'x-custom');
  assert.match(res.headers.vary, /Origin/);
});

test('an Upgrade header that is not exactly "websocket" goes to the web router', async () => {
  const res = await rawRequest(relay.port, [
    'GET / HTTP/1.1', `Host: 127.0.0.1:${relay.port}`, 'Connection: Upgrade', 'Upgrade: WebSocket',
    'Sec-WebSocket-Version: 13', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==',
  ]);
  assert.notEqual(res.status, 101);
  assert.notEqual(res.headers['content-type'], 'application/nostr+json');
});

test('failed handshakes are answered with 405 or 400 and logged', async () => {
  const cases = [
    { name: 'POST', status: 405, lines: ['POST / HTTP/1.1', 'Connection: Upgrade', 'Upgrade: websocket',
      'Sec-WebSocket-Version: 13', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='] },
    { name: 'no key', status: 400, lines: ['GET / HTTP/1.1', 'Connection: Upgrade', 'Upgrade: websocket',
      'Sec-WebSocket-Version: 13'] },
    { name: 'old version', status: 400, lines: ['GET / HTTP/1.1', 'Connection: Upgrade', 'Upgrade: websocket',
      'Sec-WebSocket-Version: 8', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='] },
    { name: 'no upgrade token', status: 400, lines: ['GET / HTTP/1.1', 'Connection: keep-alive', 'Upgrade: websocket',
      'Sec-WebSocket-Version: 13', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='] },
  ];
  for (const c of cases) {
    const before = (relay.out.stderr.match(/failed to upgrade websocket: /g) ?? []).length;
    const res = await rawRequest(relay.port, [c.lines[0], `Host: 127.0.0.1:${relay.port}`, ...c.lines.slice(1)]);
    assert.equal(res.status, c.status, c.name);
    const after = (relay.out.stderr.match(/failed to upgrade websocket: /g) ?? []).length;
    assert.equal(after, before + 1, c.name);
  }
  assert.match(relay.out.stderr, /^\[tiervale\] \d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d failed to upgrade websocket: /m);
});

test('a WebSocket connection opens on any path and with any origin', async () => {
  const c = await connect(relay.url + '/any/path', { origin: 'https://elsewhere.example' });
  c.send(['COUNT', 'x', {}]);
  assert.deepEqual(await c.next(), ['CLOSED', 'x', 'unsupported: this relay does not support NIP-45']);
  await c.close();
});

test('oversized web requests are refused', async () => {
  const res = await fetch(relay.http + '/add-to-whitelist', { method: 'POST', body: 'x'.repeat((1 << 20) + 1) });
  assert.equal(res.status, 413);
  await res.text();
});

test('an HTTP/1.1 request needs exactly one Host line; HTTP/1.0 none', async () => {
  const host = `Host: 127.0.0.1:${relay.port}`;
  const cases = [
    ['1.1 without Host', ['GET / HTTP/1.1'], 400],
    ['1.1 with two', ['GET / HTTP/1.1', host, 'Host: evil.example'], 400],
    ['1.1 upgrade without Host', ['GET / HTTP/1.1', 'Connection: Upgrade', 'Upgrade: websocket',
      'Sec-WebSocket-Version: 13', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='], 400],
    ['1.1 with one', ['GET / HTTP/1.1', host], 200],
    ['1.0 without Host', ['GET / HTTP/1.0'], 200],
  ];
  for (const [name, lines, status] of cases) {
    const res = await rawRequest(relay.port, [...lines, 'Accept: application/nostr+json']);
    assert.equal(res.status, status, name);
  }
});

// However a connection's first bytes arrive (one write, a header cut in pieces, a header
// larger than a first read, two requests at once), each request gets its own answer.
test('requests answered whole however their bytes arrive', async () => {
  const request = (extra = []) => ['GET / HTTP/1.1', `Host: 127.0.0.1:${relay.port}`,
    'Accept: application/nostr+json', ...extra, '', ''].join('\r\n');
  const long = request([`X-Filler: ${'x'.repeat(6000)}`]);
  const cases = [
    ['one write', [request()], 1],
    ['a header in three pieces', [request().slice(0, 10), request().slice(10, 40), request().slice(40)], 1],
    ['a 6 KB header in one write', [long], 1],
    ['a 6 KB header in two pieces', [long.slice(0, 3000), long.slice(3000)], 1],
    ['two requests in one write', [request() + request()], 2],
  ];
  for (const [name, pieces, answers] of cases) {
    const text = await new Promise((resolve, reject) => {
      const s = net.connect(relay.port, '127.0.0.1');
      let data = '';
      s.on('data', (d) => {
        data += d;
        if (data.split('HTTP/1.1 200 OK').length - 1 === answers && data.endsWith('}')) s.end();
      });
      s.on('error', reject);
      s.on('close', () => resolve(data));
      s.on('connect', async () => {
        for (const p of pieces) {
          s.write(p);
          await new Promise((r) => setTimeout(r, 30));
        }
      });
      setTimeout(() => s.destroy(), 5000);
    });
    assert.equal(text.split('HTTP/1.1 200 OK').length - 1, answers, `${name}: ${text.slice(0, 200)}`);
  }
});
