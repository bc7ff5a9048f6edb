// What a visitor who is not logged in gets from the web pages stays byte for byte what it
// was: the pages are compared with a fixture taken from an earlier build, under both
// reading modes. The fixture also holds the seeded events (their signatures are not
// reproducible), so that the relay serves the very same content.
// TIERVALE_WRITE_FIXTURE=1 writes the fixture from the binary under test instead.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { getPublicKey } from 'nostr-tools/pure';
import { hexToBytes } from 'nostr-tools/utils';
import { startRelay, sign, connect } from './lib/harness.mjs';
import { page, invite } from './lib/web.mjs';
import { loginCookie } from './lib/web_login.mjs';

const fixturePath = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures', 'visitor_pages.json');
const writing = process.env.TIERVALE_WRITE_FIXTURE === '1';

const key = (hex) => ({ sk: hexToBytes(hex), pk: getPublicKey(hexToBytes(hex)) });
const root = key('11'.repeat(32));
const alice = key('22'.repeat(32));
const bob = key('33'.repeat(32));
const carol = key('44'.repeat(32));
// A fixed domain, whatever port the relay listens on: the pages' login script names it.
const env = { DOMAIN: 'relay.fixture.test', RELAY_NAME: 'fixture relay', RELAY_DESCRIPTION: 'a relay of four' };
const paths = ['/', '/reports', '/somewhere/else'];

function newEvents() {
  const at = 1767225600;
  const note = sign(bob.sk, { kind: 1, content: 'a note <b>worth</b> reporting', created_at: at });
  return [
    sign(root.sk, { kind: 0, content: JSON.stringify({ name: 'root' }), created_at: at }),
    sign(alice.sk, { kind: 0, content: JSON.stringify({ name: 'alice & co' }), created_at: at }),
    note,
    sign(alice.sk, { kind: 1984, content: 'spam, I think', tags: [['e', note.id, 'spam'], ['p', bob.pk]], created_at: at + 1 }),
    sign(root.sk, { kind: 1984, content: '', tags: [['p', carol.pk, 'impersonation']], created_at: at + 2 }),
  ];
}

async function capture(relay) {
  const pages = {};
  for (const p of paths) pages[p] = await page(relay, p);
  return pages;
}

test('a visitor gets the very pages of the fixture, under public and members-only reading', async () => {
  const fixture = existsSync(fixturePath) ? JSON.parse(readFileSync(fixturePath, 'utf8')) : null;
  assert.ok(fixture || writing, `missing ${fixturePath}`);
  const events = writing ? newEvents() : fixture.events;
  const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-visitor-'));
  try {
    let relay = await startRelay({ dir, root, keepDir: true, env });
    const cookie = loginCookie(relay, root);
    for (const pk of [alice.pk, carol.pk]) assert.equal((await invite(relay, cookie, pk)).status, 200);
    assert.equal((await invite(relay, loginCookie(relay, alice), bob.pk)).status, 200);
    const ws = await connect(relay.url);
    for (const ev of events) assert.equal((await ws.publish(ev))[2], true, JSON.stringify(ev));
    await ws.close();
    const shown = { public: await capture(relay) };
    await relay.stop();
    relay = await startRelay({ dir, root, keepDir: true, env: { ...env, READ_ACCESS: 'members' } });
    shown.members = await capture(relay);
    await relay.stop();

    if (writing) {
      writeFileSync(fixturePath, JSON.stringify({ events, pages: shown }, null, 1) + '\n');
      return;
    }
    for (const mode of ['public', 'members'])
      for (const p of paths) assert.equal(shown[mode][p], fixture.pages[mode][p], `${mode} ${p}`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
