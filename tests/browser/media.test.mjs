// A picture a member uploads shows on a page of another origin, as a client's note shows
// it: a plain <img>, and one that asks for CORS (what canvas and blurhash code use).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { chromium } from 'playwright-core';
import { encodeAuthorizationHeader } from 'blossom-client-sdk';
import { sign, startRelay } from '../e2e/lib/harness.mjs';

function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

// A 1x1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64');

test('an <img> on another origin shows an uploaded picture', async () => {
  const relay = await startRelay();
  const site = http.createServer();
  let browser;
  try {
    const sha = createHash('sha256').update(PNG).digest('hex');
    const auth = sign(relay.root.sk, {
      kind: 24242, tags: [['t', 'upload'], ['x', sha], ['expiration', String(Math.floor(Date.now() / 1000) + 600)]],
    });
    const res = await fetch(`${relay.http}/upload`, { method: 'PUT', body: PNG, headers: { Authorization: encodeAuthorizationHeader(auth) } });
    assert.equal(res.status, 200, res.headers.get('x-reason'));
    const { url } = await res.json();

    site.on('request', (req, out) => {
      out.setHeader('Content-Type', 'text/html');
      out.end(`<!DOCTYPE html><p>a note</p><img id="plain" src="${url}"><img id="cors" crossorigin="anonymous" src="${url}">`);
    });
    await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
    browser = await chromium.launch({
      executablePath: chromiumPath(),
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${site.address().port}/`);
    for (const id of ['plain', 'cors']) {
      await page.waitForFunction((i) => document.getElementById(i).complete, id);
      const width = await page.evaluate((i) => document.getElementById(i).naturalWidth, id);
      assert.equal(width, 1, id);
    }
  } finally {
    await browser?.close();
    site.close();
    await relay.close();
  }
});
