// kill -9 at a random moment of each membership change that writes more than one place,
// then a restart: every change is whole, undone, or finished by the start. One code
// admits one member; every member has its 8000 and every key that lost membership its
// 8001; a removed member's events are gone once the start has finished the removal; a
// banned key is no member and publishes nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startRelay, connect, keyPair, sign, runTool, plain, authenticated } from './lib/harness.mjs';
import { request } from './lib/web.mjs';
import { loginCookie } from './lib/web_login.mjs';
import { rpc } from './lib/management.mjs';

const kCycles = 4;
const now = () => Math.floor(Date.now() / 1000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const readJson = (dir, name) => JSON.parse(readFileSync(path.join(dir, name), 'utf8'));

async function selfOf(relay) {
  return (await (await fetch(relay.http, { headers: { Accept: 'application/nostr+json' } })).json()).self;
}

// The members each of the relay's stored kinds names.
async function relayEvents(relay) {
  const self = await selfOf(relay);
  const c = await connect(relay.url);
  try {
    const events = await c.req('m', { kinds: [8000, 8001], authors: [self], limit: 500 });
    const about = (kind) => new Set(events.filter((e) => e.kind === kind).map((e) => e.tags.find((t) => t[0] === 'p')[1]));
    return { added: about(8000), removed: about(8001) };
  } finally {
    await c.close();
  }
}

async function eventsOf(relay, pk) {
  const c = await connect(relay.url);
  try {
    return (await c.req('e', { authors: [pk], limit: 500 })).length;
  } finally {
    await c.close();
  }
}

async function publishes(relay, key) {
  const c = await connect(relay.url);
  try {
    return (await c.publish(sign(key.sk, { kind: 1, content: `still here ${Math.random()}` })))[2];
  } finally {
    await c.close();
  }
}

// Of the keys the change may admit, the members have their 8000; of those it may take
// out, the keys that are no members their 8001.
async function assertRelayEventsMatch(relay, users, { admitted = [], gone = [] }) {
  const { added, removed } = await relayEvents(relay);
  for (const pk of admitted) if (pk in users) assert.ok(added.has(pk), `member ${pk} has no 8000`);
  for (const pk of gone) if (!(pk in users)) assert.ok(removed.has(pk), `${pk} lost membership without an 8001`);
}

function post(relay, route, cookie, fields) {
  return request(relay, 'POST', route, {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Cookie: cookie },
    body: new URLSearchParams(fields).toString(),
  });
}

// Every key holds many events, so that a removal with its events takes many rounds.
const kNotes = 30000;
const heavy = keyPair();
const heavyChild = keyPair();
const heavyNotes = (() => {
  const t0 = now() - 200000;
  const out = [];
  for (let i = 0; i < kNotes; i++) out.push(sign(heavy.sk, { kind: 1, created_at: t0 + i, content: `n ${i}` }));
  for (let i = 0; i < 50; i++) out.push(sign(heavyChild.sk, { kind: 1, created_at: t0 + i, content: `c ${i}` }));
  return out.map((e) => JSON.stringify(e)).join('\n');
})();

