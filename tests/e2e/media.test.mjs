// Media on the relay's own port, as members' clients use it through blossom-client-sdk:
// upload, the upload check, ranged fetches, list and delete; the refusals with their
// reasons; types sniffed from the bytes and active content kept off the origin; shared
// blobs and their owners; a removed member's media; members-only reading.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  createDeleteAuth, createDownloadAuth, createListAuth, createUploadAuth, encodeAuthorizationHeader,
} from 'blossom-client-sdk';
import { Actions } from 'blossom-client-sdk';
import { connect, freePort, keyPair, plain, sign, startRelay } from './lib/harness.mjs';
import { invite, request } from './lib/web.mjs';
import { loginCookie } from './lib/web_login.mjs';

const now = () => Math.floor(Date.now() / 1000);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const signer = (key) => async (draft) => sign(key.sk, draft);
// The smallest PNG: a 1x1 transparent pixel.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64');

async function withMembers(env, count, fn) {
  const relay = await startRelay({ env });
  try {
    const cookie = loginCookie(relay, relay.root);
    const members = [];
    for (let i = 0; i < count; i++) {
      const k = keyPair();
      assert.equal((await invite(relay, cookie, k.pk)).status, 200);
      members.push(k);
    }
    await fn(relay, members);
  } finally {
    await relay.close();
  }
}

function upload(relay, key, body, authOverrides = {}) {
  const hash = sha256(body);
  const auth = sign(key.sk, {
    kind: 24242, content: 'Upload',
    tags: [['t', 'upload'], ['x', hash], ['expiration', String(now() + 600)]],
    ...authOverrides,
  });
  return fetch(`${relay.http}/upload`, {
    method: 'PUT', body, headers: { Authorization: encodeAuthorizationHeader(auth) },
  });
}

async function uploadOk(relay, key, body) {
  const res = await upload(relay, key, body);
  assert.equal(res.status, 200, res.headers.get('x-reason'));
  return res.json();
}

function blobFiles(relay) {
  const dir = path.join(relay.dir, 'media');
  return readdirSync(dir).filter((d) => d !== 'tmp').flatMap((d) => readdirSync(path.join(dir, d)));
}

