// Posting to a big room against posting outside any room, and the answer time of room
// changes meanwhile.
//
//   node bench/room_load.mjs [--members 5000] [--stored 100000] [--clients 64] [--threads 4]
//                            [--events 3000] [--rounds 3] [--changes 200] [--bin build/tiervale]
//
// A store is filled by `tiervale import` with one room (its 9007 and one 9000 putting
// --members members in it) and --stored chat messages (kind 9) in it; the relay, started
// on it, builds the room from those events (its rebuild at start). Then --rounds rounds
// of two phases each, alternating: --events chat messages to the room, then --events
// notes (kind 1) outside any room, each phase sent by --clients connections at up to 8
// events in flight each. During every phase one more connection sends room changes one at
// a time, a join request (9021) by a member not yet in the room and then the admin's
// put-user (9000) giving that member a role, and times each OK; that connection comes
// from a client address of its own (X-Forwarded-For through the loopback proxy rule). Prints events/s of both
// kinds per round and their medians, the ratio, and p50/p99 of the changes' answers.
// All events are signed before timing starts; the abuse limits are off.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { connect, runTool, startRelay } from '../tests/e2e/lib/harness.mjs';
import { publishLoad } from './publish_load.mjs';
import { signAll } from './sign_pool.mjs';

const args = process.argv.slice(2);
if (args.includes('--help')) {
  console.log('node bench/room_load.mjs [--members N] [--stored N] [--clients N] [--threads N] [--events N] [--rounds N] [--changes N] [--bin PATH]');
  process.exit(0);
}
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const members = opt('members', 5000);
const stored = opt('stored', 100000);
const clients = opt('clients', 64);
const threads = opt('threads', 4);
const perPhase = opt('events', 3000);
const rounds = opt('rounds', 3);
const changes = opt('changes', 200);
const binAt = args.indexOf('--bin');
if (binAt >= 0) process.env.TIERVALE_BIN = path.resolve(args[binAt + 1]);

const key = () => { const sk = generateSecretKey(); return { sk, pk: getPublicKey(sk) }; };
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
};
const median = (xs) => pct(xs, 50);

