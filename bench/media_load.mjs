// Media on the relay against the disk and against nginx, on this machine:
//   1. the disk's own sequential write speed (dd ... conv=fsync, in the relay's directory),
//      then one 100 MiB upload through PUT /upload, with the relay's RSS sampled throughout;
//   2. GET of one 1 MiB blob by 64 keep-alive clients (on worker threads) for a while from
//      the relay, then from nginx serving the same file, while a member publishes a note
//      every 20 ms to the relay and the OK latencies are kept.
// The abuse limits are off (the harness's default for tests and benchmarks), and so are the
// media bounds but the blob size. Nothing leaves 127.0.0.1; temporary directories are
// removed at the end.
//
//   node bench/media_load.mjs [--seconds 10] [--clients 64] [--bin build/tiervale]
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

if (!isMainThread) {
  // A load worker: its share of the clients, each GETting the URL again and again.
  const { url, clients, until } = workerData;
  const agent = new http.Agent({ keepAlive: true, maxSockets: clients });
  let bytes = 0, requests = 0, errors = 0;
  const one = () => new Promise((resolve) => {
    http.get(url, { agent }, (res) => {
      res.on('data', (d) => { bytes += d.length; });
      res.on('end', () => { if (res.statusCode === 200) requests++; else errors++; resolve(); });
    }).on('error', () => { errors++; resolve(); });
  });
  const client = async () => { while (Date.now() < until) await one(); };
  await Promise.all(Array.from({ length: clients }, client));
  agent.destroy();
  parentPort.postMessage({ bytes, requests, errors });
}

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
}

function rssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

const MiB = 1 << 20;
const rate = (bytes, ms) => `${(bytes / MiB / (ms / 1000)).toFixed(0)} MiB/s`;

function ddSpeed(dir) {
  const file = path.join(dir, 'dd.bin');
  // dd reports on standard error.
  const out = spawnSync('dd', ['if=/dev/zero', `of=${file}`, 'bs=1M', 'count=100', 'conv=fsync'], { encoding: 'utf8' }).stderr;
  rmSync(file);
  return out;
}

async function load(url, clients, seconds) {
  const threads = Math.min(4, clients);
  const until = Date.now() + seconds * 1000;
  const start = Date.now();
  const results = await Promise.all(Array.from({ length: threads }, (_, i) => new Promise((resolve, reject) => {
    const w = new Worker(new URL(import.meta.url), {
      workerData: { url, clients: Math.floor(clients / threads) + (i < clients % threads ? 1 : 0), until },
    });
    w.once('message', resolve);
    w.once('error', reject);
  })));
  const ms = Date.now() - start;
  const sum = results.reduce((a, r) => ({ bytes: a.bytes + r.bytes, requests: a.requests + r.requests, errors: a.errors + r.errors }),
    { bytes: 0, requests: 0, errors: 0 });
  return { ...sum, ms };
}