test('a member uploads, checks, fetches in ranges, lists and deletes with the Blossom client', async () => {
  await withMembers({}, 1, async (relay, [alice]) => {
    const body = Buffer.concat([PNG, Buffer.alloc(5000, 7)]);
    const hash = sha256(body);
    const desc = await Actions.uploadBlob(relay.http, new Blob([body]), {
      onAuth: (server, sha) => createUploadAuth(signer(alice), sha),
    });
    assert.equal(desc.sha256, hash);
    assert.equal(desc.size, body.length);
    assert.equal(desc.type, 'image/png');
    assert.equal(desc.url, `${relay.http}/${hash}.png`);
    assert.ok(Math.abs(desc.uploaded - now()) < 60);
    assert.deepEqual(blobFiles(relay), [hash]);
    assert.deepEqual(readdirSync(path.join(relay.dir, 'media', 'tmp')), []);

    const head = await fetch(`${relay.http}/${hash}`, { method: 'HEAD' });
    assert.equal(head.status, 200);
    for (const [name, value] of [
      ['content-type', 'image/png'], ['content-length', String(body.length)], ['accept-ranges', 'bytes'],
      ['etag', `"${hash}"`], ['access-control-allow-origin', '*'], ['x-content-type-options', 'nosniff'],
      ['cache-control', 'public, max-age=31536000, immutable'],
    ]) assert.equal(head.headers.get(name), value, name);
    assert.equal(head.headers.get('content-disposition'), null);

    const whole = await fetch(desc.url);
    assert.deepEqual(Buffer.from(await whole.arrayBuffer()), body);
    const ranges = [
      ['bytes=0-9', 206, body.subarray(0, 10), `bytes 0-9/${body.length}`],
      ['bytes=100-', 206, body.subarray(100), `bytes 100-${body.length - 1}/${body.length}`],
      ['bytes=-5', 206, body.subarray(body.length - 5), `bytes ${body.length - 5}-${body.length - 1}/${body.length}`],
      [`bytes=${body.length}-`, 416, null, `bytes */${body.length}`],
    ];
    for (const [range, status, bytes, contentRange] of ranges) {
      const res = await fetch(desc.url, { headers: { Range: range } });
      assert.equal(res.status, status, range);
      assert.equal(res.headers.get('content-range'), contentRange, range);
      if (bytes) assert.deepEqual(Buffer.from(await res.arrayBuffer()), bytes, range);
    }
    assert.equal((await fetch(desc.url, { headers: { 'If-None-Match': `"${hash}"` } })).status, 304);

    const preflight = await fetch(`${relay.http}/upload`, {
      method: 'OPTIONS',
      headers: { Origin: 'https://client.example', 'Access-Control-Request-Method': 'PUT' },
    });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers.get('access-control-allow-origin'), '*');
    assert.match(preflight.headers.get('access-control-allow-methods'), /PUT/);
    assert.match(preflight.headers.get('access-control-allow-headers'), /Authorization/);

    const listed = await Actions.listBlobs(relay.http, alice.pk, { auth: await createListAuth(signer(alice)) });
    assert.deepEqual(listed.map((b) => b.sha256), [hash]);
    assert.equal(listed[0].url, desc.url);
    const later = await Actions.listBlobs(relay.http, alice.pk, {
      since: now() + 100, auth: await createListAuth(signer(alice)),
    });
    assert.deepEqual(later, []);

    assert.equal(await Actions.deleteBlob(relay.http, hash, { auth: await createDeleteAuth(signer(alice), hash) }), true);
    const gone = await fetch(desc.url);
    assert.equal(gone.status, 404);
    assert.equal(gone.headers.get('x-reason'), 'blob not found');
    assert.deepEqual(blobFiles(relay), []);
    assert.match(relay.out.stdout, /media: blob uploaded/);
    assert.match(relay.out.stdout, /media: blob deleted/);
  });
});

