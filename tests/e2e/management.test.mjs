// Relay management from clients: JSON-RPC calls authorized by NIP-98, made as an admin
// page makes them (nostr-tools' getToken and fetch), with the invite tree's rights.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { npubEncode } from 'nostr-tools/nip19';
import WebSocket from 'ws';
import { getToken } from 'nostr-tools/nip98';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { finalizeEvent } from 'nostr-tools/pure';
import { startRelay, keyPair, sign, connect, plain, assertLogged } from './lib/harness.mjs';
import { loginCookie } from './lib/web_login.mjs';
import { request, invite, removeMember, members } from './lib/web.mjs';
import { rpc, rpcResult, rpcType, tokenFor } from './lib/management.mjs';

useWebSocketImplementation(WebSocket);

const now = () => Math.floor(Date.now() / 1000);
const error = (res) => res.body.error;

describe('methods and rights', () => {
  let relay;
  // root -> a -> a1, root -> b: a is a1's ancestor, b its inviter's sibling; o is nobody.
  const a = keyPair();
  const a1 = keyPair();
  const b = keyPair();
  const o = keyPair();
  before(async () => {
    relay = await startRelay({ env: { MAX_INVITES_PER_PERSON: '2' } });
    for (const [key, by] of [[a, relay.root], [b, relay.root], [a1, a]])
      assert.equal(await rpcResult(relay, by, 'allowpubkey', [key.pk, 'welcome']), true);
  });
  after(async () => { await relay.close(); });

  test('supportedmethods, for anyone the signature proves', async () => {
    const methods = ['supportedmethods', 'allowpubkey', 'unallowpubkey', 'listallowedpubkeys', 'banpubkey',
      'unbanpubkey', 'listbannedpubkeys', 'deletepubkeyevents', 'banevent', 'allowevent', 'listbannedevents',
      'listeventsneedingmoderation', 'stats'];
    for (const key of [relay.root, a, b, o]) {
      const res = await rpc(relay, key, 'supportedmethods');
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-type'), rpcType);
      assert.deepEqual(res.body, { result: methods });
    }
  });

  test('listallowedpubkeys: every member, with its inviter as the reason', async () => {
    const want = [
      { pubkey: relay.root.pk, reason: 'root of the invite tree' },
      { pubkey: a.pk, reason: `invited by ${npubEncode(relay.root.pk)}` },
      { pubkey: b.pk, reason: `invited by ${npubEncode(relay.root.pk)}` },
      { pubkey: a1.pk, reason: `invited by ${npubEncode(a.pk)}` },
    ].sort((x, y) => (x.pubkey < y.pubkey ? -1 : 1));
    for (const key of [relay.root, a, b, o]) assert.deepEqual(await rpcResult(relay, key, 'listallowedpubkeys'), want);
  });

  test('unallowpubkey: the ancestors only; the subtree goes with it', async () => {
    const below = keyPair();
    assert.equal(await rpcResult(relay, a1, 'allowpubkey', [npubEncode(below.pk)]), true);
    for (const key of [b, o, a1, below]) {
      const res = await rpc(relay, key, 'unallowpubkey', [a1.pk, 'spam']);
      assert.deepEqual(res.body, { error: 'not allowed: insufficient permissions to delete this' });
    }
    assert.equal(await rpcResult(relay, a, 'unallowpubkey', [a1.pk, 'spam']), true);
    assert.ok(!(a1.pk in members(relay)) && !(below.pk in members(relay)));
    assert.equal(await rpcResult(relay, a, 'allowpubkey', [a1.pk]), true);
    assert.equal(await rpcResult(relay, relay.root, 'unallowpubkey', [a1.pk]), true);
    assert.equal(await rpcResult(relay, a, 'allowpubkey', [a1.pk]), true);
    const root = await rpc(relay, relay.root, 'unallowpubkey', [relay.root.pk]);
    assert.deepEqual(root.body, { error: 'not allowed: insufficient permissions to delete this' });
  });

  test('allowpubkey: the tree page\'s rules and texts', async () => {
    const fresh = keyPair();
    const cases = [
      [o, [fresh.pk], `not allowed: pubkey ${o.pk} doesn't have permission to invite`],
      [a, [fresh.pk], 'not allowed: cannot invite more than 2'],
      [relay.root, [a.pk], `pubkey already in whitelist: ${a.pk}`],
      [relay.root, ['npub1broken'], 'invalid params: pubkey invalid: npub1broken'],
      [relay.root, [], 'invalid params: a public key is required'],
    ];
    assert.equal(await rpcResult(relay, a, 'allowpubkey', [keyPair().pk]), true);  // a's second
    for (const [key, params, want] of cases)
      assert.deepEqual((await rpc(relay, key, 'allowpubkey', params)).body, { error: want }, want);
    assert.equal(await rpcResult(relay, b, 'allowpubkey', [fresh.pk]), true);
  });

  test('stats: the root\'s alone, the figures tiervale stats prints', async () => {
    const stats = await rpcResult(relay, relay.root, 'stats');
    // The relay's own member-added events are stored.
    const added = stats.largest_kinds.find((k) => k.kind === 8000);
    assert.ok(added && added.events > 0 && stats.events >= added.events, JSON.stringify(stats));
    assert.equal(stats.layout_version > 0, true);
    assert.equal(stats.members, Object.keys(members(relay)).length);
    for (const name of ['kinds', 'largest_kinds', 'file_bytes', 'pages_used', 'page_size', 'highest_serial'])
      assert.ok(name in stats, name);
    for (const key of [a, b, o])
      assert.deepEqual((await rpc(relay, key, 'stats')).body, { error: 'not allowed: stats are the root\'s alone' });
  });

  test('other methods, bad params and bad bodies', async () => {
    assert.deepEqual((await rpc(relay, relay.root, 'blockip', ['1.2.3.4'])).body, { error: 'unsupported method' });
    assert.deepEqual((await rpc(relay, relay.root, 'allowpubkey', [1])).body,
      { error: 'invalid params: params must be an array of strings' });
    for (const [body, want] of [['{"method": ', /^invalid request: /], ['[1]', /^invalid request: the body must be a JSON object/],
      ['{"params": []}', /^invalid request: "method" must be a string/]]) {
      const res = await rpc(relay, relay.root, '', [], { body, authorization: tokenFor(relay, relay.root, body) });
      assert.equal(res.status, 400, body);
      assert.match(res.body.error, want);
    }
    // The token covers the body sent, not another.
    const res = await rpc(relay, relay.root, 'supportedmethods', [], { body: '{"method":"stats"}' });
    assert.equal(res.status, 401);
  });
});

