// The life of one WebSocket connection: the message size limit, the read deadline kept
// alive by pongs, unusual close codes, and stopping the relay with connections open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, connect, sign } from './lib/harness.mjs';

// A text message of exactly n bytes that the relay recognises and ignores.
const ignoredOfSize = (n) => {
  const head = '["NOTICE","';
  const tail = '"]';
  return head + 'x'.repeat(n - head.length - tail.length) + tail;
};

test('a message of 512000 bytes is read; one of 512001 closes with 1009', async () => {
  const relay = await startRelay();
  try {
    const c = await connect(relay.url);
    c.send(ignoredOfSize(512000));
    c.send(['COUNT', 'after', {}]);
    assert.deepEqual(await c.next(), ['CLOSED', 'after', 'unsupported: this relay does not support NIP-45']);
    c.send(ignoredOfSize(512001));
    assert.equal((await c.closed).code, 1009);
  } finally {
    await relay.close();
  }
});

test('a fragmented message with a ping between its frames is one message', async () => {
  const relay = await startRelay();
  try {
    const c = await connect(relay.url);
    let pongs = 0;
    c.ws.on('pong', () => { pongs += 1; });
    c.ws.send('["COUNT",', { fin: false });
    c.ws.ping('between');
    c.ws.send('"frag",{}]', { fin: true });
    assert.deepEqual(await c.next(), ['CLOSED', 'frag', 'unsupported: this relay does not support NIP-45']);
    while (pongs < 1) await new Promise((r) => setTimeout(r, 20));
    await c.close();
  } finally {
    await relay.close();
  }
});

test('a frame the protocol forbids closes the connection with its code', async () => {
  const relay = await startRelay();
  try {
    const cases = [
      { name: 'unmasked', code: 1002, send: (ws) => ws.send('["COUNT","x",{}]', { mask: false }) },
      { name: 'reserved bit', code: 1002, send: (ws) => ws._socket.write(Buffer.from([0xc1, 0x80, 1, 2, 3, 4])) },
      { name: 'unknown opcode', code: 1002, send: (ws) => ws._socket.write(Buffer.from([0x83, 0x80, 1, 2, 3, 4])) },
      { name: 'text not UTF-8', code: 1007, send: (ws) => ws.send(Buffer.from([0x61, 0xff]), { binary: false }) },
    ];
    for (const { name, code, send } of cases) {
      const c = await connect(relay.url);
      send(c.ws);
      assert.equal((await c.closed).code, code, name);
    }
    // The relay goes on serving others.
    const after = await connect(relay.url);
    after.send(['COUNT', 'after', {}]);
    assert.deepEqual(await after.next(), ['CLOSED', 'after', 'unsupported: this relay does not support NIP-45']);
    await after.close();
  } finally {
    await relay.close();
  }
});

test('a client that answers no ping is dropped; one that does stays', async () => {
  const relay = await startRelay({
    env: { TIERVALE_TEST_PING_SECONDS: '1', TIERVALE_TEST_READ_TIMEOUT_SECONDS: '3' },
  });
  try {
    const answering = await connect(relay.url);
    const silent = await connect(relay.url, { autoPong: false });
    let pings = 0;
    silent.ws.on('ping', () => { pings += 1; });
    const { code } = await silent.closed;
    assert.equal(code, 1006, 'dropped without a close handshake');
    assert.ok(pings >= 1, 'pings were sent');
    answering.send(['COUNT', 'still', {}]);
    assert.deepEqual(await answering.next(), ['CLOSED', 'still', 'unsupported: this relay does not support NIP-45']);
    await answering.close();
  } finally {
    await relay.close();
  }
});

