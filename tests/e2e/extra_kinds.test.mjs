// EXTRA_KINDS: the kinds of the README's two ready lines are refused by default and admitted
// and served with the line (taken from the README itself, so that it stays true).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { connect, sign, startRelay } from './lib/harness.mjs';

const readme = readFileSync(new URL('../../README.md', import.meta.url), 'utf8');
const lines = [...readme.matchAll(/^\s*EXTRA_KINDS=(\S+)$/gm)].map((m) => m[1]);

let plainRelay;
before(async () => { plainRelay = await startRelay(); });
after(async () => { await plainRelay?.close(); });

const kindsOf = (line) => line.split(',').map(Number);

// One event of the kind as a client would post it (an addressable kind with its d tag).
const eventOf = (relay, kind) => sign(relay.root.sk, {
  kind, content: `kind ${kind}`, tags: kind >= 30000 && kind < 40000 ? [['d', `k${kind}`]] : [],
});

test('the README has its two ready lines', () => {
  assert.equal(lines.length, 2, lines.join(' | '));
  for (const kind of [7, 1111, 9, 11, 30023]) assert.ok(lines.some((l) => kindsOf(l).includes(kind)), kind);
});

test('without EXTRA_KINDS each kind of the lines is refused and left out of filters', async () => {
  const c = await connect(plainRelay.url);
  try {
    for (const kind of new Set(lines.flatMap(kindsOf))) {
      const ev = eventOf(plainRelay, kind);
      assert.deepEqual(await c.publish(ev), ['OK', ev.id, false, 'blocked: event kind not allowed'], kind);
    }
  } finally {
    await c.close();
  }
});

for (const [i, line] of lines.entries()) {
  test(`README line ${i + 1}: every kind is accepted and served`, async () => {
    const relay = await startRelay({ env: { EXTRA_KINDS: line } });
    const c = await connect(relay.url);
    try {
      const events = kindsOf(line).map((kind) => eventOf(relay, kind));
      for (const ev of events) assert.deepEqual(await c.publish(ev), ['OK', ev.id, true, ''], String(ev.kind));
      const served = await c.req('k', { kinds: kindsOf(line) });
      assert.deepEqual(served.map((e) => e.id).sort(), events.map((e) => e.id).sort());
      const blocked = eventOf(relay, 2);
      assert.equal((await c.publish(blocked))[3], 'blocked: event kind not allowed', 'the table is widened, not opened');
    } finally {
      await c.close();
      await relay.close();
    }
  });
}