test('uploads that cannot be taken are refused with the reason, and leave nothing behind', async () => {
  const metricsPort = await freePort();
  await withMembers({ MEDIA_MAX_BLOB_SIZE: '4096', METRICS_ADDR: `127.0.0.1:${metricsPort}` }, 1, async (relay, [alice]) => {
    const outsider = keyPair();
    const body = Buffer.from('a note to keep\n');
    const cases = [
      { name: 'an outsider', key: outsider, status: 403, reason: /for members/ },
      { name: 'a wrong x', key: alice, auth: { tags: [['t', 'upload'], ['x', sha256('other')], ['expiration', String(now() + 600)]] }, status: 403, reason: /does not name this blob/ },
      { name: 'an expired authorization', key: alice, auth: { tags: [['t', 'upload'], ['x', sha256(body)], ['expiration', String(now() - 1)]] }, status: 401, reason: /expired/ },
      { name: 'one without expiration', key: alice, auth: { tags: [['t', 'upload'], ['x', sha256(body)]] }, status: 401, reason: /no expiration/ },
      { name: 'a future authorization', key: alice, auth: { created_at: now() + 3600 }, status: 401, reason: /future/ },
      { name: 'another verb', key: alice, auth: { tags: [['t', 'delete'], ['x', sha256(body)], ['expiration', String(now() + 600)]] }, status: 401, reason: /not for upload/ },
      { name: 'another server', key: alice, auth: { tags: [['t', 'upload'], ['x', sha256(body)], ['server', 'cdn.example'], ['expiration', String(now() + 600)]] }, status: 401, reason: /another server/ },
      { name: 'a body past the bound', key: alice, body: Buffer.alloc(100000, 1), status: 413, reason: /larger than this relay takes \(4096 bytes/ },
    ];
    for (const c of cases) {
      const res = await upload(relay, c.key, c.body ?? body, c.auth);
      assert.equal(res.status, c.status, c.name);
      assert.match(res.headers.get('x-reason') ?? '', c.reason, c.name);
      assert.equal(res.headers.get('access-control-allow-origin'), '*', c.name);
    }
    const noAuth = await fetch(`${relay.http}/upload`, { method: 'PUT', body });
    assert.equal(noAuth.status, 401);
    assert.equal(noAuth.headers.get('x-reason'), 'missing Authorization header');

    // A chunked body has no length to refuse up front; it is cut off at the bound.
    const auth = await createUploadAuth(signer(alice), sha256(Buffer.alloc(100000, 2)));
    const chunked = await fetch(`${relay.http}/upload`, {
      method: 'PUT', duplex: 'half', headers: { Authorization: encodeAuthorizationHeader(auth) },
      body: new ReadableStream({ start(c) { c.enqueue(Buffer.alloc(50000, 2)); c.enqueue(Buffer.alloc(50000, 2)); c.close(); } }),
    }).catch((e) => e);
    if (!(chunked instanceof Error)) assert.equal(chunked.status, 413);

    // BUD-06: the same checks without the body.
    const check = (key, headers) => createUploadAuth(signer(key), sha256(body)).then((a) => fetch(`${relay.http}/upload`, {
      method: 'HEAD',
      headers: { Authorization: encodeAuthorizationHeader(a), 'X-SHA-256': sha256(body), 'X-Content-Type': 'text/plain', ...headers },
    }));
    assert.equal((await check(alice, { 'X-Content-Length': String(body.length) })).status, 200);
    const big = await check(alice, { 'X-Content-Length': '5000' });
    assert.equal(big.status, 413);
    assert.match(big.headers.get('x-reason'), /larger/);
    assert.equal((await check(outsider, { 'X-Content-Length': '10' })).status, 403);
    assert.equal((await check(alice, {})).status, 411);

    assert.deepEqual(blobFiles(relay), []);
    assert.deepEqual(readdirSync(path.join(relay.dir, 'media', 'tmp')), []);

    const metrics = await (await fetch(`http://127.0.0.1:${metricsPort}/metrics`)).text();
    const count = (name) => Number(metrics.match(new RegExp(`^${name.replace(/[{}]/g, '\\$&')} (\\S+)$`, 'm'))?.[1] ?? 0);
    assert.equal(count('tiervale_media_uploads_total'), 0);
    assert.equal(count('tiervale_media_refusals_total{reason="outsider"}'), 2);
    assert.equal(count('tiervale_media_refusals_total{reason="auth"}'), 7);
    assert.ok(count('tiervale_media_refusals_total{reason="size"}') >= 2);
  });
});

test('types come from the bytes; what a browser would run is served as a sandboxed attachment', async () => {
  await withMembers({}, 1, async (relay, [alice]) => {
    const cases = [
      { name: 'html', body: '<!DOCTYPE html><html><body><script>alert(document.cookie)</script></body></html>\n', type: /^text\/html/, attachment: true },
      { name: 'svg', body: '<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>\n', type: /svg|xml/, attachment: true },
      { name: 'png', body: PNG, type: /^image\/png$/, attachment: false },
      { name: 'text', body: 'just words, nothing to run\n', type: /^text\/plain$/, attachment: false },
    ];
    for (const c of cases) {
      const desc = await uploadOk(relay, alice, Buffer.from(c.body));
      const res = await fetch(`${relay.http}/${desc.sha256}`);
      assert.match(res.headers.get('content-type'), c.type, c.name);
      assert.equal(res.headers.get('x-content-type-options'), 'nosniff', c.name);
      if (c.attachment) {
        assert.match(res.headers.get('content-disposition'), /^attachment/, c.name);
        assert.equal(res.headers.get('content-security-policy'), 'sandbox', c.name);
      } else {
        assert.equal(res.headers.get('content-disposition'), null, c.name);
      }
    }
  });
});

test('a blob two members upload is stored once; it goes with its last owner, or with a moderator above them', async () => {
  await withMembers({ MEDIA_MAX_MEMBER_BYTES: '20000' }, 2, async (relay, [alice, bob]) => {
    const body = Buffer.alloc(8000, 3);
    const hash = sha256(body);
    await uploadOk(relay, alice, body);
    await uploadOk(relay, bob, body);
    assert.deepEqual(blobFiles(relay), [hash]);
    const del = async (key, h = hash) => {
      const auth = sign(key.sk, { kind: 24242, tags: [['t', 'delete'], ['x', h], ['expiration', String(now() + 60)]] });
      return fetch(`${relay.http}/${h}.bin`, { method: 'DELETE', headers: { Authorization: encodeAuthorizationHeader(auth) } });
    };
    assert.equal((await del(alice)).status, 200);
    assert.equal((await fetch(`${relay.http}/${hash}`)).status, 200, 'bob still owns it');
    // alice no longer owns it and has no authority over bob
    const refused = await del(alice);
    assert.equal(refused.status, 403);
    assert.match(refused.headers.get('x-reason'), /not allowed/);
    assert.equal((await del(bob)).status, 200);
    assert.equal((await fetch(`${relay.http}/${hash}`)).status, 404);
    assert.deepEqual(blobFiles(relay), []);

    // A member's quota counts what it holds; the root answers only to the directory's total.
    await uploadOk(relay, alice, Buffer.alloc(15000, 4));
    const over = await upload(relay, alice, Buffer.alloc(6000, 5));
    assert.equal(over.status, 413);
    assert.match(over.headers.get('x-reason'), /quota/);
    await uploadOk(relay, relay.root, Buffer.alloc(30000, 6));

    // The root, above everyone, deletes a member's blob.
    const aliceBlob = sha256(Buffer.alloc(15000, 4));
    assert.equal((await del(relay.root, aliceBlob)).status, 200);
    assert.equal((await fetch(`${relay.http}/${aliceBlob}`)).status, 404);
  });
});

test("removing a member with its events removes the blobs only it owns", async () => {
  await withMembers({}, 2, async (relay, [alice, bob]) => {
    const own = await uploadOk(relay, alice, Buffer.from('alice only\n'));
    const shared = await uploadOk(relay, alice, Buffer.from('both of us\n'));
    await uploadOk(relay, bob, Buffer.from('both of us\n'));
    const res = await request(relay, 'POST', '/remove-from-whitelist', {
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Cookie: loginCookie(relay, relay.root) },
      body: `pubkey=${alice.pk}&delete-events=on`,
    });
    assert.equal(res.status, 200);
    assert.equal((await fetch(own.url)).status, 404);
    assert.equal((await fetch(shared.url)).status, 200);
    assert.deepEqual(blobFiles(relay), [shared.sha256]);
    assert.match(plain(relay.out.stdout), /media: removed members' blobs deleted blobs=1 dropped=2 keys=/);
  });
});

test('the reports page shows the media a reported note links to, and a moderator deletes it there', async () => {
  await withMembers({}, 2, async (relay, [alice, bob]) => {
    const desc = await uploadOk(relay, alice, PNG);
    const note = sign(alice.sk, { kind: 1, content: `look ${desc.url} and https://elsewhere.example/${'c'.repeat(64)}.png` });
    const report = sign(bob.sk, { kind: 1984, content: 'not for here', tags: [['e', note.id, 'spam'], ['p', alice.pk]] });
    const c = await connect(relay.url);
    for (const ev of [note, report]) assert.equal((await c.publish(ev))[2], true);
    await c.close();

    const asBob = (await request(relay, 'GET', '/reports', { headers: { Cookie: loginCookie(relay, bob) } })).body;
    assert.match(asBob, /media it links to/);
    assert.ok(asBob.includes(`href='/${desc.sha256}.png'`), 'a link to the blob');
    assert.ok(!asBob.includes('/reports/delete-blob'), 'bob has no authority over alice');
    const cookie = loginCookie(relay, relay.root);
    const asRoot = (await request(relay, 'GET', '/reports', { headers: { Cookie: cookie } })).body;
    assert.ok(asRoot.includes("hx-post='/reports/delete-blob'"));
    assert.equal(asRoot.split("hx-post='/reports/delete-blob'").length - 1, 1, 'a blob stored elsewhere is not shown');

    const post = (who, blob) => request(relay, 'POST', '/reports/delete-blob', {
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Cookie: loginCookie(relay, who) },
      body: new URLSearchParams({ blob, report: report.id }).toString(),
    });
    const refused = await post(bob, desc.sha256);
    assert.equal(refused.status, 403);
    assert.match(refused.body, /^failed to delete the file: not allowed/);
    const done = await post(relay.root, desc.sha256);
    assert.equal(done.status, 200);
    assert.match(done.body, /media file deleted/);
    assert.equal((await fetch(desc.url)).status, 404);
    assert.equal((await post(relay.root, desc.sha256)).status, 404);
    assert.match(plain(relay.out.stdout), /moderation: blob deleted by=/);
  });
});

