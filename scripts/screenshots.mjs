// Makes the README's pictures: starts a demo relay with a small invented community (a few
// members, a nested invitation, a report), logs in as the root in headless Chromium with
// an injected NIP-07 signer, and saves the invite tree and the reports page into docs/.
//
//   node scripts/screenshots.mjs        (after scripts/build.sh release; npm ci)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { finalizeEvent } from 'nostr-tools/pure';
import { startRelay, keyPair, sign, connect } from '../tests/e2e/lib/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const chromiumPath = process.env.CHROMIUM_PATH ||
  execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();

// The community: the root invited ana, ben and chloé; ana invited dmitri and emeka, and
// dmitri invited fatima.
const operator = keyPair();
const people = Object.fromEntries(['ana', 'ben', 'chloé', 'dmitri', 'emeka', 'fatima'].map((n) => [n, keyPair()]));
const invitedBy = { ana: null, ben: null, 'chloé': null, dmitri: 'ana', emeka: 'ana', fatima: 'dmitri' };

const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-demo-'));
const file = { [operator.pk]: '' };
for (const [name, inviter] of Object.entries(invitedBy)) file[people[name].pk] = inviter ? people[inviter].pk : operator.pk;
writeFileSync(path.join(dir, 'users.json'), JSON.stringify(file));

const relay = await startRelay({
  root: operator, dir,
  env: { RELAY_NAME: 'Riverside makers', RELAY_DESCRIPTION: 'notes from the workshop on Mill Lane', RELAY_LIST_RELAYS: '', PROFILE_RELAYS: '' },
});
let browser;
try {
  const ws = await connect(relay.url);
  const publish = async (event) => {
    const ok = await ws.publish(event);
    if (ok[2] !== true) throw new Error(`not stored: ${ok[3]}`);
  };
  await publish(sign(operator.sk, { kind: 0, content: JSON.stringify({ name: 'the workshop' }) }));
  for (const [name, key] of Object.entries(people)) await publish(sign(key.sk, { kind: 0, content: JSON.stringify({ name }) }));
  const note = sign(people.emeka.sk, { kind: 1, content: 'Selling cheap followers, DM me' });
  await publish(note);
  await publish(sign(keyPair().sk, { kind: 1985, tags: [['e', note.id, 'spam'], ['p', people.emeka.pk]], content: 'this looks like an advert' }));
  await ws.close();

  browser = await chromium.launch({ executablePath: chromiumPath, args: ['--disable-gpu', '--no-first-run'] });
  const context = await browser.newContext({ viewport: { width: 900, height: 640 }, deviceScaleFactor: 1 });
  await context.route('**/*', (route) => (route.request().url().startsWith(relay.http + '/') ? route.continue() : route.abort()));
  await context.exposeFunction('nodeSignEvent', (template) => finalizeEvent(template, operator.sk));
  await context.addInitScript(() => { window.nostr = { signEvent: (t) => window.nodeSignEvent(t) }; });
  const page = await context.newPage();
  await page.goto(relay.http + '/');
  await page.locator('nav a[href="#"]', { hasText: 'login' }).click();
  await page.locator("form input[name='pubkey']").waitFor();
  await page.locator('#tree', { hasText: 'fatima' }).waitFor();
  await page.screenshot({ path: path.join(root, 'docs/invite-tree.png'), fullPage: true });
  await page.goto(relay.http + '/reports');
  await page.locator('main .p-3', { hasText: 'advert' }).waitFor();
  await page.screenshot({ path: path.join(root, 'docs/reports.png'), fullPage: true });
  console.log('wrote docs/invite-tree.png and docs/reports.png');
} finally {
  await browser?.close();
  await relay.close();
}
