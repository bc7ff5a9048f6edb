// Reports as clients file them (kind 1984, from NDK and nostr-tools) and moderation by the
// invite tree: the reports page's actions at the edges of authority, the ban that keeps a
// removed event out across a restart, import and sync, the removal of a member with its
// thousands of events, and the page a visitor sees, unchanged to the byte.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { npubEncode } from 'nostr-tools/nip19';
import { bytesToHex } from '@noble/hashes/utils.js';
import { connect, keyPair, plain, runTool, sign, startRelay, assertLogged } from './lib/harness.mjs';
import { invite, page, request } from './lib/web.mjs';
import { loginCookie } from './lib/web_login.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const now = () => Math.floor(Date.now() / 1000);
const entries = (body) => body.split("class='font-lg'").length - 1;
const REMOVED = 'blocked: this event was removed by a moderator';

function post(relay, route, cookie, fields, headers = {}) {
  return request(relay, 'POST', route, {
    headers: {
      'Content-Type': 'application/x-www-form-urlencoded',
      ...(cookie ? { Cookie: cookie } : {}),
      ...headers,
    },
    body: new URLSearchParams(fields).toString(),
  });
}

async function ndkReport(relay, key, tags, content) {
  const { stdout } = await promisify(execFile)(process.execPath, [
    path.join(here, 'lib', 'ndk_report.mjs'), relay.url, bytesToHex(key.sk), JSON.stringify(tags), content,
  ], { timeout: 30000 });
  return JSON.parse(stdout);
}

async function publishOk(relay, event) {
  const c = await connect(relay.url);
  const ok = await c.publish(event);
  await c.close();
  assert.equal(ok[2], true, ok[3]);
  return event;
}

async function okOf(relay, event) {
  const c = await connect(relay.url);
  const ok = await c.publish(event);
  await c.close();
  return ok;
}

async function isServed(relay, id) {
  const c = await connect(relay.url);
  const got = await c.req('s', { ids: [id] });
  await c.close();
  return got.length === 1;
}

// root -> a -> (b, c), root -> d; returns the cookies by name.
async function tree(relay) {
  const keys = { a: keyPair(), b: keyPair(), c: keyPair(), d: keyPair(), outsider: keyPair() };
  const root = loginCookie(relay, relay.root);
  const a = loginCookie(relay, keys.a);
  for (const [by, who] of [[root, 'a'], [a, 'b'], [a, 'c'], [root, 'd']])
    assert.equal((await invite(relay, by, keys[who].pk)).status, 200);
  const cookies = { root, a, b: loginCookie(relay, keys.b), c: loginCookie(relay, keys.c), d: loginCookie(relay, keys.d) };
  // A login past LOGIN_MAX_AGE (a week by default) is no login.
  cookies.expiredRoot = loginCookie(relay, relay.root, { created_at: now() - 8 * 24 * 3600 });
  return { keys, cookies };
}

test('kind 1984 reports from NDK and nostr-tools, by an outsider and by a member, are listed', async () => {
  const relay = await startRelay();
  try {
    const { keys } = await tree(relay);
    const spam = await publishOk(relay, sign(keys.b.sk, { kind: 1, content: 'buy now' }));
    const tags = [['e', spam.id, 'spam'], ['p', keys.b.pk]];
    for (const reporter of [keys.outsider, keys.a]) {
      const viaNdk = await ndkReport(relay, reporter, tags, 'reported with NDK');
      assert.equal(viaNdk.ok, true, viaNdk.error);
      const ok = await okOf(relay, sign(reporter.sk, { kind: 1984, tags: [['p', keys.b.pk, 'impersonation']], content: 'reported with nostr-tools' }));
      assert.equal(ok[2], true, ok[3]);
    }
    // The same rules as kind 1985: an unknown target is refused, for both kinds.
    for (const kind of [1984, 1985]) {
      const ok = await okOf(relay, sign(keys.outsider.sk, { kind, tags: [['e', 'ab'.repeat(32)]] }));
      assert.deepEqual(ok.slice(2), [false, "blocked: we don't know anything about the target event"]);
    }
    const body = await page(relay, '/reports');
    assert.equal(entries(body), 4, body);
    assert.equal(body.split('reported with NDK').length - 1, 2);
    assert.equal(body.split('reported with nostr-tools').length - 1, 2);
  } finally {
    await relay.close();
  }
});

