// A small Nostr relay on loopback for tests of the server's outbound lookups: it answers
// each REQ with the events it holds that match (then EOSE), or stays silent, and records
// what it was asked. Events are held as given: a test may hand it forged ones.
import { WebSocketServer } from 'ws';
import { matchFilter } from 'nostr-tools/filter';

// options.events: events to hold; options.silent: take REQs and never answer;
// options.delayMs: answer each REQ that long after it arrives.
export async function startFakeRelay(options = {}) {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((resolve, reject) => { wss.once('listening', resolve); wss.once('error', reject); });
  const { port } = wss.address();
  const relay = {
    port,
    url: `ws://127.0.0.1:${port}`,
    events: [...(options.events ?? [])],
    silent: options.silent ?? false,
    connections: 0,
    reqs: [],    // [{ subId, filters }] in arrival order
    closes: [],  // subscription ids
    add(...events) { relay.events.push(...events); },
    // The REQs that asked about the given author.
    reqsFor(pubkey) {
      return relay.reqs.filter((r) => r.filters.some((f) => (f.authors ?? []).includes(pubkey)));
    },
    close() {
      for (const ws of wss.clients) ws.terminate();
      return new Promise((resolve) => wss.close(resolve));
    },
  };
  wss.on('connection', (ws) => {
    relay.connections++;
    ws.on('message', (data) => {
      let msg;
      try { msg = JSON.parse(data.toString()); } catch { return; }
      if (!Array.isArray(msg)) return;
      if (msg[0] === 'CLOSE') relay.closes.push(msg[1]);
      if (msg[0] !== 'REQ') return;
      const [, subId, ...filters] = msg;
      relay.reqs.push({ subId, filters });
      if (relay.silent) return;
      const answer = () => {
        if (ws.readyState !== ws.OPEN) return;
        for (const event of relay.events) {
          if (filters.some((f) => matchFilter(f, event))) ws.send(JSON.stringify(['EVENT', subId, event]));
        }
        ws.send(JSON.stringify(['EOSE', subId]));
      };
      if (options.delayMs) setTimeout(answer, options.delayMs);
      else answer();
    });
  });
  return relay;
}
