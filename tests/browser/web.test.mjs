// The web interface as a person uses it, in Chromium: logging in with a NIP-07 signer,
// inviting and removing members, the reports page and logging out, under the pages'
// Content-Security-Policy. The page's three scripts come from the relay itself: any
// request for anything else is refused and fails the test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';
import { finalizeEvent } from 'nostr-tools/pure';
import { npubEncode } from 'nostr-tools/nip19';
import { startRelay, keyPair, sign, connect } from '../e2e/lib/harness.mjs';

function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

let relay;
let browser;
let page;
let signer;  // the key the injected NIP-07 signer signs with
const foreignRequests = [];  // anything the page asked for that is not the relay's
const pageProblems = [];     // policy violations and script errors in the page

before(async () => {
  relay = await startRelay();
  signer = relay.root;
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext();
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(relay.http + '/')) return route.continue();
    foreignRequests.push(url);
    return route.abort();
  });
  await context.exposeFunction('nodeSignEvent', (template) => finalizeEvent(template, signer.sk));
  await context.addInitScript(() => {
    window.nostr = { signEvent: (template) => window.nodeSignEvent(template) };
  });
  page = await context.newPage();
  page.on('console', (msg) => { if (msg.type() === 'error') pageProblems.push(msg.text()); });
  page.on('pageerror', (err) => pageProblems.push(String(err)));
});

after(async () => {
  await browser?.close();
  await relay?.close();
});

const loginLink = () => page.locator('nav a[href="#"]');
const linkReads = (text) => page.waitForFunction(
  (t) => document.querySelector('nav a[href="#"]')?.innerText === t, text);
const treeRow = (pk) => page.locator(`#tree li[data-key="${pk}"]`);
// Removes the member of pk through the removal question, with its events when asked.
async function removeByQuestion(pk, withEvents = false) {
  await treeRow(pk).locator(':scope > button[data-remove]').click();
  const dialog = page.locator('#remove-dialog');
  if (withEvents) await dialog.getByLabel('also delete their events').check();
  await dialog.getByRole('button', { name: 'remove', exact: true }).click();
}

// A cookie header for requests made from node on behalf of another member.
function cookieFor(key) {
  const event = sign(key.sk, { kind: 27235, tags: [['domain', relay.env.DOMAIN]] });
  return `nip98=${encodeURIComponent(JSON.stringify(event))}`;
}

test('login, invite, remove, reports and logout in the browser', async () => {
  await page.goto(relay.http + '/');
  await linkReads('login');
  assert.equal(await page.locator('form').count(), 0);

  // Logging in signs the login event, stores it and reloads with the form.
  await loginLink().click();
  await linkReads('logout');
  await page.locator("#invite-pubkey").waitFor();
  assert.ok((await page.context().cookies()).some((c) => c.name === 'nip98'));

  // Inviting swaps the new tree in without a reload and empties the form.
  const alice = keyPair();
  await page.evaluate(() => { window.notReloaded = true; });
  await page.fill("#invite-pubkey", npubEncode(alice.pk));
  await page.click('#invite-controls form button');
  await treeRow(alice.pk).waitFor();
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  await page.waitForFunction(() => document.querySelector("#invite-pubkey").value === '');

  // Alice invites Bob (from node); the root then removes Alice with her subtree.
  const bob = keyPair();
  const res = await fetch(relay.http + '/add-to-whitelist', {
    method: 'POST',
    headers: { Cookie: cookieFor(alice), 'Content-Type': 'application/x-www-form-urlencoded' },
    body: `pubkey=${bob.pk}`,
  });
  assert.equal(res.status, 200, await res.text());
  await page.reload();
  await treeRow(bob.pk).waitFor();
  await removeByQuestion(alice.pk);
  await treeRow(alice.pk).waitFor({ state: 'detached' });
  assert.equal(await treeRow(bob.pk).count(), 0);
  assert.equal(await treeRow(relay.root.pk).count(), 1);

  // A report against a member's note shows on the reports page.
  const carol = keyPair();
  await page.fill("#invite-pubkey", carol.pk);
  await page.click('#invite-controls form button');
  await treeRow(carol.pk).waitFor();
  const ws = await connect(relay.url);
  try {
    const note = sign(carol.sk, { kind: 1, content: 'buy my stuff' });
    assert.equal((await ws.publish(note))[2], true);
    const report = sign(keyPair().sk, { kind: 1985, tags: [['e', note.id, 'spam']], content: 'an advert' });
    assert.equal((await ws.publish(report))[2], true);
  } finally {
    await ws.close();
  }
  await page.click('nav a[href="/reports"]');
  await page.locator('main h1', { hasText: 'reports received' }).waitFor();
  await page.locator('main article', { hasText: 'an advert' }).waitFor();
  assert.equal(await page.locator('main article li .font-semibold').first().innerText(), 'spam');
  await linkReads('logout');  // the boosted link kept the navigation as it was

  // Logging out drops the cookie; the reloaded page offers login and no form.
  await loginLink().click();
  await linkReads('login');
  assert.ok(!(await page.context().cookies()).some((c) => c.name === 'nip98'));
  await page.goto(relay.http + '/');
  await linkReads('login');
  assert.equal(await page.locator('form').count(), 0);

  assert.deepEqual(foreignRequests, []);
  assert.deepEqual(pageProblems, []);
});