test('with MEDIA_READ_ACCESS=members a fetch needs a member\'s authorization', async () => {
  await withMembers({ MEDIA_READ_ACCESS: 'members' }, 1, async (relay, [alice]) => {
    const desc = await uploadOk(relay, alice, PNG);
    const bare = await fetch(desc.url);
    assert.equal(bare.status, 401);
    assert.equal(bare.headers.get('x-reason'), 'missing Authorization header');
    const asMember = await Actions.downloadBlob(relay.http, desc.sha256, {
      auth: await createDownloadAuth(signer(alice), desc.sha256),
    });
    assert.equal(asMember.status, 200);
    assert.equal(asMember.headers.get('cache-control'), 'private, max-age=31536000, immutable');
    const outsider = keyPair();
    const asOutsider = await fetch(desc.url, {
      headers: { Authorization: encodeAuthorizationHeader(await createDownloadAuth(signer(outsider), desc.sha256)) },
    });
    assert.equal(asOutsider.status, 403);
  });
});

// An upload as curl sends a large one: the body only after the relay's 100 Continue.
function uploadAfterContinue(relay, key, body) {
  const auth = sign(key.sk, {
    kind: 24242, tags: [['t', 'upload'], ['x', sha256(body)], ['expiration', String(now() + 600)]],
  });
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: relay.port, method: 'PUT', path: '/upload',
      headers: { Authorization: encodeAuthorizationHeader(auth), 'Content-Length': body.length, Expect: '100-continue' },
    }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('continue', () => req.end(body));
    req.on('error', reject);
  });
}