// Each case: the files before the start, the change (not awaited: the kill comes at
// killWithin ms at most after it is sent), and the invariants after the restart.
const cases = [
  {
    name: 'two newcomers claim one code',
    killWithin: 40,
    prepare(dir, root) {
      const [alice, n1, n2] = [keyPair(), keyPair(), keyPair()];
      writeFileSync(path.join(dir, 'users.json'), JSON.stringify({ [root.pk]: '', [alice.pk]: root.pk }));
      const code = 'c'.repeat(32);
      writeFileSync(path.join(dir, 'invite-codes.json'), JSON.stringify([
        { code, inviter: alice.pk, created_at: now(), expires_at: now() + 3600 }]));
      return { alice, n1, n2, code };
    },
    async act(relay, { n1, n2, code }) {
      const [c1, c2] = await Promise.all([authenticated(relay, n1), authenticated(relay, n2)]);
      for (const [c, k] of [[c1, n1], [c2, n2]]) c.send(['EVENT', sign(k.sk, { kind: 28934, tags: [['-'], ['claim', code]] })]);
    },
    async check(relay, { n1, n2, code }, users) {
      const joined = [n1, n2].filter((k) => k.pk in users);
      assert.ok(joined.length <= 1, 'one code, two members');
      const held = readJson(relay.dir, 'invite-codes.json').some((c) => c.code === code);
      assert.equal(held, joined.length === 0, joined.length ? 'the code admitted a member and is still held' : 'the code is gone and nobody joined');
      await assertRelayEventsMatch(relay, users, { admitted: [n1.pk, n2.pk] });
    },
  },
  {
    name: 'an invitation by management call',
    killWithin: 30,
    prepare(dir, root) {
      return { guest: keyPair(), root };
    },
    async act(relay, { guest, root }) {
      rpc(relay, root, 'allowpubkey', [guest.pk]).catch(() => {});
    },
    async check(relay, { guest }, users) {
      await assertRelayEventsMatch(relay, users, { admitted: [guest.pk] });
    },
  },
  {
    name: 'a leave request',
    killWithin: 30,
    prepare(dir, root) {
      const [bob, carol] = [keyPair(), keyPair()];
      writeFileSync(path.join(dir, 'users.json'), JSON.stringify({ [root.pk]: '', [bob.pk]: root.pk, [carol.pk]: bob.pk }));
      return { bob, carol };
    },
    async act(relay, { bob }) {
      const c = await authenticated(relay, bob);
      c.send(['EVENT', sign(bob.sk, { kind: 28936, tags: [['-']] })]);
    },
    async check(relay, { bob, carol }, users) {
      assert.ok(carol.pk in users, 'the invitee of the key that left lost membership');
      if (!(bob.pk in users)) assert.equal(users[carol.pk], relay.root.pk);
      await assertRelayEventsMatch(relay, users, { gone: [bob.pk] });
    },
  },
  {
    name: 'a ban by management call',
    killWithin: 40,
    prepare(dir, root) {
      const [dave, erin] = [keyPair(), keyPair()];
      writeFileSync(path.join(dir, 'users.json'), JSON.stringify({ [root.pk]: '', [dave.pk]: root.pk, [erin.pk]: dave.pk }));
      return { root, dave, erin };
    },
    async act(relay, { root, dave }) {
      rpc(relay, root, 'banpubkey', [dave.pk, 'spam']).catch(() => {});
    },
    async check(relay, { root, dave, erin }, users) {
      const banned = (await rpc(relay, root, 'listbannedpubkeys')).body.result.map((b) => b.pubkey);
      if (banned.includes(dave.pk)) {
        assert.ok(!(dave.pk in users) && !(erin.pk in users), 'a banned key is still a member');
        assert.equal(await publishes(relay, dave), false);
      } else {
        assert.ok(dave.pk in users, 'removed without its ban');
      }
      await assertRelayEventsMatch(relay, users, { gone: [dave.pk, erin.pk] });
    },
  },
  {
    name: 'a removal with its events',
    killWithin: 300,
    async prepare(dir, root) {
      writeFileSync(path.join(dir, 'users.json'), JSON.stringify({ [root.pk]: '', [heavy.pk]: root.pk, [heavyChild.pk]: heavy.pk }));
      const imported = await runTool(['import'], { env: { DATABASE_PATH: path.join(dir, 'db') }, input: heavyNotes });
      assert.equal(imported.code, 0, imported.stderr);
      return { root };
    },
    async act(relay, { root }) {
      post(relay, '/remove-from-whitelist', loginCookie(relay, root), { pubkey: heavy.pk, 'delete-events': 'yes' }).catch(() => {});
    },
    async check(relay, ctx, users) {
      if (heavy.pk in users) {
        assert.ok(heavyChild.pk in users);
      } else {
        assert.ok(!(heavyChild.pk in users));
        assert.equal(await eventsOf(relay, heavy.pk), 0, 'the removed member\'s events are still served');
        assert.equal(await eventsOf(relay, heavyChild.pk), 0);
        assert.equal(await publishes(relay, heavy), false);
      }
      await assertRelayEventsMatch(relay, users, { gone: [heavy.pk, heavyChild.pk] });
    },
  },
];

for (const c of cases) {
  test(`kill -9 during ${c.name}: after the restart the change is whole or undone`, { timeout: 240000 }, async () => {
    for (let cycle = 0; cycle < kCycles; cycle++) {
      const root = keyPair();
      const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-crash-'));
      try {
        const ctx = await c.prepare(dir, root);
        const relay = await startRelay({ dir, root, keepDir: true });
        await c.act(relay, ctx);
        await sleep(Math.random() * c.killWithin);
        relay.proc.kill('SIGKILL');
        await relay.exited;
        const again = await startRelay({ dir, root, keepDir: true, port: relay.port });
        try {
          const users = readJson(dir, 'users.json');
          await c.check(again, ctx, users);
          // What the start finished, it took out of the journal.
          if (existsSync(path.join(dir, 'membership-journal.json')))
            assert.deepEqual(readJson(dir, 'membership-journal.json').pending, [], plain(again.out.stdout));
        } finally {
          await again.stop();
        }
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    }
  });
}