test('each action at the edges of authority: visitor, expired login, the reported member, a sibling, cross-site; then the ancestor or the root', async () => {
  const relay = await startRelay();
  try {
    const { keys, cookies } = await tree(relay);
    const refused = [
      ['a visitor', undefined],
      ['an expired login of the root', cookies.expiredRoot],
      ['the reported member itself', cookies.b],
      ['a sibling', cookies.c],
      ['another branch', cookies.d],
    ];
    const actions = [
      { route: '/reports/delete-event', by: 'a', log: 'moderation: reported event deleted' },
      { route: '/reports/dismiss', by: 'root', log: 'moderation: report dismissed' },
      { route: '/reports/remove-member', by: 'root', log: 'moderation: member removed' },
    ];
    for (const action of actions) {
      const spam = await publishOk(relay, sign(keys.b.sk, { kind: 1, content: `spam for ${action.route}` }));
      const report = await publishOk(relay, sign(keys.outsider.sk, { kind: 1984, tags: [['e', spam.id, 'spam'], ['p', keys.b.pk]] }));
      for (const [who, cookie] of refused) {
        const res = await post(relay, action.route, cookie, { report: report.id });
        assert.equal(res.status, 403, `${action.route} by ${who}: ${res.body}`);
        assert.match(res.body, /not allowed: /);
      }
      const crossSite = await post(relay, action.route, cookies[action.by], { report: report.id }, { Origin: 'https://evil.example' });
      assert.equal(crossSite.status, 403);
      assert.equal(crossSite.body, 'cross-site request refused\n');
      assert.ok(await isServed(relay, spam.id), 'nothing changed');
      assert.ok(await isServed(relay, report.id));

      const res = await post(relay, action.route, cookies[action.by], { report: report.id });
      assert.equal(res.status, 200, `${action.route}: ${res.body}`);
      assert.match(res.headers['content-type'], /^text\/html/);
      await assertLogged(relay.out, 'stdout', new RegExp(action.log.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
      assert.equal(plain(relay.out.stdout).split(action.log).length - 1, 1, relay.out.stdout);
      if (action.route === '/reports/delete-event') {
        assert.match(res.body, /event deleted, its id banned/);
        assert.equal(await isServed(relay, spam.id), false);
        assert.equal(await isServed(relay, report.id), false);
        assert.deepEqual((await okOf(relay, spam)).slice(2), [false, REMOVED]);
      } else if (action.route === '/reports/dismiss') {
        assert.match(res.body, /report dismissed/);
        assert.equal(await isServed(relay, report.id), false);
        assert.ok(await isServed(relay, spam.id));
      } else {
        assert.match(res.body, /removed 1 member/);
        assert.doesNotMatch(res.body, /deleted \d+ event/);
        assert.ok(await isServed(relay, spam.id), 'unticked: the events stay');
      }
    }
    const line = plain(relay.out.stdout).split('\n').find((l) => l.includes('moderation: reported event deleted'));
    assert.match(line, new RegExp(`by=${keys.a.pk}`));
    assert.match(line, / deleted=1 /);
  } finally {
    await relay.close();
  }
});

test('a banned id stays refused after a restart, by import and by sync, until the operator lifts it', async () => {
  const member = keyPair();
  // The other relay: the member is its root, so it holds the member's events.
  const other = await startRelay({ root: member });
  let relay = await startRelay({ keepDir: true });
  const { dir, root } = relay;
  const dbEnv = { DATABASE_PATH: path.join(dir, 'db') };
  try {
    const rootCookie = loginCookie(relay, root);
    assert.equal((await invite(relay, rootCookie, member.pk)).status, 200);
    const spam = sign(member.sk, { kind: 1, content: 'spam everywhere' });
    await publishOk(relay, spam);
    await publishOk(other, spam);
    const report = await publishOk(relay, sign(keyPair().sk, { kind: 1984, tags: [['e', spam.id, 'spam']] }));
    assert.equal((await post(relay, '/reports/delete-event', rootCookie, { report: report.id })).status, 200);

    await relay.stop();
    relay = await startRelay({ dir, root, keepDir: true });
    assert.deepEqual((await okOf(relay, spam)).slice(2), [false, REMOVED]);
    const stats = await runTool(['stats'], { env: dbEnv });
    assert.match(stats.stdout, /^bans: 1$/m);
    const list = await runTool(['bans', 'list'], { env: dbEnv });
    assert.equal(list.code, 0, list.stderr);
    assert.match(list.stdout, new RegExp(`^${spam.id}  .* UTC  by ${root.pk}  author ${member.pk}  reported: spam$`, 'm'));
    assert.match(list.stdout, /^1 banned event$/m);
    const whileServing = await runTool(['bans', 'remove', spam.id], { env: dbEnv });
    assert.equal(whileServing.code, 1);
    assert.match(whileServing.stderr, /stop the relay first/);
    await relay.stop();

    const other2 = sign(member.sk, { kind: 1, content: 'fine' });
    const imported = await runTool(['import'], { env: dbEnv, input: `${JSON.stringify(spam)}\n${JSON.stringify(other2)}\n` });
    assert.equal(imported.code, 0, imported.stderr);
    assert.match(imported.stdout, /read 2, stored 1, duplicate 0, replaced 0, deleted 0, refused 0, banned 1/);
    const synced = await runTool(['sync', other.url, '--direction', 'down'], { env: dbEnv });
    assert.equal(synced.code, 0, synced.stderr);
    assert.match(synced.stdout, /downloaded 1, missing 0; read 1, stored 0, duplicate 0, replaced 0, deleted 0, refused 0, banned 1/);

    const lifted = await runTool(['bans', 'remove', spam.id.toUpperCase()], { env: dbEnv });
    assert.equal(lifted.code, 0, lifted.stderr);
    assert.equal(lifted.stdout, `lifted the ban on ${spam.id}\n`);
    assert.equal((await runTool(['bans', 'remove', spam.id], { env: dbEnv })).code, 1);
    relay = await startRelay({ dir, root, keepDir: true });
    assert.equal((await okOf(relay, spam))[2], true);
  } finally {
    await relay.close();
    await other.close();
  }
});

test("removing a member from the tree with 'and delete their events' deletes every event of its subtree, over 2,000", async () => {
  const relay = await startRelay();
  try {
    const root = loginCookie(relay, relay.root);
    const [e, f, g] = [keyPair(), keyPair(), keyPair()];
    assert.equal((await invite(relay, root, e.pk)).status, 200);
    assert.equal((await invite(relay, loginCookie(relay, e), f.pk)).status, 200);
    assert.equal((await invite(relay, root, g.pk)).status, 200);
    await relay.stop();
    const t0 = now() - 100000;
    const events = [];
    for (let i = 0; i < 2000; i++) events.push(sign(e.sk, { kind: 1, created_at: t0 + i, content: `e ${i}` }));
    for (let i = 0; i < 30; i++) events.push(sign(f.sk, { kind: 1, created_at: t0 + i, content: `f ${i}` }));
    for (let i = 0; i < 7; i++) events.push(sign(g.sk, { kind: 1, created_at: t0 + i, content: `g ${i}` }));
    const dbEnv = { DATABASE_PATH: path.join(relay.dir, 'db') };
    const imported = await runTool(['import'], { env: dbEnv, input: events.map((x) => JSON.stringify(x)).join('\n') });
    assert.match(imported.stdout, /stored 2037/);
    const restarted = await startRelay({ dir: relay.dir, root: relay.root, port: relay.port, keepDir: true });
    try {
      // Unticked, as before: the member goes, its events stay.
      const plainRemoval = await post(restarted, '/remove-from-whitelist', root, { pubkey: g.pk });
      assert.equal(plainRemoval.status, 200);
      assert.doesNotMatch(plainRemoval.body, /deleted/);
      const res = await post(restarted, '/remove-from-whitelist', root, { pubkey: e.pk, 'delete-events': 'yes' });
      assert.equal(res.status, 200, res.body);
      assert.match(res.body, /id='removal-notice'[^>]*>removed 2 members, deleted 2030 events</);
      assert.doesNotMatch(res.body, new RegExp(e.pk));
      const line = plain(restarted.out.stdout).split('\n').find((l) => l.includes(`member=${e.pk}`));
      assert.match(line, /INF moderation: member removed by=\S+ deleted=2030 keys=\S+ member=\S+ removed=2$/);
      const stats = await runTool(['stats'], { env: dbEnv });
      assert.match(stats.stdout, /^  kind 1: 7$/m);  // g's, kept (beside the relay's own 8000s and 8001s)
    } finally {
      await restarted.stop();
    }
  } finally {
    await relay.close();
  }
});

test('the reports page is the same bytes for a visitor as ever; members without authority get no action', async () => {
  const relay = await startRelay();
  try {
    const { keys, cookies } = await tree(relay);
    await publishOk(relay, sign(keys.a.sk, { kind: 0, content: JSON.stringify({ name: 'alice' }) }));
    const spam = await publishOk(relay, sign(keys.b.sk, { kind: 1, content: `<b>"it's" & more</b>` }));
    const first = await publishOk(relay, sign(keys.a.sk, { kind: 1984, created_at: now() - 10, tags: [['e', spam.id, 'spam'], ['p', keys.b.pk]], content: 'see <this>' }));
    const second = await publishOk(relay, sign(keys.a.sk, { kind: 1985, created_at: now() - 5, tags: [['p', keys.b.pk, 'impersonation']], content: '' }));

    const esc = (t) => t.replace(/&/g, '&amp;').replace(/'/g, '&#39;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&#34;');
    const nameLink = (pk, label) => {
      const npub = npubEncode(pk);
      return `\n<a href='https://njump.me/${npub}' target='_blank' class='font-mono py-1'>\n<span title='${npub}'>${label ?? `${npub.slice(0, 7)}\u2026${npub.slice(-5)}`}</span>\n</a>\n`;
    };
    const head = (type, report) =>
      `\n<div class='font-lg'>\n<span class='font-semibold'>${type}</span>\n report</div>\n` +
      `\n<div>by ${nameLink(report.pubkey, 'alice')}</div>\n\n<div class='p-3'>${esc(report.content)}</div>\n`;
    const { id, pubkey, created_at, kind, tags, content, sig } = spam;
    // The relay's JSON escapes <, > and & as \u sequences.
    const json = JSON.stringify({ id, pubkey, created_at, kind, tags, content, sig })
      .replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026');
    const want =
      "\n<main class='m-4'>\n<div>\n<h1 class='text-xl p-4'>reports received</h1>\n\n<div>" +
      `\n<div>${head('impersonation', second)}\n<div>profile reported: ${nameLink(keys.b.pk)}</div>\n</div>\n` +
      `\n<div>${head('spam', first)}\n<div>event reported: \n<div class='text-mono'>${esc(json)}</div>\n</div>\n</div>\n` +
      '</div>\n</div>\n</main>\n';
    const mainOf = (body) => body.slice(body.indexOf("\n<main"), body.indexOf('</main>\n') + 8);
    const visitor = await page(relay, '/reports');
    assert.equal(mainOf(visitor), want);
    for (const who of ['b', 'c', 'd']) {
      const seen = mainOf(await page(relay, '/reports', cookies[who]));
      assert.ok(!seen.includes('hx-post') && !seen.includes('data-remove'), `${who}: ${seen}`);
      assert.equal(seen.split('<article').length - 1, 2, who);
    }
    // The visitor's whole page is the logged-out frame around it, nothing more.
    assert.equal(visitor.split("hx-post='/reports").length, 1);
    const forRoot = await page(relay, '/reports', cookies.root);
    assert.match(forRoot, /<div id='reports'>/);
    assert.equal(forRoot.split("hx-post='/reports/dismiss'").length - 1, 2);
    assert.equal(forRoot.split("hx-post='/reports/delete-event'").length - 1, 1);
  } finally {
    await relay.close();
  }
});
