// Access control against the real binary: one key is one member whatever its spelling,
// outsiders' deletion requests reach no subscriber, logins expire, and a membership
// change whose file write fails is undone.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { schnorr } from '@noble/curves/secp256k1.js';
import { npubEncode } from 'nostr-tools/nip19';
import { startRelay, keyPair, sign, connect, plain } from './lib/harness.mjs';
import { loginTemplate, cookieFor, loginCookie as login } from './lib/web_login.mjs';
import {
  request, page, invite, removeMember as remove, members, hasInviteForm, assertErrorReply,
} from './lib/web.mjs';

const now = () => Math.floor(Date.now() / 1000);
const upper = (hex) => hex.toUpperCase();

// An event signed over exactly the pubkey text given (nostr-tools will only write lower
// case): the id is the hash of that serialisation, the signature verifies for its bytes.
function signedAs(sk, pubkeyText, template) {
  const ev = { created_at: now(), tags: [], content: '', ...template, pubkey: pubkeyText };
  const serialized = JSON.stringify([0, ev.pubkey, ev.created_at, ev.kind, ev.tags, ev.content]);
  ev.id = createHash('sha256').update(serialized).digest('hex');
  ev.sig = Buffer.from(schnorr.sign(Buffer.from(ev.id, 'hex'), sk)).toString('hex');
  return ev;
}

const linkSaysLogin = (body) => body.includes('on load set my innerText to "login"');
const removable = (body, pk) => body.includes(`data-remove='true' data-value='${pk}'`);
const assertRefused = (res, message) => assertErrorReply(res, 500, message);

describe('one key is one member, whatever its spelling', () => {
  let relay;
  let ws;
  let rootCookie;
  before(async () => {
    const root = keyPair();
    // The operator's key set in capitals is the same root.
    relay = await startRelay({ root, env: { RELAY_PUBKEY: upper(root.pk) } });
    ws = await connect(relay.url);
    rootCookie = login(relay, relay.root);
  });
  after(async () => { await ws.close(); await relay.close(); });

  test('the root set in capitals is the root, in lower case', async () => {
    const info = await request(relay, 'GET', '/', { headers: { Accept: 'application/nostr+json' } });
    assert.equal(JSON.parse(info.body).pubkey, relay.root.pk);
    assert.deepEqual(members(relay), { [relay.root.pk]: '' });
    assert.ok(hasInviteForm(await page(relay, '/', rootCookie)));
  });

  test('a second spelling is refused, removal removes the one member, and it stays out', async () => {
    const a = keyPair();
    const b = keyPair();
    const v = keyPair();
    assert.equal((await invite(relay, rootCookie, a.pk)).status, 200);
    assert.equal((await invite(relay, rootCookie, upper(b.pk))).status, 200);
    assert.equal(members(relay)[b.pk], relay.root.pk, 'an invite by hex is stored in lower case');
    const aCookie = login(relay, a);
    const bCookie = login(relay, b);

    // A invites V; B tries V in capitals; A tries its own key in capitals.
    assert.equal((await invite(relay, aCookie, v.pk)).status, 200);
    assertRefused(await invite(relay, bCookie, upper(v.pk)),
      `failed to add to whitelist: pubkey already in whitelist: ${v.pk}`);
    assertRefused(await invite(relay, aCookie, upper(a.pk)),
      `failed to add to whitelist: pubkey already in whitelist: ${a.pk}`);
    const file = members(relay);
    assert.deepEqual(Object.keys(file).filter((k) => k.toLowerCase() === v.pk), [v.pk]);
    assert.equal(file[v.pk], a.pk);

    // A member's event is refused when its key, id or signature is not lower-case hex.
    const spelt = signedAs(v.sk, upper(v.pk), { kind: 1, content: 'spelt in capitals' });
    assert.equal((await ws.publish(spelt))[3], 'error: failed to verify signature');
    const lowerNote = sign(v.sk, { kind: 1, content: 'as NIP-01 spells it' });
    const idInCapitals = { ...lowerNote, id: upper(lowerNote.id) };
    assert.deepEqual((await ws.publish(idInCapitals)).slice(2), [false, 'invalid: id is computed incorrectly']);
    const sigInCapitals = { ...lowerNote, sig: upper(lowerNote.sig) };
    assert.deepEqual((await ws.publish(sigInCapitals)).slice(2), [false, 'error: failed to verify signature']);
    assert.deepEqual((await ws.publish(lowerNote)).slice(2), [true, '']);

    // The root removes V, naming it in capitals: the one member goes.
    const res = await remove(relay, rootCookie, upper(v.pk));
    assert.equal(res.status, 200, res.body);
    assert.ok(!res.body.includes(npubEncode(v.pk)));
    assert.equal(members(relay)[v.pk], undefined);

    // V cannot publish in either spelling, nor act on the pages by logging in in capitals.
    const after = sign(v.sk, { kind: 1, content: 'removed' });
    assert.deepEqual((await ws.publish(after)).slice(2), [false, 'blocked: not authorized']);
    const spelt2 = signedAs(v.sk, upper(v.pk), { kind: 1, content: 'removed, in capitals' });
    assert.deepEqual((await ws.publish(spelt2)).slice(2), [false, 'error: failed to verify signature']);
    const vCookie = cookieFor(signedAs(v.sk, upper(v.pk), loginTemplate(relay)));
    assertRefused(await invite(relay, vCookie, keyPair().pk),
      `failed to add to whitelist: pubkey ${v.pk} doesn't have permission to invite`);
    const stored = await ws.req('stored', { ids: [lowerNote.id, spelt.id, spelt2.id] });
    assert.deepEqual(stored.map((e) => e.id), [lowerNote.id], 'only the lower-case note was stored');
  });
});

