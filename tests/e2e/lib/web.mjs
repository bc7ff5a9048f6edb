// The web interface as a test drives it: plain HTTP requests, the two membership actions
// and the membership file (login cookies: web_login.mjs).
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import path from 'node:path';

// One request with exactly the given headers; resolves with status, headers and body.
export function request(relay, method, urlPath, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: relay.port, method, path: urlPath, headers }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The page of urlPath, as the holder of cookie (if any) sees it.
export async function page(relay, urlPath, cookie) {
  return (await request(relay, 'GET', urlPath, { headers: cookie ? { Cookie: cookie } : {} })).body;
}

function postKey(relay, route, cookie, pubkey, extraHeaders) {
  return request(relay, 'POST', route, {
    headers: {
      'Content-Type': 'application/x-www-form-urlencoded',
      ...(cookie ? { Cookie: cookie } : {}),
      ...extraHeaders,
    },
    body: `pubkey=${encodeURIComponent(pubkey)}`,
  });
}

export function invite(relay, cookie, pubkey, extraHeaders = {}) {
  return postKey(relay, '/add-to-whitelist', cookie, pubkey, extraHeaders);
}

export function removeMember(relay, cookie, pubkey, extraHeaders = {}) {
  return postKey(relay, '/remove-from-whitelist', cookie, pubkey, extraHeaders);
}

export const members = (relay) => JSON.parse(readFileSync(path.join(relay.dir, 'users.json'), 'utf8'));
export const hasInviteForm = (body) => body.includes("hx-post='/add-to-whitelist'");

export function assertErrorReply(res, status, message) {
  assert.equal(res.status, status, res.body);
  assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
  assert.equal(res.headers['x-content-type-options'], 'nosniff');
  assert.equal(res.body, `${message}\n`);
}