test('the pages are styled by the relay\'s own Tailwind under the policy', async () => {
  await page.goto(relay.http + '/');
  await linkReads('login');
  // "font-bold" on the relay's name is a Tailwind class: styled only if Tailwind ran.
  const weight = await page.locator('h1.font-bold').evaluate((e) => getComputedStyle(e).fontWeight);
  assert.equal(weight, '700');
  assert.deepEqual(foreignRequests, []);
  assert.deepEqual(pageProblems, []);
});

test('a moderator deletes a reported event and dismisses another, and removes a member with its events', async () => {
  await page.goto(relay.http + '/');
  if ((await loginLink().innerText()) === 'login') await loginLink().click();
  await linkReads('logout');
  const dave = keyPair();
  const erin = keyPair();
  for (const who of [dave, erin]) {
    await page.fill("#invite-pubkey", who.pk);
    await page.click('#invite-controls form button');
    await treeRow(who.pk).waitFor();
  }
  const ws = await connect(relay.url);
  const served = async (id) => (await ws.req(`s${id.slice(0, 8)}`, { ids: [id] })).length === 1;
  try {
    const spam = sign(dave.sk, { kind: 1, content: 'spam to delete' });
    const harmless = sign(dave.sk, { kind: 1, content: 'a harmless note' });
    const erinsNote = sign(erin.sk, { kind: 1, content: 'erin was here' });
    for (const e of [spam, harmless, erinsNote]) assert.equal((await ws.publish(e))[2], true);
    const outsider = keyPair();
    for (const [target, text] of [[spam, 'delete this one'], [harmless, 'a mistaken report']]) {
      const report = sign(outsider.sk, { kind: 1984, tags: [['e', target.id, 'spam'], ['p', dave.pk]], content: text });
      assert.equal((await ws.publish(report))[2], true);
    }

    await page.click('nav a[href="/reports"]');
    const entry = (text) => page.locator('#reports > article', { hasText: text });
    await entry('delete this one').waitFor();
    await entry('delete this one').locator('button', { hasText: 'delete the event' }).click();
    await page.locator('#reports p', { hasText: 'event deleted, its id banned' }).waitFor();
    await entry('delete this one').waitFor({ state: 'detached' });
    assert.equal(await served(spam.id), false);
    assert.deepEqual((await ws.publish(spam)).slice(2), [false, 'blocked: this event was removed by a moderator']);

    await entry('a mistaken report').locator('button', { hasText: 'dismiss' }).click();
    await page.locator('#reports p', { hasText: 'report dismissed' }).waitFor();
    await entry('a mistaken report').waitFor({ state: 'detached' });
    assert.equal(await served(harmless.id), true);

    // The tree's remove, with its box ticked, takes the member's events along.
    await page.click('nav a[href="/"]');
    await removeByQuestion(erin.pk, true);
    await page.locator('#tree #removal-notice', { hasText: 'removed 1 member, deleted 1 event' }).waitFor();
    assert.equal(await treeRow(erin.pk).count(), 0);
    assert.equal(await served(erinsNote.id), false);
  } finally {
    await ws.close();
  }
  assert.deepEqual(foreignRequests, []);
  assert.deepEqual(pageProblems, []);
});
