// The pages members and moderators use, in Chromium: every refusal shown in place, the
// removal question, the end of the invite quota, invite links copied and withdrawn,
// logging in and out on the join page, the outsider's text, the moderator's report cards,
// a replica without actions, phones (375 px) with 300 members, and a removal by keyboard.
// The pages' scripts come from the relays themselves: any other request fails the test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { npubEncode } from 'nostr-tools/nip19';
import { startRelay, keyPair, sign, connect } from '../e2e/lib/harness.mjs';
import { loginCookie } from '../e2e/lib/web_login.mjs';
import { launch } from './lib/browser.mjs';

const root = keyPair();
const named = (name) => ({ ...keyPair(), name });
const alice = named('alice'), bob = named('bob'), carol = named('carol'), dave = named('dave');
const erin = named('erin'), frank = named('frank'), gina = named('gina');
const dave1 = keyPair(), dave2 = keyPair();
let relay;
let chromium;

function seededDir(members) {
  const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-member-pages-'));
  writeFileSync(path.join(dir, 'users.json'), JSON.stringify(members));
  return dir;
}

async function publishAll(r, events) {
  const ws = await connect(r.url);
  try {
    for (const e of events) assert.equal((await ws.publish(e))[2], true, JSON.stringify(e));
  } finally {
    await ws.close();
  }
}
const profile = (who, name = who.name) => sign(who.sk, { kind: 0, content: JSON.stringify({ name }) });

before(async () => {
  const dir = seededDir({
    [root.pk]: '', [alice.pk]: root.pk, [bob.pk]: alice.pk, [carol.pk]: root.pk, [dave.pk]: root.pk,
    [dave1.pk]: dave.pk, [dave2.pk]: dave.pk, [erin.pk]: root.pk, [frank.pk]: erin.pk, [gina.pk]: root.pk,
  });
  relay = await startRelay({ root, dir, env: { INVITE_CODE_MAX_AGE: '172800' } });
  await publishAll(relay, [alice, bob, carol, dave, erin, frank, gina].map((w) => profile(w)));
  chromium = await launch();
});

after(async () => {
  await chromium?.browser.close();
  await relay?.close();
});

// A page of r for key, logged in by its cookie (for the whole site).
async function loggedIn(key, r = relay, options = {}) {
  const page = await chromium.person(key, [r], options);
  const value = loginCookie(r, key).slice('nip98='.length);
  await page.context().addCookies([{ name: 'nip98', value, url: r.http }]);
  return page;
}
const row = (page, key) => page.locator(`#tree li[data-key="${key.pk}"]`);
const members = (r = relay) => JSON.parse(readFileSync(path.join(r.dir, 'users.json'), 'utf8'));
const post = (r, route, key, fields) => fetch(r.http + route, {
  method: 'POST',
  headers: { Cookie: loginCookie(r, key), 'Content-Type': 'application/x-www-form-urlencoded' },
  body: new URLSearchParams(fields).toString(),
});
const served = async (r, id) => {
  const ws = await connect(r.url);
  try { return (await ws.req('s', { ids: [id] })).length === 1; } finally { await ws.close(); }
};

// Clicks what click() finds and waits for the refusal: the server's text must stand in
// the output beside what was clicked.
async function refusedInPlace(page, route, click, place) {
  const answer = page.waitForResponse((res) => res.url().endsWith(route));
  await click();
  const res = await answer;
  assert.ok(res.status() >= 400, `${route} answered ${res.status()}`);
  const text = (await res.text()).trim();
  await place.locator(':scope > output', { hasText: text }).waitFor();
  return { status: res.status(), text };
}

