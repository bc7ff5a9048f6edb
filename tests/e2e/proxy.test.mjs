// The client's address behind a reverse proxy: a real nginx on loopback, configured as
// README.md says, between the test's clients and the relay. The client connects from
// 127.0.0.2 and nginx reaches the relay from 127.0.0.3, so the three parties have
// addresses of their own; every client also sends forged forwarding headers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, connect, sign } from './lib/harness.mjs';
import { startNginx } from './lib/nginx.mjs';

const clientAddress = '127.0.0.2';
const proxyAddress = '127.0.0.3';
const forged = { 'X-Forwarded-For': '203.0.113.7', 'X-Real-IP': '203.0.113.8' };

// Closes c with an unusual code and resolves with the address the relay logged for it.
async function loggedAddress(relay, c) {
  const before = relay.out.stderr.length;
  c.ws.close(4000, 'bye');
  await c.closed;
  const line = /unexpected close error from (\S+): /;
  for (let i = 0; i < 500 && !line.test(relay.out.stderr.slice(before)); i++)
    await new Promise((r) => setTimeout(r, 20));
  const m = relay.out.stderr.slice(before).match(line);
  assert.ok(m, relay.out.stderr);
  return m[1];
}

for (const { name, trusted, want } of [
  { name: 'a trusted proxy: the relay sees the client', trusted: proxyAddress, want: clientAddress },
  { name: 'an untrusted proxy: the relay sees the proxy', trusted: '192.0.2.1/32', want: proxyAddress },
]) {
  test(`through nginx, ${name}; publish and subscribe work`, async () => {
    const relay = await startRelay({ env: { TRUSTED_PROXIES: trusted } });
    const nginx = await startNginx({ relayPort: relay.port, bindAddress: proxyAddress });
    try {
      const options = { localAddress: clientAddress, headers: forged };
      const reader = await connect(nginx.url, options);
      assert.deepEqual(await reader.req('live', { kinds: [1] }), []);
      const writer = await connect(nginx.url, options);
      const ev = sign(relay.root.sk, { kind: 1, content: 'through the proxy' });
      assert.deepEqual(await writer.publish(ev), ['OK', ev.id, true, '']);
      assert.equal((await reader.next((m) => m[0] === 'EVENT'))[2].id, ev.id);
      assert.deepEqual((await reader.req('stored', { ids: [ev.id] })).map((e) => e.id), [ev.id]);
      assert.equal(await loggedAddress(relay, writer), want);
      await reader.close();
    } finally {
      await nginx.close();
      await relay.close();
    }
  });
}

test('without a proxy, forwarding headers from an untrusted peer are ignored', async () => {
  const relay = await startRelay({ env: { TRUSTED_PROXIES: proxyAddress } });
  try {
    const c = await connect(relay.url, { localAddress: clientAddress, headers: forged });
    assert.equal(await loggedAddress(relay, c), clientAddress);

    // The cross-site check of the membership actions takes X-Forwarded-Host only from a
    // trusted proxy.
    const post = (headers) => fetch(`${relay.http}/add-to-whitelist`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: 'https://relay.example', ...headers },
      body: 'pubkey=00',
    });
    const res = await post({ 'X-Forwarded-Host': 'relay.example' });
    assert.equal(res.status, 403);
    assert.equal(await res.text(), 'cross-site request refused\n');
  } finally {
    await relay.close();
  }
});

test('by default a proxy on the same host is trusted', async () => {
  const relay = await startRelay();
  try {
    const c = await connect(relay.url, { localAddress: clientAddress, headers: forged });
    assert.equal(await loggedAddress(relay, c), '203.0.113.7');
    const res = await fetch(`${relay.http}/add-to-whitelist`, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/x-www-form-urlencoded',
        Origin: 'https://relay.example',
        'X-Forwarded-Host': 'relay.example',
      },
      body: 'pubkey=00',
    });
    assert.notEqual(await res.text(), 'cross-site request refused\n');
  } finally {
    await relay.close();
  }
});
