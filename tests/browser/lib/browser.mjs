// Chromium for the browser tests: one browser, and a context per person, whose NIP-07
// signer signs with that person's key (none for a person without a signer). A context
// may reach the given relays only: any other request is refused and recorded, as is
// every page error.
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';
import { finalizeEvent } from 'nostr-tools/pure';

function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

export async function launch() {
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const foreignRequests = [];
  const pageErrors = [];
  // A page for key (or null) allowed to reach relays; options go to newContext.
  async function person(key, relays, options = {}) {
    const context = await browser.newContext(options);
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (relays.some((r) => url.startsWith(r.http + '/'))) return route.continue();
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
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    return page;
  }
  return { browser, person, foreignRequests, pageErrors };
}