test('a large upload is streamed to disk whole; a file without a record goes at the next start', async () => {
  await withMembers({}, 1, async (relay, [alice]) => {
    const body = Buffer.alloc(24 << 20);
    for (let i = 0; i < body.length; i += 4096) body.writeUInt32LE(i, i);
    const res = await uploadAfterContinue(relay, alice, body);
    assert.equal(res.status, 200, res.body);
    const desc = JSON.parse(res.body);
    assert.equal(desc.sha256, sha256(body));
    const got = Buffer.from(await (await fetch(desc.url)).arrayBuffer());
    assert.equal(sha256(got), desc.sha256);
    assert.ok(existsSync(path.join(relay.dir, 'media', desc.sha256.slice(0, 2), desc.sha256)));

    // What a crash between a file's rename and its record would leave.
    await relay.stop();
    const orphan = 'ee'.repeat(32);
    mkdirSync(path.join(relay.dir, 'media', 'ee'), { recursive: true });
    writeFileSync(path.join(relay.dir, 'media', 'ee', orphan), 'no record names me');
    const again = await startRelay({ dir: relay.dir, root: relay.root, port: relay.port, keepDir: true });
    try {
      assert.deepEqual(blobFiles(again).sort(), [desc.sha256]);
      assert.equal((await fetch(desc.url, { method: 'HEAD' })).status, 200);
    } finally {
      await again.stop();
    }
  });
});
