// Start-up with missing or malformed settings: a fatal line and status 1, nothing created.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { freePort, keyPair, plain, relayEnv, spawnRelay } from './lib/harness.mjs';

async function runWith(overrides, drop = []) {
  const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-settings-'));
  const env = { ...relayEnv(dir, await freePort(), keyPair().pk), ...overrides };
  for (const k of drop) delete env[k];
  const { proc, out, exited } = spawnRelay(env, dir);
  const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
  const code = await exited;
  clearTimeout(timer);
  const created = existsSync(env.DATABASE_PATH) || existsSync(env.USERDATA_PATH);
  rmSync(dir, { recursive: true, force: true });
  return { code, out, created };
}

test('a missing required setting is fatal before anything is opened', async () => {
  for (const name of ['RELAY_NAME', 'DOMAIN', 'RELAY_PUBKEY']) {
    const { code, out, created } = await runWith({}, [name]);
    assert.equal(code, 1, name);
    assert.match(plain(out.stdout), new RegExp(`FTL .*error=required key ${name} missing value`));
    assert.equal(created, false, `${name}: no database or membership file`);
  }
});

test('a login age that is not a positive integer is fatal', async () => {
  for (const value of ['0', '-1', 'a week']) {
    const { code, out, created } = await runWith({ LOGIN_MAX_AGE: value });
    assert.equal(code, 1, value);
    assert.match(plain(out.stdout), /FTL .*LOGIN_MAX_AGE/, value);
    assert.equal(created, false, value);
  }
});

test('an invite quota that is not an integer is fatal', async () => {
  const { code, out, created } = await runWith({ MAX_INVITES_PER_PERSON: 'many' });
  assert.equal(code, 1);
  assert.match(plain(out.stdout), /FTL .*MAX_INVITES_PER_PERSON.*'many'.*int64/);
  assert.equal(created, false);
});

test('an EXTRA_KINDS item that is not a kind or a range of kinds is fatal, named', async () => {
  const cases = [['7,reactions', 'reactions'], ['65536', '65536'], ['30999-30000', '30999-30000'],
    ['1,-5', '-5']];
  for (const [value, item] of cases) {
    const { code, out, created } = await runWith({ EXTRA_KINDS: value });
    assert.equal(code, 1, value);
    assert.ok(plain(out.stdout).includes(
      `error=EXTRA_KINDS: '${item}' is not a kind or a range of kinds`), `${value}: ${out.stdout}`);
    assert.equal(created, false, value);
  }
});