const dir = mkdtempSync(path.join(tmpdir(), 'tiervale-room-load-'));
let relay;
try {
  const root = key();
  const admin = key();
  const posters = Array.from({ length: clients }, key);
  const joiners = Array.from({ length: changes }, key);
  // Room members beyond the posters need only be members: public keys of fresh secrets.
  const quiet = Array.from({ length: Math.max(0, members - clients - 1) }, () => getPublicKey(generateSecretKey()));
  const tree = { [root.pk]: '', [admin.pk]: root.pk };
  for (const k of [...posters, ...joiners]) tree[k.pk] = root.pk;
  for (const pk of quiet) tree[pk] = root.pk;
  writeFileSync(path.join(dir, 'users.json'), JSON.stringify(tree));

  const now = Math.floor(Date.now() / 1000);
  const keys = [admin, ...posters, ...joiners];
  const poster = (i) => 1 + (i % clients);
  const jobs = [[0, { kind: 9007, created_at: now - stored - 10, tags: [['h', 'big']], content: '' }]];
  // The members put in a few hundred at a time: a stored event's tags take at most 64 KiB.
  const everyone = [...posters.map((k) => k.pk), ...quiet];
  for (let i = 0; i < everyone.length; i += 500)
    jobs.push([0, { kind: 9000, created_at: now - stored - 5, tags: [['h', 'big'], ...everyone.slice(i, i + 500).map((pk) => ['p', pk])], content: '' }]);
  for (let i = 0; i < stored; i++)
    jobs.push([poster(i), { kind: 9, created_at: now - stored + i, tags: [['h', 'big']], content: `stored message ${i}` }]);
  const runFrom = jobs.length;
  for (let r = 0; r < rounds; r++) {
    for (let i = 0; i < perPhase; i++)
      jobs.push([poster(i), { kind: 9, created_at: now, tags: [['h', 'big']], content: `round ${r} message ${i}` }]);
    for (let i = 0; i < perPhase; i++)
      jobs.push([poster(i), { kind: 1, created_at: now, tags: [], content: `round ${r} note ${i}` }]);
  }
  const changesFrom = jobs.length;
  joiners.forEach((k, i) => {
    jobs.push([1 + clients + i, { kind: 9021, created_at: now, tags: [['h', 'big']], content: '' }]);
    jobs.push([0, { kind: 9000, created_at: now, tags: [['h', 'big'], ['p', k.pk, 'moderator']], content: '' }]);
  });
  const t0 = performance.now();
  const signed = await signAll(keys, jobs);
  console.log(`signed ${signed.length} events in ${((performance.now() - t0) / 1000).toFixed(1)} s`);

  const file = path.join(dir, 'events.jsonl');
  writeFileSync(file, signed.slice(0, runFrom).map((e) => JSON.stringify(e)).join('\n') + '\n');
  const imported = await runTool(['import', file], { env: { DATABASE_PATH: path.join(dir, 'db') }, ms: 600000 });
  console.log(`store: ${imported.stdout.split('\n').find((l) => l.startsWith('read'))}`);

  relay = await startRelay({ dir, root, keepDir: true, env: { EXTRA_KINDS: '9', ...(process.env.BENCH_ENV ? JSON.parse(process.env.BENCH_ENV) : {}) } });
  const started = /rooms: rebuilt[^\n]*/.exec(relay.out.stdout.replace(/\x1b\[[0-9;]*m/g, ''));
  console.log(started ? started[0] : 'rooms: (no rebuild line yet)');

  const changeList = signed.slice(changesFrom);
  let nextChange = 0;
  const answers = [];
  const refusedChanges = {};
  // Room changes, one at a time, until stop() is called; from a client address of their
  // own (the relay believes a loopback proxy's X-Forwarded-For), as a member's join comes
  // from another client than the posters, who all share 127.0.0.1 and so one turn.
  const changeLoop = async (stopped) => {
    const c = await connect(relay.url, { headers: { 'X-Forwarded-For': '10.0.0.1' } });
    while (!stopped() && nextChange < changeList.length) {
      const e = changeList[nextChange++];
      const t = performance.now();
      const [, , accepted, message] = await c.publish(e);
      answers.push(performance.now() - t);
      if (!accepted) refusedChanges[message] = (refusedChanges[message] ?? 0) + 1;
    }
    await c.close();
  };
  const rates = { room: [], note: [] };
  let offset = runFrom;
  for (let r = 0; r < rounds; r++) {
    for (const kind of ['room', 'note']) {
      const events = signed.slice(offset, offset + perPhase);
      offset += perPhase;
      let done = false;
      const changing = changeLoop(() => done);
      const res = await publishLoad(relay.url, { clients, threads, inflight: 8, events, timeoutS: 600 });
      done = true;
      await changing;
      const rate = res.okIds.length / res.seconds;
      rates[kind].push(rate);
      const refused = Object.keys(res.refused).length ? ` refused ${JSON.stringify(res.refused)}` : '';
      console.log(`round ${r} ${kind.padEnd(4)} ${rate.toFixed(0).padStart(7)} events/s  (${res.okIds.length} in ${res.seconds.toFixed(2)} s, client busiest ${res.busiest.toFixed(2)})${refused}`);
    }
  }
  const room = median(rates.room);
  const note = median(rates.note);
  console.log(`median: room ${room.toFixed(0)} events/s, outside ${note.toFixed(0)} events/s, room/outside ${(room / note).toFixed(3)}`);
  console.log(`changes answered: ${answers.length}, p50 ${pct(answers, 50).toFixed(1)} ms, p99 ${pct(answers, 99).toFixed(1)} ms, max ${pct(answers, 100).toFixed(1)} ms` +
              (Object.keys(refusedChanges).length ? `; refused ${JSON.stringify(refusedChanges)}` : ''));
} finally {
  await relay?.stop();
  rmSync(dir, { recursive: true, force: true });
}
