// The page scripts come from the relay itself: pinned copies embedded in the executable,
// served with long-lived caching, an ETag and gzip, and named by the pages unless the
// operator points them elsewhere. The pages carry a policy that allows no other scripts.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gunzipSync } from 'node:zlib';
import { startRelay } from './lib/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// key, served name, package file, pinned SHA-384 (hex), as the build checks them.
const manifest = readFileSync(path.join(root, 'assets/assets.txt'), 'utf8')
  .split('\n').filter((l) => l && !l.startsWith('#')).map((l) => l.split(/\s+/));

// A GET with exactly these headers (fetch would add and undo Accept-Encoding itself).
function get(relay, urlPath, headers = {}) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: relay.port, path: urlPath, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

const sha384 = (bytes) => createHash('sha384').update(bytes).digest('hex');
const scriptSources = (html) => [...html.matchAll(/<script[^>]*src='([^']*)'/g)].map((m) => m[1]);

describe('embedded page scripts', () => {
  let relay;
  before(async () => { relay = await startRelay(); });
  after(async () => { await relay?.close(); });

  test('each is served whole, hashing to its pinned value, with caching headers', async () => {
    assert.equal(manifest.length, 3);
    for (const [, name, , pinned] of manifest) {
      const res = await get(relay, `/assets/${name}`);
      assert.equal(res.status, 200, name);
      assert.equal(sha384(res.body), pinned, name);
      assert.equal(res.headers['content-type'], 'text/javascript; charset=utf-8');
      assert.equal(res.headers['cache-control'], 'public, max-age=31536000, immutable');
      assert.equal(res.headers['etag'], `"${pinned.slice(0, 32)}"`);
      assert.equal(res.headers['content-encoding'], undefined);

      const zipped = await get(relay, `/assets/${name}`, { 'Accept-Encoding': 'gzip, deflate, br' });
      assert.equal(zipped.headers['content-encoding'], 'gzip');
      assert.ok(zipped.body.length < res.body.length / 2, `${name} compressed`);
      assert.equal(sha384(gunzipSync(zipped.body)), pinned);
      assert.equal((await get(relay, `/assets/${name}`, { 'Accept-Encoding': 'gzip;q=0' })).headers['content-encoding'], undefined);

      const again = await get(relay, `/assets/${name}`, { 'If-None-Match': res.headers['etag'] });
      assert.equal(again.status, 304);
      assert.equal(again.body.length, 0);
    }
  });

  test('the pages name only the relay\'s own scripts and carry the policy', async () => {
    for (const page of ['/', '/reports']) {
      const res = await get(relay, page);
      assert.equal(res.status, 200);
      assert.deepEqual(scriptSources(res.body.toString()), manifest.map(([, name]) => `/assets/${name}`));
      assert.doesNotMatch(res.body.toString(), /<link[^>]*stylesheet/);
      assert.equal(res.headers['x-frame-options'], 'DENY');
      const policy = res.headers['content-security-policy'];
      assert.match(policy, /(^|; )script-src 'self'(;|$)/);
      assert.match(policy, /frame-ancestors 'none'/);
    }
  });
});

test('each script address can be overridden, and the policy then allows it', async () => {
  const env = {
    TAILWIND_URL: 'https://cdn.jsdelivr.net/npm/@tailwindcss/browser@4',
    HTMX_URL: 'https://unpkg.com/htmx.org@1.9.6',
    HYPERSCRIPT_URL: '/local/hyperscript.js',
  };
  const relay = await startRelay({ env });
  try {
    const res = await get(relay, '/');
    assert.deepEqual(scriptSources(res.body.toString()), [env.TAILWIND_URL, env.HTMX_URL, env.HYPERSCRIPT_URL]);
    assert.match(res.headers['content-security-policy'],
      /script-src 'self' https:\/\/cdn\.jsdelivr\.net\/npm\/@tailwindcss\/browser@4 https:\/\/unpkg\.com\/htmx\.org@1\.9\.6;/);
  } finally {
    await relay.close();
  }
});