test('an unusual close code is logged with the forwarded address; usual ones are not', async () => {
  const relay = await startRelay();
  try {
    for (const code of [1000, 1001, 4537]) {
      const c = await connect(relay.url);
      c.ws.close(code);
      await c.closed;
    }
    const odd = await connect(relay.url, { headers: { 'X-Forwarded-For': '203.0.113.7' } });
    // The client's reason is quoted with its control characters escaped.
    odd.ws.close(4000, 'bye\x1b[2J\x07');
    await odd.closed;
    // The line is written when the relay's reader sees the close, maybe after ours.
    while (!relay.out.stderr.includes('unexpected close error')) await new Promise((r) => setTimeout(r, 20));
    const lines = relay.out.stderr.split('\n').filter((l) => l.includes('unexpected close error'));
    assert.equal(lines.length, 1, relay.out.stderr);
    assert.match(lines[0], /^\[tiervale\] \d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d unexpected close error from 203\.0\.113\.7: .*4000: bye\\x1b\[2J\\x07$/);
  } finally {
    await relay.close();
  }
});

test('a REQ whose stored events far exceed the output bound reaches a reading client whole, pongs in between', async () => {
  const relay = await startRelay();
  try {
    const c = await connect(relay.url);
    const big = 'x'.repeat(60000);
    const ids = [];
    for (let i = 0; i < 500; i++) {
      const ev = sign(relay.root.sk, { kind: 1, content: big, tags: [['t', 'big']], created_at: 1700000000 + i });
      assert.deepEqual(await c.publish(ev), ['OK', ev.id, true, '']);
      ids.unshift(ev.id);
    }
    // The client stops reading for a while, as a slow one would, and pings meanwhile: the
    // pongs must come between whole frames of the answer.
    let pongs = 0;
    c.ws.on('pong', () => { pongs += 1; });
    c.ws._socket.pause();
    const answer = c.req('big', { '#t': ['big'] });
    for (let i = 0; i < 5; i++) {
      await new Promise((r) => setTimeout(r, 600));
      c.ws.ping();
    }
    c.ws._socket.resume();
    assert.deepEqual((await answer).map((e) => e.id), ids);
    while (pongs < 5) await new Promise((r) => setTimeout(r, 50));
    await c.close();
  } finally {
    await relay.close();
  }
});

test('live copies to a client that reads slowly arrive whole and in order, with its replies', async () => {
  const relay = await startRelay();
  try {
    const slow = await connect(relay.url);
    const publisher = await connect(relay.url);
    assert.deepEqual(await slow.req('live', { kinds: [1], '#t': ['slow'] }), []);
    // Large copies while the client does not read: the socket takes part of one, and the
    // rest must come before anything else the relay says to it.
    slow.ws._socket.pause();
    const sent = [];
    for (let i = 0; i < 60; i++) {
      const ev = sign(relay.root.sk, { kind: 1, content: `${i} `.padEnd(60000, 'y'), tags: [['t', 'slow']] });
      assert.deepEqual(await publisher.publish(ev), ['OK', ev.id, true, '']);
      sent.push(ev.id);
    }
    slow.send(['REQ', 'after', { ids: [sent[0]] }]);
    await new Promise((r) => setTimeout(r, 300));
    slow.ws._socket.resume();
    const got = [];
    while (got.length < sent.length) got.push((await slow.next((m) => m[0] === 'EVENT' && m[1] === 'live', 15000))[2].id);
    assert.deepEqual(got, sent);
    assert.deepEqual((await slow.next((m) => m[1] === 'after' && m[0] === 'EVENT', 15000))[2].id, sent[0]);
    await slow.close();
    await publisher.close();
  } finally {
    await relay.close();
  }
});

test('a client that stops reading is dropped once a write misses its deadline', async () => {
  const relay = await startRelay({ env: { TIERVALE_TEST_WRITE_TIMEOUT_SECONDS: '1' } });
  try {
    const c = await connect(relay.url);
    const big = 'x'.repeat(60000);
    for (let i = 0; i < 300; i++) {
      const ev = sign(relay.root.sk, { kind: 1, content: big, tags: [['t', 'stall']], created_at: 1700000000 + i });
      assert.deepEqual(await c.publish(ev), ['OK', ev.id, true, '']);
    }
    // Far more than the socket buffers hold, so a write stays stuck while the client waits.
    c.ws._socket.pause();
    c.send(['REQ', 'stall', { '#t': ['stall'] }]);
    await new Promise((r) => setTimeout(r, 4000));
    c.ws._socket.resume();
    await assert.rejects(c.next((m) => m[0] === 'EOSE', 30000), /connection closed/);
  } finally {
    await relay.close();
  }
});