async function startNginxStatic(rootDir) {
  const { freePort } = await import('../tests/e2e/lib/harness.mjs');
  const prefix = mkdtempSync(path.join(tmpdir(), 'tiervale-bench-nginx-'));
  const port = await freePort();
  writeFileSync(path.join(prefix, 'nginx.conf'), `daemon off;
master_process off;
worker_processes 1;
pid ${prefix}/nginx.pid;
error_log stderr warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path ${prefix}/b; proxy_temp_path ${prefix}/p; fastcgi_temp_path ${prefix}/f;
    uwsgi_temp_path ${prefix}/u; scgi_temp_path ${prefix}/s;
    sendfile on; tcp_nopush on; keepalive_requests 100000;
    server { listen 127.0.0.1:${port}; root ${rootDir}; }
}
`);
  const proc = spawn('/usr/sbin/nginx', ['-p', prefix, '-c', path.join(prefix, 'nginx.conf'), '-e', 'stderr'], { stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    const up = await fetch(`http://127.0.0.1:${port}/`).then(() => true, () => false);
    if (up) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    port,
    async close() {
      proc.kill('SIGTERM');
      await new Promise((r) => proc.once('exit', r));
      rmSync(prefix, { recursive: true, force: true });
    },
  };
}

async function main() {
  if (process.argv.includes('--help')) {
    console.log('node bench/media_load.mjs [--seconds 10] [--clients 64] [--bin build/tiervale]');
    return;
  }
  const seconds = Number(arg('seconds', '10'));
  const clients = Number(arg('clients', '64'));
  const bin = arg('bin');
  if (bin) process.env.TIERVALE_BIN = path.resolve(bin);
  const { startRelay, sign, connect } = await import('../tests/e2e/lib/harness.mjs');
  const { encodeAuthorizationHeader } = await import('blossom-client-sdk');

  const relay = await startRelay({
    env: { MEDIA_MAX_MEMBER_BYTES: '0', MEDIA_MAX_TOTAL_BYTES: '0', MEDIA_UPLOADS_PER_IP: '0' },
  });
  try {
    const upload = async (body) => {
      const sha = createHash('sha256').update(body).digest('hex');
      const auth = sign(relay.root.sk, {
        kind: 24242, tags: [['t', 'upload'], ['x', sha], ['expiration', String(Math.floor(Date.now() / 1000) + 3600)]],
      });
      // Plain http: fetch copies the body on its way and would measure itself.
      const res = await new Promise((resolve, reject) => {
        const req = http.request(`${relay.http}/upload`, {
          method: 'PUT', headers: { Authorization: encodeAuthorizationHeader(auth), 'Content-Length': body.length },
        }, (r) => {
          let data = '';
          r.on('data', (d) => { data += d; });
          r.on('end', () => resolve({ status: r.statusCode, reason: r.headers['x-reason'], data }));
        });
        req.on('error', reject);
        req.end(body);
      });
      if (res.status !== 200) throw new Error(`upload: ${res.status} ${res.reason}`);
      return JSON.parse(res.data);
    };

    // 1. The disk, then one large upload on it.
    console.log('disk (dd if=/dev/zero bs=1M count=100 conv=fsync, in the relay\'s directory):');
    console.log('  ' + ddSpeed(relay.dir).trim().split('\n').pop());
    const big = Buffer.alloc(100 * MiB);
    for (let i = 0; i < big.length; i += 4096) big.writeUInt32LE(i, i);
    const before = rssKiB(relay.proc.pid);
    let peak = before;
    const sampler = setInterval(() => { peak = Math.max(peak, rssKiB(relay.proc.pid)); }, 10);
    const t0 = Date.now();
    await upload(big);
    const uploadMs = Date.now() - t0;
    clearInterval(sampler);
    console.log(`upload of 100 MiB: ${uploadMs} ms, ${rate(big.length, uploadMs)}; relay RSS ${(before / 1024).toFixed(1)} MiB before, ` +
      `${(peak / 1024).toFixed(1)} MiB at most during it (+${((peak - before) / 1024).toFixed(1)} MiB)`);

    // 2. One 1 MiB blob under many readers, from the relay and from nginx.
    const small = Buffer.alloc(MiB, 9);
    const desc = await upload(small);
    const blobFile = path.join(relay.dir, 'media', desc.sha256.slice(0, 2), desc.sha256);
    if (statSync(blobFile).size !== MiB) throw new Error('blob file missing');

    // The root publishes, a member like any other: a note every 20 ms, its OK timed.
    const c = await connect(relay.url);
    const publishing = async (during) => {
      const latencies = [];
      let on = true;
      const publisher = (async () => {
        while (on) {
          const ev = sign(relay.root.sk, { kind: 1, content: `note ${Math.random()}` });
          const t = process.hrtime.bigint();
          const ok = await c.publish(ev);
          if (ok[2] === true) latencies.push(Number(process.hrtime.bigint() - t) / 1e6);
          await new Promise((r) => setTimeout(r, 20));
        }
      })();
      const result = await during();
      on = false;
      await publisher;
      latencies.sort((a, b) => a - b);
      const p = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))]?.toFixed(1);
      return { result, text: `${latencies.length} OKs, p50 ${p(0.5)} ms, p99 ${p(0.99)} ms` };
    };
    const idle = await publishing(() => new Promise((r) => setTimeout(r, seconds * 1000)));
    const busy = await publishing(() => load(desc.url, clients, seconds));
    const fromRelay = busy.result;
    await c.close();

    const nginx = await startNginxStatic(path.dirname(blobFile));
    const fromNginx = await load(`http://127.0.0.1:${nginx.port}/${desc.sha256}`, clients, seconds);
    await nginx.close();

    const show = (name, r) => console.log(`  ${name}: ${rate(r.bytes, r.ms)}, ${(r.requests / (r.ms / 1000)).toFixed(0)} requests/s, ${r.errors} errors`);
    console.log(`GET of a 1 MiB blob by ${clients} clients for ${seconds} s:`);
    show('relay', fromRelay);
    show('nginx (sendfile, the same file)', fromNginx);
    console.log(`  relay / nginx: ${(100 * fromRelay.bytes / fromRelay.ms / (fromNginx.bytes / fromNginx.ms)).toFixed(0)} %`);
    console.log(`  a member's publish with no load: ${idle.text}; during the relay's load: ${busy.text}`);
  } finally {
    await relay.close();
  }
}

if (isMainThread) await main();
