// Starts the real relay binary on a free loopback port in a temporary directory, and
// speaks to it over raw WebSocket frames. Every test that needs a relay uses this.
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { bytesToHex } from '@noble/hashes/utils.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const binary = process.env.TIERVALE_BIN || path.join(root, 'build', 'tiervale');

export function keyPair() {
  const sk = generateSecretKey();
  return { sk, pk: getPublicKey(sk) };
}

// A new temporary directory holding key as the relay key file (mode 0600, as a relay
// makes it): for a relay, or a tool, whose key must be known before it starts.
export function dirWithRelayKey(key) {
  const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-e2e-'));
  writeFileSync(path.join(dir, 'relay.key'), `${bytesToHex(key.sk)}\n`);
  chmodSync(path.join(dir, 'relay.key'), 0o600);
  return dir;
}

// A signed event from a template ({kind, content, tags, created_at}).
export function sign(sk, template) {
  return finalizeEvent(
    { created_at: Math.floor(Date.now() / 1000), tags: [], content: '', ...template },
    sk,
  );
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function waitForPort(port, proc, ms) {
  const deadline = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      if (proc.exitCode !== null) return reject(new Error(`relay exited with ${proc.exitCode}`));
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(); });
      s.once('error', () => {
        s.destroy();
        if (Date.now() > deadline) reject(new Error(`relay did not listen on ${port}`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

// Spawns the binary with exactly the given environment (plus PATH and TZ), under the
// wrapper command if one is given (e.g. ['prlimit', '--nofile=64']). Returns the process
// with its accumulated output and a promise of its exit code.
export function spawnRelay(env, cwd, wrapper = []) {
  const [command, ...args] = [...wrapper, binary];
  const proc = spawn(command, args, {
    cwd,
    env: { PATH: process.env.PATH, TZ: process.env.TZ ?? 'UTC', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  proc.stdout.on('data', (d) => { out.stdout += d; });
  proc.stderr.on('data', (d) => { out.stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve(code ?? signal)));
  return { proc, out, exited };
}

// The abuse limits, all off: tests that are not about them publish and subscribe as fast
// as they like, many connections from one address. Tests of a limit set its own.
export const limitsOff = {
  MAX_CONNECTIONS_PER_IP: '0',
  EVENTS_PER_SECOND: '0',
  REQS_PER_SECOND: '0',
  MAX_OUTSIDER_REPORTS_PER_HOUR: '0',
};

// The settings of a test relay in dir: every required one, no outside relays for profile
// lookups, and the abuse limits off.
export function relayEnv(dir, port, rootPk) {
  return {
    PORT: String(port),
    DOMAIN: `127.0.0.1:${port}`,
    RELAY_NAME: 'test relay',
    RELAY_PUBKEY: rootPk,
    DATABASE_PATH: path.join(dir, 'db'),
    USERDATA_PATH: path.join(dir, 'users.json'),
    RELAY_LIST_RELAYS: '',
    PROFILE_RELAYS: '',
    ...limitsOff,
  };
}

// Starts a relay. options.env is merged over the defaults (a root key pair made here, an
// empty description, no outside relays for profile lookups); options.dir reuses a
// directory (for restarts); options.wrapper runs it under another command;
// options.defaultLimits keeps the abuse limits at their defaults. Call stop() at the end.
export async function startRelay(options = {}) {
  const dir = options.dir ?? mkdtempSync(path.join(tmpdir(), 'tiervale-e2e-'));
  const rootKey = options.root ?? keyPair();
  const port = options.port ?? (await freePort());
  const env = { ...relayEnv(dir, port, rootKey.pk), ...options.env };
  if (options.defaultLimits) for (const name of Object.keys(limitsOff)) delete env[name];
  const { proc, out, exited } = spawnRelay(env, dir, options.wrapper);
  try {
    await waitForPort(port, proc, 15000);
  } catch (e) {
    proc.kill('SIGKILL');
    throw new Error(`${e.message}\nstdout:\n${out.stdout}\nstderr:\n${out.stderr}`);
  }
  const relay = {
    dir, port, env, root: rootKey, proc, out, exited,
    url: `ws://127.0.0.1:${port}`,
    http: `http://127.0.0.1:${port}`,
    // Sends the signal (SIGTERM by default) and resolves with the exit code.
    async stop(signal = 'SIGTERM') {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill(signal);
      const timer = setTimeout(() => proc.kill('SIGKILL'), 15000);
      const code = await exited;
      clearTimeout(timer);
      return code;
    },
    // stop() and remove the directory.
    async close() {
      const code = await relay.stop();
      if (!options.keepDir) rmSync(dir, { recursive: true, force: true });
      return code;
    },
  };
  return relay;
}

// A WebSocket client that queues the relay's messages (parsed JSON arrays, or raw text
// when not JSON) so tests can wait for the one they expect.
export async function connect(url, wsOptions = {}) {
  const ws = new WebSocket(url, wsOptions);
  const queue = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? data : data.toString();
    let msg;
    try { msg = JSON.parse(text); } catch { msg = text; }
    queue.push(msg);
    for (const w of [...waiters]) w();
  });
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => {
    resolve({ code, reason: reason.toString() });
    for (const w of [...waiters]) w();
  }));
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const client = {
    ws, queue, closed,
    send(msg) { ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg)); },
    // Resolves with the first queued message for which pred is true (removing it), or
    // rejects after ms.
    next(pred = () => true, ms = 5000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const i = queue.findIndex(pred);
          if (i >= 0) {
            cleanup();
            resolve(queue.splice(i, 1)[0]);
          } else if (ws.readyState === WebSocket.CLOSED) {
            cleanup();
            reject(new Error('connection closed while waiting'));
          }
        };
        const timer = setTimeout(() => { cleanup(); reject(new Error(`timed out; queue: ${JSON.stringify(queue)}`)); }, ms);
        const cleanup = () => { clearTimeout(timer); waiters.splice(waiters.indexOf(check), 1); };
        waiters.push(check);
        check();
      });
    },
    // Resolves with the messages that arrive within ms (for "nothing is sent" checks).
    async drain(ms = 300) {
      await new Promise((r) => setTimeout(r, ms));
      return queue.splice(0);
    },
    // Publishes an event and resolves with its OK message.
    async publish(event) {
      client.send(['EVENT', event]);
      return client.next((m) => Array.isArray(m) && m[0] === 'OK' && m[1] === event.id);
    },
    // Sends a REQ and resolves with the stored events up to EOSE (or rejects on CLOSED).
    async req(subId, ...filters) {
      client.send(['REQ', subId, ...filters]);
      const events = [];
      for (;;) {
        const m = await client.next((x) => Array.isArray(x) && x[1] === subId &&
          ['EVENT', 'EOSE', 'CLOSED'].includes(x[0]));
        if (m[0] === 'EVENT') events.push(m[2]);
        else if (m[0] === 'EOSE') return events;
        else throw new Error(`CLOSED: ${m[2]}`);
      }
    },
    close() { ws.close(); return closed; },
  };
  return client;
}

