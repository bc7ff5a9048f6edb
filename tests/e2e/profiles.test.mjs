// Names on the invite tree page come from the profile lookup: the relay's own store first,
// then the relays it is configured to ask (fake relays on loopback here), and members'
// own outbox relays.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { npubEncode } from 'nostr-tools/nip19';
import { getEventHash } from 'nostr-tools/pure';
import { startRelay, keyPair, sign, connect } from './lib/harness.mjs';
import { startFakeRelay } from './lib/fake_relay.mjs';

// What the page shows for a key without a name.
function shortNpub(pk) {
  const npub = npubEncode(pk);
  return `${npub.slice(0, 7)}\u2026${npub.slice(58)}`;
}

const profileOf = (key, fields) => sign(key.sk, { kind: 0, content: JSON.stringify(fields) });

// A relay whose membership file already holds the members, invited by the root, so no
// lookup happens before the test asks for the page.
async function startWithMembers(members, env, dir) {
  const root = keyPair();
  dir ??= mkdtempSync(path.join(tmpdir(), 'tiervale-profiles-'));
  const file = { [root.pk]: '' };
  for (const m of members) file[m.pk] = root.pk;
  writeFileSync(path.join(dir, 'users.json'), JSON.stringify(file));
  return startRelay({ root, dir, env });
}

async function treePage(relay) {
  const res = await fetch(`${relay.http}/`);
  assert.equal(res.status, 200);
  return res.text();
}

async function storedProfiles(relay, pk) {
  const client = await connect(relay.url);
  try {
    return await client.req('stored', { kinds: [0], authors: [pk] });
  } finally {
    await client.close();
  }
}

describe('profile lookup for the invite tree', () => {
  const alice = keyPair(); // profile in the relay's own store
  const bob = keyPair();   // profile only on the profile relay
  const carol = keyPair(); // no profile anywhere
  const dave = keyPair();  // a forged profile on the profile relay
  const bobProfile = profileOf(bob, { name: 'bob-outside' });
  let lists, profiles, relay, page;

  before(async () => {
    lists = await startFakeRelay();
    profiles = await startFakeRelay();
    const forged = { ...profileOf(dave, { name: 'dave-real' }), content: JSON.stringify({ name: 'dave-forged' }) };
    forged.id = getEventHash(forged); // a correct id, but the signature is for other content
    profiles.add(bobProfile, forged);
    relay = await startWithMembers([alice, bob, carol, dave],
      { RELAY_LIST_RELAYS: lists.url, PROFILE_RELAYS: profiles.url });

    const client = await connect(relay.url);
    const ok = await client.publish(profileOf(alice, { name: 'alice-local' }));
    assert.equal(ok[2], true, ok[3]);
    await client.close();
    page = await treePage(relay);
  });
  after(async () => {
    await relay?.close();
    await lists?.close();
    await profiles?.close();
  });

  test('a key found in the local store asks no outside relay', () => {
    assert.ok(page.includes('alice-local'));
    assert.equal(lists.reqsFor(alice.pk).length, 0);
    assert.equal(profiles.reqsFor(alice.pk).length, 0);
  });

  test('a key found outside is shown and stored', async () => {
    assert.ok(page.includes('bob-outside'));
    assert.equal(lists.reqsFor(bob.pk).length, 1);
    const stored = await storedProfiles(relay, bob.pk);
    assert.deepEqual(stored.map((e) => e.id), [bobProfile.id]);
  });

  test('a key found nowhere shows its shortened npub and is not asked for again', async () => {
    assert.ok(page.includes(shortNpub(carol.pk)));
    const asked = [lists.reqsFor(carol.pk).length, profiles.reqsFor(carol.pk).length];
    assert.deepEqual(asked, [1, 1]);
    await treePage(relay);
    assert.deepEqual([lists.reqsFor(carol.pk).length, profiles.reqsFor(carol.pk).length], asked);
    assert.deepEqual(await storedProfiles(relay, carol.pk), []);
  });

  test('a profile with a wrong signature is ignored', async () => {
    assert.ok(!page.includes('dave-forged'));
    assert.ok(page.includes(shortNpub(dave.pk)));
    assert.deepEqual(await storedProfiles(relay, dave.pk), []);
  });

  test('a profile fetched before is found locally after a restart', async () => {
    // The caches start empty at every start: only the store can answer now.
    await relay.stop();
    const emptyLists = await startFakeRelay();
    const emptyProfiles = await startFakeRelay();
    const again = await startRelay({
      root: relay.root, dir: relay.dir,
      env: { RELAY_LIST_RELAYS: emptyLists.url, PROFILE_RELAYS: emptyProfiles.url },
    });
    try {
      assert.ok((await treePage(again)).includes('bob-outside'));
      assert.equal(emptyLists.reqsFor(bob.pk).length, 0);
      assert.equal(emptyProfiles.reqsFor(bob.pk).length, 0);
    } finally {
      await again.stop();
      await emptyLists.close();
      await emptyProfiles.close();
    }
  });
});

