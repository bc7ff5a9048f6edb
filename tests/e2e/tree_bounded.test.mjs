// The invite tree page answers in bounded time however many members' profiles are still
// unknown: lookups that do not finish within the page's budget go on in the background,
// and later visits show what they found.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { npubEncode } from 'nostr-tools/nip19';
import { startRelay, keyPair, sign } from './lib/harness.mjs';
import { startFakeRelay } from './lib/fake_relay.mjs';
import { loginEvent, cookieFor } from './lib/web_login.mjs';

const shortNpub = (pk) => { const n = npubEncode(pk); return `${n.slice(0, 7)}\u2026${n.slice(58)}`; };
const nameOf = (i) => `member-${i}-name`;

// A relay whose membership file holds the root and n members it invited.
async function startWithMembers(n, env) {
  const root = keyPair();
  const members = Array.from({ length: n }, () => keyPair());
  const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-tree-'));
  const file = { [root.pk]: '' };
  for (const m of members) file[m.pk] = root.pk;
  writeFileSync(path.join(dir, 'users.json'), JSON.stringify(file));
  return { relay: await startRelay({ root, dir, env }), members, root };
}

// The page, and how long it took.
async function timedVisit(relay, headers = {}) {
  const start = performance.now();
  const res = await fetch(`${relay.http}/`, { headers });
  const body = await res.text();
  assert.equal(res.status, 200);
  return { body, ms: performance.now() - start };
}

test('with profile relays that never answer, the first visit lists every member within 3 s', { timeout: 60000 }, async () => {
  const silent = await startFakeRelay({ silent: true });
  const { relay, members } = await startWithMembers(300, { RELAY_LIST_RELAYS: silent.url, PROFILE_RELAYS: silent.url });
  try {
    const { body, ms } = await timedVisit(relay);
    assert.ok(ms < 3000, `first visit took ${Math.round(ms)} ms`);
    const missing = members.filter((m) => !body.includes(shortNpub(m.pk)));
    assert.equal(missing.length, 0, `${missing.length} members not listed`);
  } finally {
    await relay.close();
    await silent.close();
  }
});

test('with a slow profile relay, every visit answers within 3 s and the names appear on later visits', { timeout: 120000 }, async () => {
  const slow = await startFakeRelay({ delayMs: 1000 });
  const { relay, members } = await startWithMembers(200, { RELAY_LIST_RELAYS: '', PROFILE_RELAYS: slow.url });
  members.forEach((m, i) => slow.add(sign(m.sk, { kind: 0, content: JSON.stringify({ name: nameOf(i) }) })));
  try {
    let named = 0;
    for (let visit = 0; named < members.length; visit++) {
      assert.ok(visit < 60, `only ${named} of ${members.length} names after ${visit} visits`);
      const { body, ms } = await timedVisit(relay);
      assert.ok(ms < 3000, `visit ${visit} took ${Math.round(ms)} ms`);
      named = members.filter((_, i) => body.includes(nameOf(i))).length;
      if (visit === 0) assert.ok(named < members.length, 'a slow relay cannot have answered for everyone yet');
      await new Promise((r) => setTimeout(r, 500));
    }
    // Each key was asked for once, however many visits wanted it.
    for (const m of members) assert.equal(slow.reqsFor(m.pk).length, 1);
  } finally {
    await relay.close();
    await slow.close();
  }
});

test('an invited member\'s name shows on the next visit, which is not slow', { timeout: 60000 }, async () => {
  const profiles = await startFakeRelay({ delayMs: 2500 });
  const { relay, root } = await startWithMembers(3, { RELAY_LIST_RELAYS: '', PROFILE_RELAYS: profiles.url });
  const newcomer = keyPair();
  profiles.add(sign(newcomer.sk, { kind: 0, content: JSON.stringify({ name: 'the-newcomer' }) }));
  try {
    const cookie = cookieFor(loginEvent(relay, root));
    const start = performance.now();
    const res = await fetch(`${relay.http}/add-to-whitelist`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Cookie: cookie },
      body: `pubkey=${newcomer.pk}`,
    });
    const reply = await res.text();
    assert.equal(res.status, 200, reply);
    assert.ok(performance.now() - start < 3000);
    assert.ok(reply.includes(shortNpub(newcomer.pk)), 'the reply did not wait for the slow relay');
    // The lookup the invite started goes on; the name is there once it has answered.
    await new Promise((r) => setTimeout(r, 2000));
    const { body, ms } = await timedVisit(relay, { Cookie: cookie });
    assert.ok(ms < 1000, `visit took ${Math.round(ms)} ms`);
    assert.ok(body.includes('the-newcomer'));
    assert.equal(profiles.reqsFor(newcomer.pk).length, 1);
  } finally {
    await relay.close();
    await profiles.close();
  }
});