test('every refusal is shown beside what was clicked, in the server\'s words', async () => {
  const page = await loggedIn(alice);
  await page.goto(relay.http + '/');
  const form = page.locator('#invite-controls form');
  const invite = (value) => refusedInPlace(page, '/add-to-whitelist', async () => {
    await page.getByLabel('invite someone by their npub').fill(value);
    await form.getByRole('button', { name: 'invite' }).click();
  }, form);
  const cases = [
    { name: 'a mistyped npub', value: 'npub1qqqqnotakey', status: 500 },
    { name: 'an existing member', value: npubEncode(carol.pk), status: 500, text: /already in whitelist/ },
    { name: 'an empty field', value: '', status: 500 },
  ];
  for (const c of cases) {
    const got = await invite(c.value);
    assert.equal(got.status, c.status, c.name);
    assert.match(got.text, c.text ?? /^failed to add to whitelist: /, c.name);
  }

  // Another tab uses the quota up: this one, stale, is told so by both actions.
  for (const k of [keyPair(), keyPair()]) assert.equal((await post(relay, '/add-to-whitelist', alice, { pubkey: k.pk })).status, 200);
  assert.deepEqual(await invite(keyPair().pk), { status: 403, text: 'cannot invite more than 3' });
  const links = page.getByRole('button', { name: 'invite link' }).locator('..');
  assert.deepEqual(await refusedInPlace(page, '/invite-link',
    () => page.getByRole('button', { name: 'invite link' }).click(), links),
  { status: 403, text: 'you have no invites left' });

  // A moderation action on a report gone meanwhile: the card gives the reason, and only it.
  const note = sign(bob.sk, { kind: 1, content: 'stale tab note' });
  const report = sign(keyPair().sk, { kind: 1984, tags: [['e', note.id, 'spam'], ['p', bob.pk]], content: 'stale' });
  await publishAll(relay, [note, report]);
  const mod = await loggedIn(root);
  await mod.goto(relay.http + '/reports');
  const card = mod.locator(`article[data-target="${note.id}"]`);
  await card.waitFor();
  assert.equal((await post(relay, '/reports/dismiss', root, { report: report.id })).status, 200);
  const gone = await refusedInPlace(mod, '/reports/dismiss', () => card.getByRole('button', { name: /^dismiss/ }).click(), card);
  assert.deepEqual(gone, { status: 404, text: 'failed to dismiss the report: no such report' });
  assert.equal(await card.locator(':scope > *').count(), 1);
  assert.deepEqual(chromium.foreignRequests, []);
  await page.context().close();
  await mod.context().close();
});

test('the last invitation takes the form and the link button away at once, saying why', async () => {
  const page = await loggedIn(dave);
  await page.goto(relay.http + '/');
  await page.evaluate(() => { window.notReloaded = true; });
  await page.getByLabel('invite someone by their npub').fill(npubEncode(keyPair().pk));
  await page.locator('#invite-controls form').getByRole('button', { name: 'invite' }).click();
  await page.locator('#no-invites-left', { hasText: 'You have invited 3 members' }).waitFor();
  assert.equal(await page.locator('#invite-controls form').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'invite link' }).count(), 0);
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  await page.context().close();
});

test('a removal asks first: cancel changes nothing, confirm with and without the events', async () => {
  const erinsNote = sign(erin.sk, { kind: 1, content: 'erin stays in the store' });
  const ginasNote = sign(gina.sk, { kind: 1, content: 'gina goes with her events' });
  await publishAll(relay, [erinsNote, ginasNote]);
  const page = await loggedIn(root);
  await page.goto(relay.http + '/');
  const dialog = page.locator('#remove-dialog');

  await row(page, erin).getByRole('button', { name: 'remove erin' }).click();
  await dialog.getByText('Remove erin and the 1 member they brought in, directly or through others (2 in all)?').waitFor();
  await dialog.getByRole('button', { name: 'cancel' }).click();
  await dialog.waitFor({ state: 'hidden' });
  assert.ok(members()[erin.pk] && members()[frank.pk]);

  await row(page, erin).getByRole('button', { name: 'remove erin' }).click();
  await dialog.getByRole('button', { name: 'remove', exact: true }).click();
  // The result stands where the row was: among the root's invitees.
  await page.locator(`#tree li[data-key="${root.pk}"] > ul > li#removal-notice`, { hasText: 'removed 2 members' }).waitFor();
  assert.equal(members()[erin.pk], undefined);
  assert.equal(members()[frank.pk], undefined);
  await page.locator('#member-count', { hasText: `${Object.keys(members()).length} members` }).waitFor();
  assert.equal(await served(relay, erinsNote.id), true);

  // A member removed meanwhile from another tab: the question closes and the row gives
  // the reason instead.
  const stale = keyPair();
  assert.equal((await post(relay, '/add-to-whitelist', root, { pubkey: stale.pk })).status, 200);
  await page.reload();
  assert.equal((await post(relay, '/remove-from-whitelist', root, { pubkey: stale.pk })).status, 200);
  await row(page, stale).locator(':scope > button[data-remove]').click();
  const gone = await refusedInPlace(page, '/remove-from-whitelist',
    () => dialog.getByRole('button', { name: 'remove', exact: true }).click(), row(page, stale));
  assert.deepEqual(gone, { status: 404, text: 'failed to remove from whitelist: this key is no longer a member' });
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(await row(page, stale).locator(':scope > *').count(), 1);

    // By keyboard, with the events: the focus ends on the result, not on the body.
  await row(page, gina).getByRole('button', { name: 'remove gina' }).focus();
  await page.keyboard.press('Enter');
  await dialog.getByText('Remove gina from the relay?').waitFor();
  await page.keyboard.press('Space');  // the box, which takes the focus first
  assert.equal(await dialog.getByLabel('also delete their events').isChecked(), true);
  await dialog.getByRole('button', { name: 'remove', exact: true }).focus();
  await page.keyboard.press('Enter');
  await page.locator('#removal-notice', { hasText: 'removed 1 member, deleted 2 events' }).waitFor();
  await page.waitForFunction(() => document.activeElement?.id === 'removal-notice');
  assert.equal(members()[gina.pk], undefined);
  assert.equal(await served(relay, ginasNote.id), false);
  await page.context().close();
});

