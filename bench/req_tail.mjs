// The REQ latency's tail with many idle connections open, binaries side by side and two
// clients: the Node one of req_load.mjs and build/bench/req_client (plain sockets, one
// thread per connection), so that a tail of the client's own is told from the relay's.
//
//   node bench/req_tail.mjs --bin /tmp/old/build/tiervale --bin build/tiervale [--rounds 3]
//   node bench/req_tail.mjs --help
//
// One round of one binary, on a fresh relay in a temporary directory (abuse limits off):
// --stored notes are published, req_client opens --connections idle connections and holds
// them, then --reqs REQs (kinds [1] limit 50) go from --req-clients clients back to back,
// first from the native client, then from the Node one (on --client-threads threads). The
// order of the binaries alternates between rounds; the table gives each figure's median
// over the rounds with its spread (lowest-highest), and the relay's CPU per REQ of the
// native run. Nothing leaves 127.0.0.1.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { reqLoad } from './req_load.mjs';
import {
  alternate, commonOptions, defaultClientThreads, percentile, printTable, readOptions, signNotes, usage, withFreshRelay,
} from './side_by_side.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kOptions = {
  ...commonOptions,
  connections: { type: 'string', default: '10000', help: 'idle connections held open' },
  stored: { type: 'string', default: '2000', help: 'notes stored for the REQs' },
  reqs: { type: 'string', default: '8000', help: 'REQs of each client' },
  'req-clients': { type: 'string', default: '16', help: 'connections sending the REQs' },
  'client-threads': { type: 'string', default: defaultClientThreads, help: 'worker threads of the Node client' },
  native: { type: 'string', default: path.resolve(here, '../build/bench/req_client'), help: 'the native client' },
  help: { type: 'boolean', default: false, help: 'show this text' },
};

function options() {
  const { values, count, bins, rounds } = readOptions('req_tail.mjs', kOptions);
  if (!existsSync(values.native)) throw new Error(`${values.native} is missing: build the bench targets first`);
  return {
    bins, rounds, connections: count('connections'), stored: count('stored'), reqs: count('reqs'),
    reqClients: count('req-clients'), clientThreads: count('client-threads'), native: values.native,
  };
}

// The native client holding the idle connections until released.
async function holdIdle(native, port, count) {
  const proc = spawn('sh', ['-c', `ulimit -n ${count + 1024} 2>/dev/null || ulimit -n $(ulimit -Hn); exec "$0" "$@"`,
    native, String(port), '--idle', String(count), '--hold'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => { out += d; if (out.includes('holding')) resolve(); });
    proc.once('exit', (code) => reject(new Error(`the idle connections' holder exited with ${code}`)));
  });
  return { release: () => { proc.stdin.end(); return exited; } };
}

async function oneRun(bin, opts, signed) {
  return withFreshRelay(bin, signed, opts.clientThreads, async (relay) => {
    const holder = await holdIdle(opts.native, relay.port, opts.connections);
    try {
      const cpu0 = usage(relay.proc.pid).cpuS;
      const native = JSON.parse(execFileSync(opts.native, [String(relay.port), '--clients', String(opts.reqClients),
        '--reqs', String(opts.reqs), '--json']).toString());
      const cpuUsPerReq = ((usage(relay.proc.pid).cpuS - cpu0) * 1e6) / opts.reqs;
      const reqs = Array.from({ length: opts.reqs }, () => [0, { kinds: [1], limit: 50 }]);
      const r = await reqLoad(relay.url, { clients: opts.reqClients, threads: opts.clientThreads, inflight: 1, reqs, timeoutS: 120 });
      const lat = r.latencies.flat();
      return {
        nativeP50: native.p50, nativeP99: native.p99, nativeP999: native.p999, cpuUsPerReq,
        nodeP50: percentile(lat, 0.5), nodeP99: percentile(lat, 0.99),
      };
    } finally {
      await holder.release();
    }
  });
}

async function main() {
  const opts = options();
  console.log(`signing ${opts.stored} notes...`);
  const signed = signNotes(opts.stored, 'tail');
  const runs = await alternate(opts.bins, opts.rounds, (bin) => oneRun(bin, opts, signed));
  printTable(`${opts.connections} idle open, median (lowest-highest)`, [
    ['native client: REQ p50 ms', (r) => r.nativeP50, 3],
    ['native client: REQ p99 ms', (r) => r.nativeP99, 3],
    ['native client: REQ p99.9 ms', (r) => r.nativeP999, 3],
    ['relay CPU us per REQ (native run)', (r) => r.cpuUsPerReq, 0],
    ['Node client: REQ p50 ms', (r) => r.nodeP50, 2],
    ['Node client: REQ p99 ms', (r) => r.nodeP99, 2],
  ], opts.bins, runs);
}

main().catch((e) => { console.error(e.stack ?? e.message); process.exit(1); });
