// Runs a load over worker threads, so that the client side is not one Node thread, and
// times it from the moment every thread has its connections open.
//
//   const { seconds, parts } = await runLoadThreads(moduleUrl, datas, timeoutS, what, during);
//   moduleUrl: the module whose worker body runs in each thread, with one of datas as its
//   workerData. The body posts { ready: true } once its connections are open, starts on
//   the message 'go', posts { result } when its share is done and { closed: true } once
//   its connections are closed; { error } at any time fails the run.
//   during: optional, during(workers) runs from 'go' on; when its promise resolves the
//   threads get the message 'stop' (a body that ends by itself may ignore it).
//   parts: the threads' results, in the order of datas.
import { Worker } from 'node:worker_threads';

export async function runLoadThreads(moduleUrl, datas, timeoutS, what, during) {
  const workers = datas.map((workerData) => new Worker(moduleUrl, { workerData }));
  const waitFor = (w, key) => new Promise((resolve, reject) => {
    const onMessage = (m) => {
      if (m.error) reject(new Error(m.error));
      else if (m[key]) { w.off('message', onMessage); resolve(m[key]); }
    };
    w.on('message', onMessage);
    w.once('error', reject);
  });
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not finished within ${timeoutS} s`)), timeoutS * 1000);
  });
  try {
    await Promise.race([Promise.all(workers.map((w) => waitFor(w, 'ready'))), deadline]);
    const results = workers.map((w) => waitFor(w, 'result'));
    const closed = workers.map((w) => waitFor(w, 'closed'));
    const t0 = performance.now();
    for (const w of workers) w.postMessage('go');
    const stopped = during?.(workers).then(() => { for (const w of workers) w.postMessage('stop'); });
    const parts = await Promise.race([Promise.all(results), deadline]);
    const seconds = (performance.now() - t0) / 1000;
    await Promise.race([stopped, deadline]);
    await Promise.race([Promise.all(closed), deadline]);
    return { seconds, parts };
  } finally {
    clearTimeout(timer);
    await Promise.all(workers.map((w) => w.terminate()));
  }
}

// Splits clients connections over threads (at most one thread per connection) and items
// over the threads in proportion to their connections: [{ clients, items }] per thread.
export function shareOut(clients, threads, items) {
  threads = Math.max(1, Math.min(threads, clients));
  const shares = [];
  let given = 0;
  for (let t = 0; t < threads; t++) {
    const mine = Math.floor(clients / threads) + (t < clients % threads ? 1 : 0);
    const from = Math.round((items.length * given) / clients);
    given += mine;
    shares.push({ clients: mine, items: items.slice(from, Math.round((items.length * given) / clients)) });
  }
  return shares;
}
