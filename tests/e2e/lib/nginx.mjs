// Runs Debian's nginx on loopback in front of a relay, with the configuration README.md
// documents, in a temporary prefix of its own (pid, logs, temp files). One process, no
// daemon and no workers, so it runs alike as root (in CI) and as anyone else.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const nginxBin = existsSync('/usr/sbin/nginx') ? '/usr/sbin/nginx' : 'nginx';

// The README's nginx block, with one substitution each for the listening address, the
// relay's port and (when given) the address nginx connects to the relay from.
function readmeConfig({ port, relayPort, bindAddress }) {
  const readme = readFileSync(path.join(root, 'README.md'), 'utf8');
  const block = readme.match(/```nginx\n([\s\S]*?)```/);
  if (!block) throw new Error('README.md has no nginx block');
  const swap = (text, from, to) => {
    if (!text.includes(from)) throw new Error(`README's nginx block lacks "${from}"`);
    return text.replace(from, to);
  };
  let conf = swap(block[1], 'listen 80;', `listen 127.0.0.1:${port};`);
  const upstream = 'proxy_pass http://127.0.0.1:3334;';
  conf = swap(conf, upstream, `proxy_pass http://127.0.0.1:${relayPort};` +
    (bindAddress ? `\n        proxy_bind ${bindAddress};` : ''));
  return conf;
}

function waitForPort(port, proc, out, ms) {
  const deadline = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      if (proc.exitCode !== null) return reject(new Error(`nginx exited with ${proc.exitCode}: ${out.stderr}`));
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(); });
      s.once('error', () => {
        s.destroy();
        if (Date.now() > deadline) reject(new Error(`nginx did not listen on ${port}: ${out.stderr}`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

// Starts nginx proxying to relayPort. Resolves with { port, url, out, close() }.
export async function startNginx({ relayPort, bindAddress }) {
  const prefix = mkdtempSync(path.join(tmpdir(), 'tiervale-nginx-'));
  const port = await freePort();
  const conf = `daemon off;
master_process off;
worker_processes 1;
pid ${prefix}/nginx.pid;
error_log stderr warn;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path ${prefix}/client_body;
    proxy_temp_path ${prefix}/proxy;
    fastcgi_temp_path ${prefix}/fastcgi;
    uwsgi_temp_path ${prefix}/uwsgi;
    scgi_temp_path ${prefix}/scgi;
${readmeConfig({ port, relayPort, bindAddress })}
}
`;
  writeFileSync(path.join(prefix, 'nginx.conf'), conf);
  const proc = spawn(nginxBin, ['-p', prefix, '-c', path.join(prefix, 'nginx.conf'), '-e', 'stderr'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { stderr: '' };
  proc.stdout.on('data', (d) => { out.stderr += d; });
  proc.stderr.on('data', (d) => { out.stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  try {
    await waitForPort(port, proc, out, 15000);
  } catch (e) {
    proc.kill('SIGKILL');
    rmSync(prefix, { recursive: true, force: true });
    throw e;
  }
  return {
    port, out,
    url: `ws://127.0.0.1:${port}`,
    async close() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
      rmSync(prefix, { recursive: true, force: true });
    },
  };
}