describe('a membership file holding one key in two spellings', () => {
  let relay;
  const a = keyPair();
  const v = keyPair();
  const w = keyPair();
  before(async () => {
    const root = keyPair();
    const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-e2e-'));
    // Written before keys were held in lower case: V invited by A, and again in capitals
    // by the root; V's invitee names V in capitals.
    writeFileSync(path.join(dir, 'users.json'), `{"${root.pk}":"","${a.pk}":"${upper(root.pk)}",` +
      `"${v.pk}":"${a.pk}","${upper(v.pk)}":"${root.pk}","${w.pk}":"${upper(v.pk)}"}`);
    relay = await startRelay({ root, dir });
  });
  after(async () => { await relay.close(); });

  test('is read as one member, the first entry winning, and logged', async () => {
    const ws = await connect(relay.url);
    try {
      const profile = sign(v.sk, { kind: 0, content: JSON.stringify({ name: 'vee' }) });
      assert.deepEqual((await ws.publish(profile)).slice(2), [true, '']);
      // A report filed naming the member in capitals names the member.
      const report = sign(keyPair().sk, { kind: 1985, tags: [['p', upper(v.pk), 'spam']], content: 'rude' });
      assert.deepEqual((await ws.publish(report)).slice(2), [true, '']);
    } finally {
      await ws.close();
    }
    await new Promise((r) => setTimeout(r, 100));
    assert.match(plain(relay.out.stderr), new RegExp(`"${upper(v.pk)}" \\(invited by "${relay.root.pk}"\\) is a key listed before in another spelling; the first entry is kept`));

    const rootCookie = login(relay, relay.root);
    const aCookie = login(relay, a);
    const tree = await page(relay, '/', aCookie);
    assert.equal(tree.split('>vee</span>').length - 1, 1, tree);
    assert.ok(removable(tree, v.pk) && removable(tree, w.pk), 'A, its first inviter, may remove V and W');
    assert.ok(!tree.includes(upper(v.pk)));

    const reports = await page(relay, '/reports', rootCookie);
    assert.ok(reports.includes('the member '), reports);
    assert.ok(reports.includes('>vee</span>'), reports);

    const res = await remove(relay, aCookie, upper(v.pk));
    assert.equal(res.status, 200, res.body);
    assert.deepEqual(members(relay), { [relay.root.pk]: '', [a.pk]: relay.root.pk },
      'V and its subtree gone, the file written back in lower case');
  });
});

describe("an outsider's deletion request", () => {
  let relay;
  before(async () => { relay = await startRelay(); });
  after(async () => { await relay.close(); });

  test('is carried out for its own events but reaches no subscriber; a member\'s does', async () => {
    const publisher = await connect(relay.url);
    const everything = await connect(relay.url);
    const deletions = await connect(relay.url);
    try {
      const note = sign(relay.root.sk, { kind: 1, content: 'reported' });
      assert.deepEqual((await publisher.publish(note)).slice(2), [true, '']);
      const outsider = keyPair();
      const report = sign(outsider.sk, { kind: 1985, tags: [['e', note.id, 'spam']] });
      assert.deepEqual((await publisher.publish(report)).slice(2), [true, '']);
      await everything.req('all', {});
      await deletions.req('dels', { kinds: [5] });

      const requests = [
        sign(outsider.sk, { kind: 5, tags: [['e', report.id]] }),
        sign(outsider.sk, { kind: 5, content: 'x'.repeat(400000) }),
        sign(outsider.sk, { kind: 5, tags: [['e', 'f'.repeat(64)]] }),
      ];
      for (const request of requests) assert.deepEqual((await publisher.publish(request)).slice(2), [true, '']);
      assert.deepEqual(await publisher.req('withdrawn', { ids: [report.id] }), [], 'its report is withdrawn');

      const own = sign(relay.root.sk, { kind: 5, tags: [['e', note.id]] });
      assert.deepEqual((await publisher.publish(own)).slice(2), [true, '']);
      for (const sub of [everything, deletions]) {
        const m = await sub.next((x) => x[0] === 'EVENT');
        assert.equal(m[2].id, own.id, "the member's request is broadcast");
        assert.deepEqual(await sub.drain(200), [], "and none of the outsider's");
      }
    } finally {
      await Promise.all([publisher.close(), everything.close(), deletions.close()]);
    }
  });
});

