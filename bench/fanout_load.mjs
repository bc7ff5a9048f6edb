// Paced fan-out from worker threads: the subscribers are spread over threads so that
// reading thousands of live copies is not one Node thread's work, and one publisher on
// the calling thread sends events at a fixed rate. Every copy is timed from the send of
// its event to its arrival at the subscriber; both ends read the same wall clock
// (performance.timeOrigin + performance.now()), since each thread has a clock of its own.
//
//   const r = await fanoutLoad(url, { subscribers, threads, rate, events, since, timeoutS, sample });
//   events: signed events, published in order, one every 1/rate s, each sent once.
//   sample: optional, called as the first event goes out and once the last has arrived
//   everywhere (or the drain time ended); r.samples holds what it returned.
//   r: { sentAt: [ms], okAt: [ms or NaN], ok: [true/false/undefined],
//        arrivals: [Float64Array per event: arrival ms per subscriber, NaN if none],
//        busiest, samples: { start, end } }
//   busiest: the largest share of the run a subscriber thread's event loop was busy
//   (near 1: that thread, not the relay, set the arrival times).
import { isMainThread, parentPort, workerData } from 'node:worker_threads';
import WebSocket from 'ws';
import { runLoadThreads, shareOut } from './load_threads.mjs';

const kIdField = Buffer.from('"id":"');
// How long the last event may take to reach everyone before the run ends without it.
const kDrainMs = 10000;

const wallClock = () => performance.timeOrigin + performance.now();

function openSubscriber(url, since, index, onCopy) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    let subscribed = false;
    ws.on('message', (data) => {
      const at = wallClock();
      if (subscribed) {
        // ["EVENT","fan",{..."id":"<64 hex>"...}]: only the id is read.
        const i = data.indexOf(kIdField);
        if (i >= 0) onCopy(data.toString('latin1', i + kIdField.length, i + kIdField.length + 64), index, at);
        return;
      }
      const m = JSON.parse(data.toString());
      if (m[0] === 'EOSE' && m[1] === 'fan') { subscribed = true; resolve(ws); }
      else if (m[0] === 'CLOSED' && m[1] === 'fan') reject(new Error(`fan-out subscription refused: ${m[2]}`));
    });
    ws.once('open', () => ws.send(JSON.stringify(['REQ', 'fan', { kinds: [1], since }])));
    ws.once('error', reject);
  });
}

async function runThread() {
  const { url, clients, since, ids } = workerData;
  const slot = new Map(ids.map((id, i) => [id, i]));
  const arrivals = ids.map(() => new Float64Array(clients).fill(NaN));
  let missing = ids.length * clients;
  let counting = false;
  const onCopy = (id, conn, at) => {
    const e = slot.get(id);
    if (!counting || e === undefined || !Number.isNaN(arrivals[e][conn])) return;
    arrivals[e][conn] = at;
    if (--missing === 0) parentPort.postMessage({ allArrived: true });
  };
  const conns = [];
  // Opened in groups so the relay's accept queue never overflows.
  for (let i = 0; i < clients; i += 50) {
    const n = Math.min(50, clients - i);
    conns.push(...await Promise.all(Array.from({ length: n }, (_, k) => openSubscriber(url, since, i + k, onCopy))));
  }
  parentPort.postMessage({ ready: true });
  await new Promise((resolve) => parentPort.once('message', resolve));  // 'go'
  const idle = performance.eventLoopUtilization();
  counting = true;
  await new Promise((resolve) => parentPort.once('message', resolve));  // 'stop'
  const busy = performance.eventLoopUtilization(idle).utilization;
  parentPort.postMessage({ result: { arrivals, busy } }, arrivals.map((a) => a.buffer));
  await Promise.all(conns.map((ws) => new Promise((resolve) => {
    if (ws.readyState === WebSocket.CLOSED) return resolve();
    ws.once('close', resolve);
    ws.close();
  })));
  parentPort.postMessage({ closed: true });
}

// The publisher's side, on the calling thread: sends events[i] at start + i/rate, notes
// each send and OK, then waits until every thread has had every copy, or kDrainMs more.
function publishPaced(publisher, events, rate, workers, sample) {
  const sentAt = events.map(() => NaN);
  const okAt = events.map(() => NaN);
  const ok = events.map(() => undefined);
  const index = new Map(events.map((e, i) => [e.id, i]));
  publisher.on('message', (data) => {
    const at = wallClock();
    let m;
    try { m = JSON.parse(data.toString()); } catch { return; }
    const i = m[0] === 'OK' ? index.get(m[1]) : undefined;
    if (i === undefined) return;
    okAt[i] = at;
    ok[i] = m[2] === true;
  });
  let complete = 0;
  const allArrived = new Promise((resolve) => {
    for (const w of workers) {
      w.on('message', (m) => { if (m.allArrived && ++complete === workers.length) resolve(); });
    }
  });
  const samples = {};
  const run = async () => {
    samples.start = sample?.();
    const start = performance.now();
    for (let i = 0; i < events.length; i++) {
      const due = start + (i * 1000) / rate;
      const wait = due - performance.now();
      if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
      sentAt[i] = wallClock();
      publisher.send(JSON.stringify(['EVENT', events[i]]));
    }
    let timer;
    await Promise.race([allArrived, new Promise((resolve) => { timer = setTimeout(resolve, kDrainMs); })]);
    clearTimeout(timer);
    samples.end = sample?.();
  };
  return { run, sentAt, okAt, ok, samples };
}

export async function fanoutLoad(url, { subscribers, threads, rate, events, since, timeoutS, sample }) {
  const ids = events.map((e) => e.id);
  const datas = shareOut(subscribers, threads, []).map((share) => ({ url, clients: share.clients, since, ids }));
  const publisher = new WebSocket(url, { perMessageDeflate: false });
  await new Promise((resolve, reject) => { publisher.once('open', resolve); publisher.once('error', reject); });
  try {
    let paced;
    const { parts } = await runLoadThreads(new URL(import.meta.url), datas, timeoutS, 'fan-out',
      (workers) => { paced = publishPaced(publisher, events, rate, workers, sample); return paced.run(); });
    const arrivals = events.map((_, e) => Float64Array.from(parts.flatMap((p) => Array.from(p.arrivals[e]))));
    return {
      sentAt: paced.sentAt, okAt: paced.okAt, ok: paced.ok, arrivals,
      busiest: Math.max(...parts.map((p) => p.busy)), samples: paced.samples,
    };
  } finally {
    await new Promise((resolve) => { publisher.once('close', resolve); publisher.close(); });
  }
}

if (!isMainThread && workerData?.ids) runThread();