test('a relay that never answers: the page does not wait for it, and the lookup asks once for each', { timeout: 60000 }, async () => {
  const silent = await startFakeRelay({ silent: true });
  const erin = keyPair();
  const relay = await startWithMembers([erin], { RELAY_LIST_RELAYS: silent.url, PROFILE_RELAYS: silent.url });
  try {
    assert.ok((await treePage(relay)).includes(shortNpub(erin.pk)));
    // In the background: the relay list (2 s), then the profile (3 s); nothing after.
    const deadline = Date.now() + 20000;
    while (silent.reqsFor(erin.pk).length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    await new Promise((r) => setTimeout(r, 4000));
    await treePage(relay);
    assert.equal(silent.reqsFor(erin.pk).length, 2);
  } finally {
    await relay.close();
    await silent.close();
  }
});

test('a page waiting on lookups when the relay stops answers with what it has', { timeout: 60000 }, async () => {
  const silent = await startFakeRelay({ silent: true });
  const erin = keyPair();
  const relay = await startWithMembers([erin], { RELAY_LIST_RELAYS: silent.url, PROFILE_RELAYS: silent.url });
  try {
    const answer = fetch(`${relay.http}/`);
    while (silent.reqsFor(erin.pk).length < 1) await new Promise((r) => setTimeout(r, 20));
    relay.proc.kill('SIGTERM');
    // The page would wait 1.5 s for the lookup; the stop grants a request 1 s.
    const res = await answer;
    assert.equal(res.status, 200);
    assert.ok((await res.text()).includes(shortNpub(erin.pk)));
    assert.equal(await relay.exited, 0);
  } finally {
    await relay.close();
    await silent.close();
  }
});

describe('outbox relays from members\' relay lists', () => {
  for (const [name, allow, found] of [['refused on loopback', undefined, false], ['allowed by ALLOW_PRIVATE_RELAYS=1', '1', true]]) {
    test(name, async () => {
      const frank = keyPair();
      const outbox = await startFakeRelay({ events: [profileOf(frank, { name: 'frank-outbox' })] });
      const lists = await startFakeRelay({
        events: [sign(frank.sk, { kind: 10002, tags: [['r', outbox.url, 'write']] })],
      });
      const env = { RELAY_LIST_RELAYS: lists.url, PROFILE_RELAYS: '' };
      if (allow) env.ALLOW_PRIVATE_RELAYS = allow;
      const relay = await startWithMembers([frank], env);
      try {
        assert.equal((await treePage(relay)).includes('frank-outbox'), found);
        assert.equal(lists.reqsFor(frank.pk).length, 1);
        assert.equal(outbox.connections > 0, found);
      } finally {
        await relay.close();
        await outbox.close();
        await lists.close();
      }
    });
  }
});
