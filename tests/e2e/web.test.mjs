// The web interface over HTTP against the real binary: login cookies, inviting and
// removing members, the invite quota, cross-site refusal and the reports page.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { npubEncode } from 'nostr-tools/nip19';
import { startRelay, keyPair, sign, connect } from './lib/harness.mjs';
import { loginEvent, cookieFor } from './lib/web_login.mjs';
import { request, invite, removeMember, members, hasInviteForm, assertErrorReply } from './lib/web.mjs';

describe('web interface', () => {
  let relay;
  let rootCookie;
  before(async () => {
    relay = await startRelay();
    rootCookie = cookieFor(loginEvent(relay, relay.root));
  });
  after(async () => { await relay.close(); });

  test('the login cookie is accepted and refused as it should be', async () => {
    const stranger = keyPair();
    const root = relay.root;
    const noId = { ...loginEvent(relay, root) };
    delete noId.id;
    const cases = [
      ['no cookie', undefined, false],
      ['root logged in', rootCookie, true],
      ['quoted value', `nip98="${encodeURIComponent(JSON.stringify(loginEvent(relay, root)))}"`, true],
      ['absent id', cookieFor(noId), true],
      ['signed long ago', cookieFor(loginEvent(relay, root, { created_at: 1000 })), false],
      ['non-member still logged in', cookieFor(loginEvent(relay, stranger)), true],
      ['another domain', cookieFor(loginEvent(relay, root, { tags: [['domain', 'other.example']] })), false],
      ['first domain tag decides',
        cookieFor(loginEvent(relay, root, { tags: [['domain', 'x'], ['domain', relay.env.DOMAIN]] })), false],
      ['kind 1', cookieFor(loginEvent(relay, root, { kind: 1 })), false],
      ['tampered', cookieFor({ ...loginEvent(relay, root), content: 'changed' }), false],
      ['raw JSON is not a query component', `nip98=${JSON.stringify(loginEvent(relay, root))}`, false],
    ];
    for (const [name, cookie, loggedIn] of cases) {
      const res = await request(relay, 'GET', '/', { headers: cookie ? { Cookie: cookie } : {} });
      assert.equal(res.status, 200, name);
      assert.equal(res.headers['content-type'], 'text/html; charset=utf-8', name);
      assert.ok(res.body.startsWith('<!DOCTYPE html>\n'), name);
      // A logged-in viewer is named in the menu; only a member gets the invite form.
      assert.equal(res.body.includes("id='viewer'"), loggedIn, name);
      assert.equal(hasInviteForm(res.body), loggedIn && name !== 'non-member still logged in', name);
    }
  });

  test('inviting by npub and by hex', async () => {
    const a = keyPair();
    const b = keyPair();
    let res = await invite(relay, rootCookie, npubEncode(a.pk));
    assert.equal(res.status, 200, res.body);
    assert.ok(res.body.startsWith('\n<ul>'));
    assert.ok(res.body.includes(npubEncode(a.pk)));
    assert.equal(members(relay)[a.pk], relay.root.pk);

    res = await invite(relay, rootCookie, a.pk);
    assertErrorReply(res, 500, `failed to add to whitelist: pubkey already in whitelist: ${a.pk}`);

    res = await invite(relay, rootCookie, b.pk);
    assert.equal(res.status, 200, res.body);
    assert.equal(members(relay)[b.pk], relay.root.pk);

    res = await invite(relay, rootCookie, 'nsec1notakey');
    assertErrorReply(res, 500, 'failed to add to whitelist: pubkey invalid: nsec1notakey');

    // Anyone may look at the tree; a stranger sees neither form nor buttons.
    res = await request(relay, 'GET', '/missing/file.png');
    assert.equal(res.status, 200);
    assert.ok(res.body.includes(npubEncode(b.pk)));
    assert.ok(!res.body.includes('/remove-from-whitelist'));
  });

  test('removing a member takes its subtree, in the membership file too', async () => {
    const a = keyPair();
    const child = keyPair();
    const grandchild = keyPair();
    assert.equal((await invite(relay, rootCookie, a.pk)).status, 200);
    assert.equal((await invite(relay, rootCookie, child.pk)).status, 200);
    const childCookie = cookieFor(loginEvent(relay, child));
    assert.equal((await invite(relay, childCookie, grandchild.pk)).status, 200);

    let res = await removeMember(relay, childCookie, relay.root.pk);
    assertErrorReply(res, 500, 'failed to remove from whitelist: insufficient permissions to delete this');

    res = await removeMember(relay, rootCookie, child.pk);
    assert.equal(res.status, 200, res.body);
    assert.ok(!res.body.includes(npubEncode(child.pk)));
    assert.ok(!res.body.includes(npubEncode(grandchild.pk)));
    assert.ok(res.body.includes(npubEncode(a.pk)));
    const file = members(relay);
    assert.equal(file[child.pk], undefined);
    assert.equal(file[grandchild.pk], undefined);
    assert.equal(file[a.pk], relay.root.pk);
  });

  test('cross-site requests to the actions are refused', async () => {
    const victim = keyPair();
    for (const headers of [{ 'Sec-Fetch-Site': 'cross-site' }, { Origin: 'https://evil.example' }]) {
      let res = await invite(relay, rootCookie, victim.pk, headers);
      assertErrorReply(res, 403, 'cross-site request refused');
      res = await removeMember(relay, rootCookie, relay.root.pk, headers);
      assertErrorReply(res, 403, 'cross-site request refused');
    }
    assert.equal(members(relay)[victim.pk], undefined);
    // The page's own requests name its own origin.
    const res = await invite(relay, rootCookie, victim.pk,
      { 'Sec-Fetch-Site': 'same-origin', Origin: relay.http });
    assert.equal(res.status, 200, res.body);
  });

  test('the reports page lists a report and drops a stale one', async () => {
    const member = keyPair();
    assert.equal((await invite(relay, rootCookie, member.pk)).status, 200);
    const reporter = keyPair();
    const ws = await connect(relay.url);
    try {
      const note = sign(member.sk, { kind: 1, content: 'a <b>note</b>' });
      assert.deepEqual((await ws.publish(note)).slice(2), [true, '']);
      const report = sign(reporter.sk, { kind: 1985, tags: [['e', note.id, 'spam']], content: 'rude & loud' });
      assert.equal((await ws.publish(report))[2], true);
      const memberReport = sign(reporter.sk, { kind: 1985, tags: [['p', member.pk, 'impersonation']], content: 'fake' });
      assert.equal((await ws.publish(memberReport))[2], true);
      // The member leaves: the report about them is stale now.
      assert.equal((await removeMember(relay, rootCookie, member.pk)).status, 200);

      const res = await request(relay, 'GET', '/reports');
      assert.equal(res.status, 200);
      assert.ok(res.body.includes('reports received'));
      assert.ok(res.body.includes("<span class='font-semibold'>spam</span>\n report"));
      assert.ok(res.body.includes('rude &amp; loud'));
      // The event is shown as its JSON (in wire form), escaped as text.
      assert.ok(res.body.includes('a \\u003cb\\u003enote\\u003c/b\\u003e'));
      assert.ok(!res.body.includes('<b>note'));
      assert.ok(!res.body.includes('impersonation'));

      // The stale report was deleted, not just hidden: back as a member, it stays gone.
      assert.equal((await invite(relay, rootCookie, member.pk)).status, 200);
      const again = await request(relay, 'GET', '/reports');
      assert.ok(again.body.includes("<span class='font-semibold'>spam</span>\n report"));
      assert.ok(!again.body.includes('impersonation'));
    } finally {
      await ws.close();
    }
  });
});

