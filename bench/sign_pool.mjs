// Signs many event templates on worker threads (signing in one Node thread would take
// minutes), so that benchmarks sign everything before any timing starts.
//
//   const events = await signAll(keys, jobs);
//   keys: [{ sk }] (secret keys as bytes); jobs: [[keyIndex, template], ...]; events: the
//   signed events, in the order of jobs.
import os from 'node:os';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { finalizeEvent } from 'nostr-tools/pure';

export async function signAll(keys, jobs) {
  const threads = Math.max(1, Math.min(os.availableParallelism() - 1, 16, jobs.length));
  const secrets = keys.map((k) => Buffer.from(k.sk).toString('hex'));
  const per = Math.ceil(jobs.length / threads);
  const parts = await Promise.all(Array.from({ length: threads }, (_, i) =>
    new Promise((resolve, reject) => {
      const w = new Worker(new URL(import.meta.url), {
        workerData: { signPool: true, secrets, jobs: jobs.slice(i * per, (i + 1) * per) },
      });
      w.once('message', resolve);
      w.once('error', reject);
    })));
  return parts.flat();
}

if (!isMainThread && workerData?.signPool) {
  const keys = workerData.secrets.map((hex) => Uint8Array.from(Buffer.from(hex, 'hex')));
  parentPort.postMessage(workerData.jobs.map(([who, t]) => finalizeEvent(t, keys[who])));
}