test('an invite link is copied, says how long it works, and is withdrawn', async () => {
  const page = await loggedIn(carol, relay, { permissions: ['clipboard-read', 'clipboard-write'] });
  await page.goto(relay.http + '/');
  const width = await page.locator('main').evaluate((m) => m.getBoundingClientRect().width);
  await page.getByRole('button', { name: 'invite link' }).click();
  const link = await page.locator('#invite-link-url').getAttribute('href');
  await page.locator('#invite-links', { hasText: 'Each works once, for 2 days' }).waitFor();
  assert.equal(await page.locator('main').evaluate((m) => m.getBoundingClientRect().width), width, 'no jump');

  await page.locator('#invite-links').getByRole('button', { name: 'copy' }).click();
  await page.locator('#invite-links').getByRole('button', { name: 'copied' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);

  // Listed again after a reload, then withdrawn: it admits nobody.
  await page.reload();
  await page.getByRole('button', { name: `withdraw the link ${link}` }).click();
  await page.locator('#invite-link-url').waitFor({ state: 'detached' });
  const opened = await (await fetch(link)).text();
  assert.match(opened, /that is an invalid invite code/);
  await page.context().close();
});

test('logging in and out on the join page holds for the whole site; a join updates the page', async () => {
  const res = await post(relay, '/invite-link', carol, {});
  const code = /id='invite-code'[^>]*>([^<]+)</.exec(await res.text())[1];
  const joinUrl = `${relay.http}/join/${code}`;
  const loginLink = (page) => page.locator('nav #login-link, nav a[href="#"]').first();
  const reads = (page, text) => page.waitForFunction(
    (t) => document.querySelector('nav a[href="#"]')?.innerText === t, text);

  // Without a signer, the link says what is needed.
  const bare = await chromium.person(null, [relay]);
  await bare.goto(joinUrl);
  await loginLink(bare).click();
  await bare.locator('#no-signer', { hasText: 'nos2x' }).waitFor({ state: 'visible' });
  assert.match(await bare.locator('#no-signer').innerText(), /Alby/);

  const hank = keyPair();
  const page = await chromium.person(hank, [relay]);
  const cookies = async () => (await page.context().cookies()).filter((c) => c.name === 'nip98');
  await page.goto(joinUrl);
  await loginLink(page).click();
  await reads(page, 'logout');
  assert.deepEqual((await cookies()).map((c) => c.path), ['/']);
  await loginLink(page).click();  // logout, still on the join page
  await reads(page, 'login');
  assert.deepEqual(await cookies(), []);
  await page.goto(relay.http + '/');
  await reads(page, 'login');

  await page.goto(joinUrl);
  await page.getByRole('button', { name: 'join with your signer' }).click();
  await page.locator('#join-result', { hasText: 'welcome to test relay' }).waitFor();
  await page.locator('#relay-address', { hasText: relay.url }).waitFor();
  await reads(page, 'logout');
  assert.equal(await page.locator('#join-button').isDisabled(), true);

  await page.goto(relay.http + '/');
  await page.locator('#viewer', { hasText: 'logged in as' }).waitFor();
  await page.locator(`#tree li[data-key="${hank.pk}"][aria-current="true"]`).waitFor();
  await loginLink(page).click();
  await reads(page, 'login');
  assert.deepEqual(await cookies(), []);
  await bare.context().close();
  await page.context().close();
});

test('a moderator reads each reported note on a card of its own, with actions that name the member', async () => {
  const note = sign(bob.sk, { kind: 1, content: 'a note worth two reports' });
  const reports = [1, 2].map((i) => sign(keyPair().sk, {
    kind: 1984, tags: [['e', note.id, 'spam'], ['p', bob.pk]], content: `reason ${i}`,
  }));
  await publishAll(relay, [note, ...reports]);
  const page = await loggedIn(alice, relay, { viewport: { width: 1200, height: 900 } });
  await page.goto(relay.http + '/reports');
  const card = page.locator(`article[data-target="${note.id}"]`);
  await card.waitFor();
  await card.locator('h2', { hasText: /a note by\s+bob\s+reported 2 times/ }).waitFor();
  await card.locator('p', { hasText: 'a note worth two reports' }).waitFor();
  await card.locator('p', { hasText: /kind 1, \d{4}-\d\d-\d\d \d\d:\d\d UTC/ }).waitFor();
  assert.equal(await card.locator('h2 a').getAttribute('href'), `https://njump.me/${npubEncode(bob.pk)}`);
  assert.equal(await card.locator('pre').isVisible(), false, 'the raw event behind its toggle');
  await card.getByText('the raw event').click();
  assert.match(await card.locator('pre').innerText(), new RegExp(note.sig));
  for (const name of ['remove bob', 'delete the event by bob']) await card.getByRole('button', { name }).waitFor();
  assert.equal(await card.getByRole('button', { name: /^dismiss the report by/ }).count(), 2);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
  await page.context().close();
});

test('a logged-in outsider under members-only reading is told its key is no member, and how to join', async () => {
  const r = await startRelay({ env: { READ_ACCESS: 'members' } });
  try {
    const page = await loggedIn(keyPair(), r);
    await page.goto(r.http + '/');
    await page.locator('#outsider', { hasText: 'is not a member' }).waitFor();
    await page.locator('#outsider', { hasText: 'To join, ask a member for an invite link' }).waitFor();
    assert.equal(await page.locator('#login-link').innerText(), 'logout');
    await page.context().close();
  } finally {
    await r.close();
  }
});

test('a replica\'s pages show no action, and say in one sentence where they are taken', async () => {
  const replica = await startRelay({ root, env: { REPLICA_OF: relay.url, SYNC_INTERVAL: '1' } });
  try {
    const page = await loggedIn(root, replica);
    for (const p of ['/', '/reports']) {
      await page.goto(replica.http + p);
      const note = page.locator('#replica-note');
      await note.waitFor();
      assert.equal(await note.locator('a').getAttribute('href'), relay.http);
      assert.equal(await page.locator('main button, main form, main [hx-post]').count(), 0, p);
    }
    await page.context().close();
  } finally {
    await replica.close();
  }
});

test('on a 375 px phone no page scrolls sideways, with 300 members and a long name; the filter finds a full npub', async () => {
  const many = Array.from({ length: 300 }, () => keyPair());
  const long = named('x'.repeat(180));
  const tree = { [root.pk]: '', [long.pk]: root.pk };
  many.forEach((k, i) => { tree[k.pk] = i < 20 ? root.pk : many[i % 20].pk; });
  const r = await startRelay({ root, dir: seededDir(tree) });
  try {
    const note = sign(long.sk, { kind: 1, content: 'y'.repeat(400) });
    await publishAll(r, [profile(long), note,
      sign(keyPair().sk, { kind: 1984, tags: [['e', note.id, 'spam'], ['p', long.pk]], content: 'z'.repeat(300) })]);
    const code = /id='invite-code'[^>]*>([^<]+)</.exec(await (await post(r, '/invite-link', root, {})).text())[1];
    const page = await loggedIn(root, r, { viewport: { width: 375, height: 800 } });
    for (const p of ['/', '/reports', `/join/${code}`]) {
      await page.goto(r.http + p);
      await page.locator('main').waitFor();
      const [scroll, client] = await page.evaluate(() =>
        [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
      assert.ok(scroll <= client, `${p}: ${scroll} px wide in ${client}`);
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en', p);
    }
    await page.goto(r.http + '/');
    await page.locator('#member-count', { hasText: '302 members' }).waitFor();
    const sought = many[150];
    await page.getByLabel('find a member by name or npub').fill(npubEncode(sought.pk));
    await page.waitForFunction(() => document.querySelectorAll('#tree li[data-find]:not([hidden])').length === 3);
    assert.equal(await row(page, sought).isVisible(), true);
    await page.getByLabel('find a member by name or npub').fill('');
    await page.waitForFunction(() => document.querySelectorAll('#tree li[data-find][hidden]').length === 0);
    await page.context().close();
  } finally {
    await r.close();
  }
  assert.deepEqual(chromium.foreignRequests, []);
  assert.deepEqual(chromium.pageErrors, []);
});