describe('pubkey bans', () => {
  test('a ban keeps a key out through every door, across a restart, until its banner lifts it', async () => {
    const a = keyPair();
    const a1 = keyPair();
    const b = keyPair();
    const o = keyPair();
    const stranger = keyPair();
    let relay = await startRelay({ keepDir: true });
    const root = relay.root;
    try {
      for (const [key, by] of [[a, root], [b, root], [a1, a]])
        assert.equal(await rpcResult(relay, by, 'allowpubkey', [key.pk]), true);
      for (const key of [b, o, a1])
        assert.match(error(await rpc(relay, key, 'banpubkey', [a1.pk, 'spam'])), /^not allowed: /);
      assert.equal(await rpcResult(relay, a, 'banpubkey', [a1.pk, 'spam']), true);
      assert.ok(!(a1.pk in members(relay)));
      await assertLogged(relay.out, 'stdout', new RegExp(`INF moderation: pubkey banned by=${a.pk} pubkey=${a1.pk} reason=spam via=nip86`));
      await assertLogged(relay.out, 'stdout', new RegExp(`INF member removed by=${a.pk} pubkey=${a1.pk} removed=1 via=nip86`));

      // Outside the tree, the root's alone.
      assert.match(error(await rpc(relay, a, 'banpubkey', [stranger.pk])), /^not allowed: a key outside the tree/);
      assert.equal(await rpcResult(relay, root, 'banpubkey', [stranger.pk, 'known spammer']), true);

      await relay.stop();
      relay = await startRelay({ dir: relay.dir, root, keepDir: true });

      // Refused to others through the API and the page alike.
      assert.deepEqual((await rpc(relay, b, 'allowpubkey', [a1.pk])).body, { error: 'not allowed: pubkey is banned' });
      const page = await invite(relay, loginCookie(relay, b), a1.pk);
      assert.equal(page.status, 500);
      assert.equal(page.body, 'failed to add to whitelist: pubkey is banned\n');
      assert.ok(!(a1.pk in members(relay)));

      // Listed to those who may lift them; strangers see nothing.
      assert.deepEqual(await rpcResult(relay, a, 'listbannedpubkeys'), [{ pubkey: a1.pk, reason: 'spam' }]);
      assert.deepEqual(await rpcResult(relay, b, 'listbannedpubkeys'), []);
      assert.equal((await rpcResult(relay, root, 'listbannedpubkeys')).length, 2);
      assert.match(error(await rpc(relay, o, 'listbannedpubkeys')), /^not allowed: /);

      // Lifted by the banner's unban, by an ancestor's invitation, by the banner's invitation.
      assert.match(error(await rpc(relay, b, 'unbanpubkey', [a1.pk])), /^not allowed: /);
      assert.equal(await rpcResult(relay, a, 'unbanpubkey', [a1.pk]), true);
      assert.deepEqual((await rpc(relay, a, 'unbanpubkey', [a1.pk])).body, { error: 'no such ban' });
      assert.ok(!(a1.pk in members(relay)), 'lifting a ban invites nobody');
      assert.equal(await rpcResult(relay, b, 'allowpubkey', [a1.pk]), true);
      assert.equal(await rpcResult(relay, b, 'banpubkey', [a1.pk]), true);
      assert.equal(await rpcResult(relay, root, 'allowpubkey', [a1.pk]), true);
      assert.deepEqual((await rpcResult(relay, root, 'listbannedpubkeys')).map((e) => e.pubkey), [stranger.pk]);
      assert.equal(await rpcResult(relay, root, 'banpubkey', [a1.pk]), true);
      assert.equal((await invite(relay, loginCookie(relay, root), a1.pk)).status, 200);
      assert.deepEqual(await rpcResult(relay, root, 'listbannedpubkeys'), [{ pubkey: stranger.pk, reason: 'known spammer' }]);
      await assertLogged(relay.out, 'stdout', new RegExp(`INF moderation: pubkey ban lifted by=${root.pk} pubkey=${a1.pk} via=web`));
    } finally {
      await relay.stop();
      rmSync(relay.dir, { recursive: true, force: true });
    }
  });
});

