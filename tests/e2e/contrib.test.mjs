// The deployment kit in contrib/: the systemd unit passes systemd's own check, and the
// environment file it reads is a configuration the relay starts with.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { binary, startRelay } from './lib/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const unit = readFileSync(path.join(root, 'contrib/tiervale.service'), 'utf8');

test('the systemd unit verifies without a warning', () => {
  assert.match(unit, /^ExecStart=\/usr\/local\/bin\/tiervale$/m);
  // systemd checks that the program exists: point it at the binary under test.
  const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-unit-'));
  try {
    const file = path.join(dir, 'tiervale.service');
    writeFileSync(file, unit.replace(/^ExecStart=.*$/m, `ExecStart=${binary}`));
    const r = spawnSync('systemd-analyze', ['verify', file], { encoding: 'utf8' });
    assert.equal(r.error, undefined, 'systemd-analyze (Debian package systemd) is needed');
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr.trim(), '', 'a warning means a directive systemd does not take');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  for (const directive of ['DynamicUser=yes', 'StateDirectory=tiervale', 'EnvironmentFile=/etc/tiervale/tiervale.env',
    'Restart=on-failure', 'ProtectSystem=strict', 'NoNewPrivileges=yes']) {
    assert.ok(unit.split('\n').includes(directive), directive);
  }
});

test('the environment file is a configuration the relay starts with', async () => {
  const env = {};
  for (const line of readFileSync(path.join(root, 'contrib/tiervale.env'), 'utf8').split('\n')) {
    const m = line.match(/^([A-Z_]+)=(.*)$/);
    if (m) env[m[1]] = m[2];
  }
  for (const name of ['DOMAIN', 'RELAY_NAME', 'RELAY_PUBKEY']) assert.ok(name in env, name);
  // The port, the paths and the lookups are the test's own.
  delete env.PORT;
  const relay = await startRelay({ env: { ...env, RELAY_LIST_RELAYS: '', PROFILE_RELAYS: '' } });
  try {
    const res = await fetch(`${relay.http}/`, { headers: { Accept: 'application/nostr+json' } });
    assert.equal((await res.json()).name, env.RELAY_NAME);
  } finally {
    await relay.close();
  }
});
