// REQ load from worker threads, so that the client side is not one Node thread: each
// thread opens its share of the connections and keeps each of them busy with REQs back
// to back (up to `inflight` open per connection), closing every subscription at its
// EOSE. EVENT frames are counted, not parsed, so reading an answer costs the client
// little more than its frames.
//
//   const r = await reqLoad(url, { clients, threads, inflight, reqs, timeoutS });
//   reqs: [shape index, filter] pairs, sent in order over all connections.
//   r: { seconds, eventsCount, latencies: [[ms, ...] per shape], problems: {text: count} }
import { isMainThread, parentPort, workerData } from 'node:worker_threads';
import WebSocket from 'ws';
import { runLoadThreads, shareOut } from './load_threads.mjs';

// '["EV' starts an EVENT message; '["EO' an EOSE.
function isEventFrame(data) {
  return data.length > 4 && data[0] === 0x5b && data[2] === 0x45 && data[3] === 0x56;
}

async function runThread() {
  const { url, clients, inflight, reqs, shapes } = workerData;
  const latencies = Array.from({ length: shapes }, () => []);
  const problems = {};
  let events = 0;
  let next = 0;
  let done = 0;
  let finished;
  const allDone = new Promise((resolve) => { finished = resolve; });
  const conns = await Promise.all(Array.from({ length: clients }, (_, ci) => new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    const open = new Map();  // subscription id -> [shape, sent at]
    const sendOne = () => {
      if (next >= reqs.length) return;
      const [shape, filter] = reqs[next];
      const sub = `q${ci}-${next++}`;
      open.set(sub, [shape, performance.now()]);
      ws.send(`["REQ",${JSON.stringify(sub)},${filter}]`);
    };
    const finish = (sub) => {
      const [shape, at] = open.get(sub);
      latencies[shape].push(performance.now() - at);
      open.delete(sub);
      if (++done === reqs.length) finished();
      else sendOne();
    };
    ws.on('message', (data) => {
      if (isEventFrame(data)) { events++; return; }
      let m;
      try { m = JSON.parse(data.toString()); } catch { return; }
      const note = (text) => { problems[text] = (problems[text] ?? 0) + 1; };
      if (m[0] === 'EOSE' && open.has(m[1])) {
        ws.send(`["CLOSE",${JSON.stringify(m[1])}]`);
        finish(m[1]);
      } else if (m[0] === 'CLOSED' && open.has(m[1])) {
        note(`CLOSED ${m[2]}`);
        finish(m[1]);
      } else if (m[0] === 'NOTICE') {
        note(`NOTICE ${m[1]}`);
      }
    });
    ws.once('open', () => resolve({ ws, start: () => { for (let i = 0; i < inflight; i++) sendOne(); } }));
    ws.once('error', reject);
    ws.once('close', () => { if (open.size > 0) parentPort.postMessage({ error: 'relay closed a REQ connection' }); });
  })));
  parentPort.postMessage({ ready: true });
  await new Promise((resolve) => parentPort.once('message', resolve));
  for (const c of conns) c.start();
  if (reqs.length === 0) finished();
  await allDone;
  parentPort.postMessage({ result: { latencies, problems, events } });
  await Promise.all(conns.map(({ ws }) => new Promise((resolve) => { ws.once('close', resolve); ws.close(); })));
  parentPort.postMessage({ closed: true });
}

export async function reqLoad(url, { clients, threads, inflight, reqs, timeoutS }) {
  const shapes = 1 + reqs.reduce((m, [s]) => Math.max(m, s), 0);
  const datas = shareOut(clients, threads, reqs).map((share) => ({
    url, clients: share.clients, inflight, shapes, reqs: share.items.map(([s, f]) => [s, JSON.stringify(f)]),
  }));
  const { seconds, parts } = await runLoadThreads(new URL(import.meta.url), datas, timeoutS, 'REQ load');
  const latencies = Array.from({ length: shapes }, (_, s) => parts.flatMap((p) => p.latencies[s]));
  const problems = {};
  for (const p of parts) for (const [k, v] of Object.entries(p.problems)) problems[k] = (problems[k] ?? 0) + v;
  return {
    seconds, latencies, problems,
    eventsCount: parts.reduce((n, p) => n + p.events, 0),
  };
}

if (!isMainThread && workerData?.reqs) runThread();