describe('event bans and reports', () => {
  test('each method for the root, an ancestor, a sibling, an outsider and the author', async () => {
    const a = keyPair();
    const a1 = keyPair();
    const b = keyPair();
    const o = keyPair();
    const relay = await startRelay();
    const ws = await connect(relay.url);
    try {
      for (const [key, by] of [[a, relay.root], [b, relay.root], [a1, a]])
        assert.equal(await rpcResult(relay, by, 'allowpubkey', [key.pk]), true);
      const note = sign(a1.sk, { kind: 1, content: 'buy now' });
      assert.equal((await ws.publish(note))[2], true);
      const report = sign(o.sk, { kind: 1984, content: 'obvious spam', tags: [['e', note.id, 'spam'], ['p', a1.pk]] });
      assert.equal((await ws.publish(report))[2], true);

      const queue = [{ id: note.id, reason: 'spam: obvious spam' }];
      for (const [key, want] of [[relay.root, queue], [a, queue], [b, []], [o, []], [a1, []]])
        assert.deepEqual(await rpcResult(relay, key, 'listeventsneedingmoderation'), want);

      for (const key of [b, o, a1])
        assert.deepEqual((await rpc(relay, key, 'banevent', [note.id, 'spam'])).body,
          { error: 'not allowed: no authority over this' });
      assert.equal(await rpcResult(relay, a, 'banevent', [note.id, 'spam']), true);
      assert.deepEqual(await ws.req('gone', { ids: [note.id] }), []);
      assert.deepEqual(await ws.publish(note), ['OK', note.id, false, 'blocked: this event was removed by a moderator']);
      await assertLogged(relay.out, 'stdout', /INF moderation: event banned /);

      for (const [key, want] of [[relay.root, [{ id: note.id, reason: 'spam' }]], [a, [{ id: note.id, reason: 'spam' }]], [b, []]])
        assert.deepEqual(await rpcResult(relay, key, 'listbannedevents'), want);
      assert.match(error(await rpc(relay, o, 'listbannedevents')), /^not allowed: /);

      // An id the store does not hold: the root's alone.
      const unknown = 'ab'.repeat(32);
      assert.match(error(await rpc(relay, a, 'banevent', [unknown])), /^not allowed: only the root/);
      assert.equal(await rpcResult(relay, relay.root, 'banevent', [unknown, 'preemptive']), true);
      assert.deepEqual((await rpc(relay, a, 'banevent', ['xyz'])).body, { error: 'invalid params: event id invalid: xyz' });

      assert.match(error(await rpc(relay, b, 'allowevent', [note.id])), /^not allowed: /);
      assert.equal(await rpcResult(relay, a, 'allowevent', [note.id]), true);
      assert.equal((await ws.publish(note))[2], true);
      assert.equal((await rpcResult(relay, relay.root, 'stats')).bans, 1);
    } finally {
      await ws.close();
      await relay.close();
    }
  });
});

