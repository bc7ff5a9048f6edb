// Invite links in Chromium: a member makes one on the tree page, a newcomer with another
// signer opens it in a browser of its own and joins, and the tree then shows the newcomer
// under the member; a visitor without a signer is told what it needs. The pages' scripts
// come from the relay itself: any other request fails the test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { finalizeEvent } from 'nostr-tools/pure';
import { npubEncode } from 'nostr-tools/nip19';
import { startRelay, keyPair } from '../e2e/lib/harness.mjs';

function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

const alice = keyPair();
let relay;
let browser;
const foreignRequests = [];
const pageProblems = [];

before(async () => {
  const root = keyPair();
  const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-join-'));
  writeFileSync(path.join(dir, 'users.json'), JSON.stringify({ [root.pk]: '', [alice.pk]: root.pk }));
  relay = await startRelay({ root, dir });
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  await relay?.close();
});

// A browser of its own whose NIP-07 signer signs with key (none when key is null).
async function visitor(key) {
  const context = await browser.newContext();
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(relay.http + '/')) return route.continue();
    foreignRequests.push(url);
    return route.abort();
  });
  if (key) {
    await context.exposeFunction('nodeSignEvent', (template) => finalizeEvent(template, key.sk));
    await context.addInitScript(() => {
      window.nostr = { signEvent: (template) => window.nodeSignEvent(template) };
    });
  }
  const page = await context.newPage();
  page.on('console', (msg) => { if (msg.type() === 'error') pageProblems.push(msg.text()); });
  page.on('pageerror', (err) => pageProblems.push(String(err)));
  return page;
}

const loginReads = (page, text) => page.waitForFunction(
  (t) => document.querySelector('nav a[href="#"]')?.innerText === t, text);

test('a member makes an invite link, a newcomer opens it and joins under the member', async () => {
  const member = await visitor(alice);
  await member.goto(relay.http + '/');
  await loginReads(member, 'login');
  await member.locator('nav a[href="#"]').click();
  await loginReads(member, 'logout');
  await member.getByRole('button', { name: 'invite link' }).click();
  const link = await member.locator('#invite-link-url').getAttribute('href');
  const code = await member.locator('#invite-code').innerText();
  assert.equal(link, `${relay.http}/join/${code}`);

  // Without a signer the page says what is needed.
  const bare = await visitor(null);
  await bare.goto(link);
  await bare.getByRole('button', { name: 'join with your signer' }).click();
  await bare.locator('#no-signer').waitFor({ state: 'visible' });

  const bob = keyPair();
  const newcomer = await visitor(bob);
  await newcomer.goto(link);
  await newcomer.locator('main', { hasText: 'invited by' }).waitFor();
  assert.equal(await newcomer.locator(`main span[title="${npubEncode(alice.pk)}"]`).count(), 1);
  assert.equal(await newcomer.locator('#no-signer').isVisible(), false);
  await newcomer.getByRole('button', { name: 'join with your signer' }).click();
  await newcomer.locator('#join-result', { hasText: 'welcome to test relay' }).waitFor();

  // The login the button signed stays: the tree page shows the newcomer under the member.
  await newcomer.locator('#join-result a', { hasText: 'see the invite tree' }).click();
  await loginReads(newcomer, 'logout');
  const under = `#tree li[data-key="${alice.pk}"] > ul > li[data-key="${bob.pk}"]`;
  await newcomer.locator(under).waitFor();
  await member.reload();
  await member.locator(under).waitFor();

  // The code is spent: opened again, the page gives the reason and names nobody.
  await bare.goto(link);
  await bare.locator('#join-result', { hasText: 'that is an invalid invite code' }).waitFor();
  assert.equal(await bare.locator(`main span[title="${npubEncode(alice.pk)}"]`).count(), 0);

  assert.deepEqual(foreignRequests, []);
  assert.deepEqual(pageProblems, []);
});