// A connection authenticated (NIP-42) as key, which learns the challenge from the AUTH
// the relay sends with its refusal of a protected event.
export async function authenticated(relay, key) {
  const c = await connect(relay.url);
  const probe = sign(key.sk, { kind: 1, content: 'probe', tags: [['-']] });
  c.send(['EVENT', probe]);
  const [, challenge] = await c.next((m) => m[0] === 'AUTH');
  await c.next((m) => m[0] === 'OK' && m[1] === probe.id);
  const auth = sign(key.sk, { kind: 22242, tags: [['relay', relay.url], ['challenge', challenge]] });
  c.send(['AUTH', auth]);
  const ok = await c.next((m) => m[0] === 'OK' && m[1] === auth.id);
  if (ok[2] !== true) throw new Error(`AUTH refused: ${JSON.stringify(ok)}`);
  return c;
}

// The log text without its ANSI colour sequences.
export function plain(text) {
  return text.replace(/\x1b\[[0-9;]*m/g, '');
}

// Runs the binary with arguments (an operator's command) and the given environment (plus
// PATH and TZ), feeding input (a string or Buffer) to its standard input. Resolves with
// { code, stdout, stderr } once it exits; rejects after ms.
export function runTool(args, { env = {}, input, cwd, ms = 120000 } = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(binary, args, {
      cwd,
      env: { PATH: process.env.PATH, TZ: process.env.TZ ?? 'UTC', ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error(`${args.join(' ')} did not finish in ${ms} ms\nstderr:\n${stderr}`));
    }, ms);
    proc.on('error', reject);
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code: code ?? signal, stdout, stderr });
    });
    proc.stdin.on('error', () => {});  // a tool that refuses early need not read its input
    proc.stdin.end(input ?? '');
  });
}

// Waits up to ms for the relay's log on stream ('stdout' or 'stderr') to match pattern,
// then asserts it: a log line travels another pipe than the reply that follows it.
export async function assertLogged(out, stream, pattern, ms = 10000) {
  for (let waited = 0; !pattern.test(plain(out[stream])) && waited < ms; waited += 25) {
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  if (!pattern.test(plain(out[stream]))) throw new Error(`no log line matching ${pattern} on ${stream}`);
}