// A nostr-tools connection as key, answering the relay's AUTH itself.
async function nip43Client(relay, key) {
  const r = await Relay.connect(relay.url);
  r.onauth = async (template) => finalizeEvent(template, key.sk);
  return r;
}

// Runs attempt; when it meets auth-required, once more after the library's AUTH.
async function authenticated(r, attempt) {
  const first = await attempt();
  if (!String(first.closed ?? first.message ?? '').startsWith('auth-required:')) return first;
  await r.authPromise;
  return attempt();
}

async function inviteCode(relay, key) {
  const r = await nip43Client(relay, key);
  try {
    const answer = await authenticated(r, () => new Promise((resolve) => {
      const events = [];
      const sub = r.subscribe([{ kinds: [28935] }], {
        onevent: (e) => events.push(e),
        oneose: () => { resolve({ events }); sub.close(); },
        onclose: (closed) => resolve({ closed }),
      });
    }));
    assert.equal(answer.events?.length, 1, JSON.stringify(answer));
    return answer.events[0].tags.find((t) => t[0] === 'claim')[1];
  } finally {
    r.close();
  }
}

async function claim(relay, key, code) {
  const r = await nip43Client(relay, key);
  try {
    const join = finalizeEvent({ kind: 28934, created_at: now(), content: '', tags: [['-'], ['claim', code]] }, key.sk);
    return await authenticated(r, () => r.publish(join).then((message) => ({ ok: true, message }),
      (e) => ({ ok: false, message: e.message })));
  } finally {
    r.close();
  }
}

test('a join request of a banned key: refused for another member\'s code, welcome with the banner\'s', async () => {
  const a = keyPair();
  const a1 = keyPair();
  const b = keyPair();
  const relay = await startRelay();
  try {
    for (const [key, by] of [[a, relay.root], [b, relay.root], [a1, a]])
      assert.equal(await rpcResult(relay, by, 'allowpubkey', [key.pk]), true);
    assert.equal(await rpcResult(relay, a, 'banpubkey', [a1.pk, 'spam']), true);
    assert.deepEqual(await claim(relay, a1, await inviteCode(relay, b)), { ok: false, message: 'restricted: pubkey is banned' });
    assert.ok(!(a1.pk in members(relay)));
    assert.equal((await claim(relay, a1, await inviteCode(relay, a))).ok, true);
    assert.equal(members(relay)[a1.pk], a.pk);
    assert.deepEqual(await rpcResult(relay, relay.root, 'listbannedpubkeys'), []);
  } finally {
    await relay.close();
  }
});

describe('authorization', () => {
  let relay;
  before(async () => { relay = await startRelay(); });
  after(async () => { await relay.close(); });

  test('the relay URL in its http and ws forms, with or without the slash', async () => {
    const host = `127.0.0.1:${relay.port}`;
    for (const url of [`http://${host}/`, `http://${host}`, `ws://${host}/`, `ws://${host}`]) {
      const res = await rpc(relay, relay.root, 'supportedmethods', [], { url });
      assert.equal(res.status, 200, url);
    }
  });

  test('each failed check answers 401 naming it', async () => {
    const other = keyPair();
    const host = `127.0.0.1:${relay.port}`;
    const cases = [
      ['wrong u', { url: `http://elsewhere.example/` }, `wrong u tag: must be http://${host}/`],
      ['https for a plain relay', { url: `https://${host}/` }, 'wrong u tag'],
      ['wrong method', { tokenMethod: 'GET' }, 'wrong method tag: must be POST'],
      ['wrong payload hash', { payload: { method: 'stats', params: [] } }, 'wrong payload tag'],
      ['old', { edit: (t) => { t.created_at = now() - 120; } }, 'created_at is too old'],
      ['future', { edit: (t) => { t.created_at = now() + 120; } }, 'created_at is in the future'],
      ['upper-case signature', { spoil: (e) => { e.sig = e.sig.toUpperCase(); } }, 'signature is malformed'],
      ['another key\'s signature',
        { spoil: (e) => { e.sig = finalizeEvent({ ...e, tags: e.tags }, other.sk).sig; } }, 'signature is invalid'],
      ['no header', { authorization: '' }, 'missing Authorization header'],
      ['not a token', { authorization: 'Nostr %%%' }, 'Authorization is not base64'],
    ];
    for (const [name, options, want] of cases) {
      const res = await rpc(relay, relay.root, 'supportedmethods', [], options);
      assert.equal(res.status, 401, name);
      assert.equal(res.headers.get('content-type'), rpcType);
      assert.ok(res.body.error.startsWith(`unauthorized: ${want}`), `${name}: ${res.body.error}`);
    }
  });

  test('behind a trusted proxy that says https, the https and wss forms', async () => {
    const host = `127.0.0.1:${relay.port}`;
    const call = { method: 'supportedmethods', params: [] };
    for (const [url, status] of [[`https://${host}/`, 200], [`wss://${host}`, 200], [`http://${host}/`, 401]]) {
      const authorization = await getToken(url, 'POST', (t) => finalizeEvent(t, relay.root.sk), true, call);
      const res = await request(relay, 'POST', '/', {
        headers: { 'Content-Type': rpcType, Authorization: authorization, 'X-Forwarded-Proto': 'https' },
        body: JSON.stringify(call),
      });
      assert.equal(res.status, status, url);
    }
  });
});