describe('a login expires', () => {
  let relay;
  let brief;
  before(async () => {
    [relay, brief] = await Promise.all([startRelay(), startRelay({ env: { LOGIN_MAX_AGE: '3600' } })]);
  });
  after(async () => { await Promise.all([relay.close(), brief.close()]); });

  test('at the edges of the age window and in the future', async () => {
    const week = 7 * 24 * 3600;
    // A minute's margin each side of every edge: the clocks run on while the test does.
    const cases = [
      [relay, 'just within the default 7 days', now() - week + 60, true],
      [relay, 'just past the default 7 days', now() - week - 60, false],
      [relay, 'dated 1970', 1, false],
      [relay, 'dated 2001', 978307200, false],
      [relay, 'dated 2100', 4102444800, false],
      [relay, 'nine minutes ahead', now() + 540, true],
      [relay, 'eleven minutes ahead', now() + 660, false],
      [brief, 'within LOGIN_MAX_AGE', now() - 3600 + 60, true],
      [brief, 'past LOGIN_MAX_AGE', now() - 3600 - 60, false],
    ];
    for (const [r, name, createdAt, loggedIn] of cases) {
      const cookie = login(r, r.root, { created_at: createdAt });
      const body = await page(r, '/', cookie);
      assert.equal(hasInviteForm(body), loggedIn, name);
      assert.equal(linkSaysLogin(body), !loggedIn, `${name}: the link reads "login" again`);
      const res = await invite(r, cookie, keyPair().pk);
      assert.equal(res.status, loggedIn ? 200 : 500, `${name}: ${res.body}`);
    }
  });
});

describe('a membership change whose file write fails', () => {
  let relay;
  before(async () => { relay = await startRelay(); });
  after(async () => { await relay.close(); });

  test('is undone: the answer, the tree and the file agree', async () => {
    const rootCookie = login(relay, relay.root);
    const a = keyPair();
    const b = keyPair();
    const c = keyPair();
    assert.equal((await invite(relay, rootCookie, a.pk)).status, 200);
    const before = readFileSync(path.join(relay.dir, 'users.json'), 'utf8');

    // Even root cannot create a file where a non-empty directory stands.
    const tmp = path.join(relay.dir, 'users.json.tmp');
    mkdirSync(tmp);
    writeFileSync(path.join(tmp, 'x'), '');
    assertRefused(await invite(relay, rootCookie, b.pk), `failed to add to whitelist: open ${tmp}: File exists`);
    assertRefused(await remove(relay, rootCookie, a.pk), `failed to remove from whitelist: open ${tmp}: File exists`);

    const tree = await page(relay, '/', rootCookie);
    assert.ok(!tree.includes(npubEncode(b.pk)), 'the refused invitation is not in the tree');
    assert.ok(tree.includes(npubEncode(a.pk)), 'the refused removal is not either');
    assert.equal(readFileSync(path.join(relay.dir, 'users.json'), 'utf8'), before);
    const ws = await connect(relay.url);
    try {
      assert.deepEqual((await ws.publish(sign(b.sk, { kind: 1 }))).slice(2), [false, 'blocked: not authorized']);
      assert.deepEqual((await ws.publish(sign(a.sk, { kind: 1 }))).slice(2), [true, '']);
    } finally {
      await ws.close();
    }
    assert.match(plain(relay.out.stderr), /membership file not written, change undone: open .*users\.json\.tmp: File exists/);

    rmSync(tmp, { recursive: true });
    assert.equal((await invite(relay, rootCookie, c.pk)).status, 200);
    assert.deepEqual(members(relay), { [relay.root.pk]: '', [a.pk]: relay.root.pk, [c.pk]: relay.root.pk });
  });
});
