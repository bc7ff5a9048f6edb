// EVENT load from worker threads, so that the client side is not one Node thread: each
// thread opens its share of the connections and keeps each of them at up to `inflight`
// events without an OK, sending the next as each OK comes. An OK true is recognised
// from its first bytes; only a refusal is parsed.
//
//   const r = await publishLoad(url, { clients, threads, inflight, events, timeoutS, until });
//   events: signed events, sent in order over all connections.
//   until: optional promise; once it resolves no more events are sent, and the run ends
//   when those sent are answered (a load beside another measurement).
//   r: { seconds, okIds, okMs: [ms, ...], refused: {reply text: count}, busiest }
//   busiest: the largest share of the run a thread's event loop was busy (near 1: that
//   thread, not the relay, may be the limit).
import { isMainThread, parentPort, workerData } from 'node:worker_threads';
import WebSocket from 'ws';
import { runLoadThreads, shareOut } from './load_threads.mjs';

// '["OK","' + 64 hex digits + '",true'
const kIdFrom = 7;
const kIdTo = kIdFrom + 64;
const kAccepted = Buffer.from('",true');

async function runThread() {
  const { url, clients, inflight, events } = workerData;  // events: [id, EVENT message]
  const okIds = [];
  const okMs = [];
  const refused = {};
  let next = 0;
  let answered = 0;
  let last = events.length;  // the run ends once this many are answered
  let finished;
  const allDone = new Promise((resolve) => { finished = resolve; });
  const conns = await Promise.all(Array.from({ length: clients }, () => new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    const sentAt = new Map();  // id -> sent at
    const sendOne = () => {
      if (next >= last) return;
      const [id, message] = events[next++];
      sentAt.set(id, performance.now());
      ws.send(message);
    };
    ws.on('message', (data) => {
      const at = performance.now();
      let id;
      let accepted = data.length > kIdTo + kAccepted.length && data[2] === 0x4f && data[3] === 0x4b &&
        data.subarray(kIdTo, kIdTo + kAccepted.length).equals(kAccepted);
      if (accepted) {
        id = data.toString('latin1', kIdFrom, kIdTo);
      } else {
        let m;
        try { m = JSON.parse(data.toString()); } catch { return; }
        if (m[0] !== 'OK') return;
        [, id, accepted] = m;
        if (accepted !== true && sentAt.has(id)) refused[m[3]] = (refused[m[3]] ?? 0) + 1;
      }
      if (!sentAt.has(id)) return;
      okMs.push(at - sentAt.get(id));
      sentAt.delete(id);
      if (accepted === true) okIds.push(id);
      if (++answered === last) finished();
      else sendOne();
    });
    ws.once('open', () => resolve({ ws, start: () => { for (let i = 0; i < inflight; i++) sendOne(); } }));
    ws.once('error', reject);
    ws.once('close', () => { if (sentAt.size > 0) parentPort.postMessage({ error: 'relay closed a publishing connection' }); });
  })));
  parentPort.postMessage({ ready: true });
  await new Promise((resolve) => parentPort.once('message', resolve));  // 'go'
  parentPort.once('message', () => {  // 'stop'
    last = next;
    if (answered === last) finished();
  });
  const idle = performance.eventLoopUtilization();
  for (const c of conns) c.start();
  if (events.length === 0) finished();
  await allDone;
  const busy = performance.eventLoopUtilization(idle).utilization;
  parentPort.postMessage({ result: { okIds, okMs, refused, busy } });
  await Promise.all(conns.map(({ ws }) => new Promise((resolve) => { ws.once('close', resolve); ws.close(); })));
  parentPort.postMessage({ closed: true });
}

export async function publishLoad(url, { clients, threads, inflight, events, timeoutS, until }) {
  const datas = shareOut(clients, threads, events).map((share) => ({
    url, clients: share.clients, inflight,
    events: share.items.map((e) => [e.id, JSON.stringify(['EVENT', e])]),
  }));
  const { seconds, parts } = await runLoadThreads(new URL(import.meta.url), datas, timeoutS, 'EVENT load',
    until && (() => until));
  const refused = {};
  for (const p of parts) for (const [k, v] of Object.entries(p.refused)) refused[k] = (refused[k] ?? 0) + v;
  return {
    seconds, okIds: parts.flatMap((p) => p.okIds), okMs: parts.flatMap((p) => p.okMs), refused,
    busiest: Math.max(...parts.map((p) => p.busy)),
  };
}

if (!isMainThread && workerData?.events) runThread();