describe('the route', () => {
  let relay;
  before(async () => { relay = await startRelay(); });
  after(async () => { await relay.close(); });

  test('other content types reach the pages; a large body is 413; a preflight is answered', async () => {
    const page = await request(relay, 'POST', '/', { headers: { 'Content-Type': 'application/json' }, body: '{}' });
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    const big = JSON.stringify({ method: 'supportedmethods', params: ['x'.repeat(70000)] });
    const res = await rpc(relay, relay.root, 'supportedmethods', [], { body: big, payload: JSON.parse(big) });
    assert.equal(res.status, 413);
    assert.match(res.body.error, /at most 65536 bytes/);
    const pre = await request(relay, 'OPTIONS', '/', {
      headers: { Origin: 'https://admin.example', 'Access-Control-Request-Method': 'POST',
        'Access-Control-Request-Headers': 'authorization,content-type' },
    });
    assert.equal(pre.status, 200);
    assert.equal(pre.headers['access-control-allow-origin'], '*');
    assert.match(pre.headers['access-control-allow-headers'], /Authorization/);
  });

  test('supported_nips lists 86 and 98', async () => {
    const info = await request(relay, 'GET', '/', { headers: { Accept: 'application/nostr+json' } });
    const nips = JSON.parse(info.body).supported_nips;
    assert.ok(nips.includes(86) && nips.includes(98), String(nips));
  });
});

describe('one change, two doors', () => {
  test('the API and the page write the same membership file and the same log lines', async () => {
    const root = keyPair();
    const x = keyPair();
    const y = keyPair();
    const viaPage = await startRelay({ root });
    const viaApi = await startRelay({ root });
    try {
      const cookie = loginCookie(viaPage, root);
      assert.equal((await invite(viaPage, cookie, x.pk)).status, 200);
      assert.equal((await invite(viaPage, cookie, y.pk)).status, 200);
      assert.equal((await removeMember(viaPage, cookie, y.pk)).status, 200);
      assert.equal(await rpcResult(viaApi, root, 'allowpubkey', [x.pk, 'a friend']), true);
      assert.equal(await rpcResult(viaApi, root, 'allowpubkey', [y.pk]), true);
      assert.equal(await rpcResult(viaApi, root, 'unallowpubkey', [y.pk]), true);
      const file = (relay) => readFileSync(path.join(relay.dir, 'users.json'), 'utf8');
      assert.equal(file(viaApi), file(viaPage));
      // The same lines but for the door they name, once the last of each has come.
      for (const relay of [viaApi, viaPage]) {
        await assertLogged(relay.out, 'stdout', new RegExp(`INF moderation: member removed by=${root.pk} .*member=${y.pk}`));
      }
      const changes = (relay, door) => plain(relay.out.stdout).split('\n')
        .filter((l) => / member (invited|removed) /.test(l)).map((l) => l.replace(/^\S+ /, '').replace(` via=${door}`, ''));
      assert.deepEqual(changes(viaApi, 'nip86'), [
        `INF member invited by=${root.pk} pubkey=${x.pk}`,
        `INF member invited by=${root.pk} pubkey=${y.pk}`,
        `INF member removed by=${root.pk} pubkey=${y.pk} removed=1`,
        `INF moderation: member removed by=${root.pk} deleted=0 keys=${y.pk} member=${y.pk} removed=1`,
      ]);
      assert.deepEqual(changes(viaApi, 'nip86'), changes(viaPage, 'web'));
    } finally {
      await viaPage.close();
      await viaApi.close();
    }
  });
});