describe('invite quota', () => {
  let relay;
  before(async () => { relay = await startRelay({ env: { MAX_INVITES_PER_PERSON: '1' } }); });
  after(async () => { await relay.close(); });

  test('a member over the quota is refused with 403; the root never is', async () => {
    const rootCookie = cookieFor(loginEvent(relay, relay.root));
    const member = keyPair();
    assert.equal((await invite(relay, rootCookie, member.pk)).status, 200);
    assert.equal((await invite(relay, rootCookie, keyPair().pk)).status, 200);  // root: no quota

    const memberCookie = cookieFor(loginEvent(relay, member));
    let page = await request(relay, 'GET', '/', { headers: { Cookie: memberCookie } });
    assert.ok(hasInviteForm(page.body));
    assert.equal((await invite(relay, memberCookie, keyPair().pk)).status, 200);

    page = await request(relay, 'GET', '/', { headers: { Cookie: memberCookie } });
    assert.ok(!hasInviteForm(page.body));
    const extra = keyPair();
    assertErrorReply(await invite(relay, memberCookie, extra.pk), 403, 'cannot invite more than 1');
    assert.equal(members(relay)[extra.pk], undefined);

    // Not logged in: the root's entry counts as an invitee of the empty key.
    assertErrorReply(await invite(relay, undefined, extra.pk), 403, 'cannot invite more than 1');
  });
});
