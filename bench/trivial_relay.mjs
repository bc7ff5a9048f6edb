// The load generator's own ceiling: a tiny relay that answers from memory. Every process
// loads the same events from a JSON file at start and answers REQs from them, newest
// first, at most 500 per filter, then EOSE. An EVENT gets OK true and is otherwise
// ignored (the file already holds what the bench publishes); CLOSE is ignored, nothing
// is broadcast. Every event's wire text is built once, so an answer costs little more
// than its frames. Several processes share the port (node:cluster).
//
//   node bench/trivial_relay.mjs <port> <processes> <events.json>
//
// Prints "listening <port> <pid>,<pid>,..." (the serving processes) once every process
// is ready. Loopback only.
import cluster from 'node:cluster';
import { readFileSync } from 'node:fs';
import { WebSocketServer } from 'ws';
import { matchFilter } from 'nostr-tools/filter';

const kMaxLimit = 500;

class Store {
  constructor() {
    this.byId = new Map();
    this.all = [];
    this.byAuthor = new Map();
    this.byTag = new Map();  // "letter:value" -> entries
    this.byKind = new Map();
  }

  add(event) {
    if (this.byId.has(event.id)) return;
    const entry = { event, tail: `,${JSON.stringify(event)}]` };
    this.byId.set(event.id, entry);
    this.all.push(entry);
    const push = (map, key) => {
      let list = map.get(key);
      if (!list) map.set(key, (list = []));
      list.push(entry);
    };
    push(this.byAuthor, event.pubkey);
    push(this.byKind, event.kind);
    for (const t of event.tags) if (t.length >= 2 && t[0].length === 1) push(this.byTag, `${t[0]}:${t[1]}`);
  }

  // The candidate lists of the filter's narrowest condition, each oldest first.
  candidates(f) {
    if (f.ids) return [f.ids.map((id) => this.byId.get(id)).filter(Boolean).sort((a, b) => a.event.created_at - b.event.created_at)];
    if (f.authors) return f.authors.map((a) => this.byAuthor.get(a) ?? []);
    for (const [k, values] of Object.entries(f)) {
      if (k.startsWith('#')) return values.map((v) => this.byTag.get(`${k.slice(1)}:${v}`) ?? []);
    }
    if (f.kinds) return f.kinds.map((k) => this.byKind.get(k) ?? []);
    return [this.all];
  }

  // Wire tails of the newest matching events (published order stands for created_at).
  query(f) {
    const limit = Math.min(f.limit > 0 ? f.limit : kMaxLimit, kMaxLimit);
    const out = [];
    const seen = new Set();
    for (const list of this.candidates(f)) {
      for (let i = list.length - 1; i >= 0 && out.length < limit; i--) {
        const e = list[i];
        if (seen.has(e) || !matchFilter(f, e.event)) continue;
        seen.add(e);
        out.push(e.tail);
      }
    }
    return out;
  }
}

function serve() {
  const store = new Store();
  for (const e of JSON.parse(readFileSync(process.env.TRIVIAL_EVENTS, 'utf8'))) store.add(e);
  const wss = new WebSocketServer({ port: Number(process.env.TRIVIAL_PORT), host: '127.0.0.1', perMessageDeflate: false });
  wss.on('listening', () => process.send({ ready: true }));
  wss.on('connection', (ws) => {
    ws.on('message', (data) => {
      let msg;
      try { msg = JSON.parse(data.toString()); } catch { return; }
      if (msg[0] === 'EVENT') {
        ws.send(`["OK",${JSON.stringify(msg[1].id)},true,""]`);
      } else if (msg[0] === 'REQ') {
        const head = `["EVENT",${JSON.stringify(msg[1])}`;
        ws._socket.cork();
        for (const f of msg.slice(2)) for (const tail of store.query(f)) ws.send(head + tail);
        ws.send(`["EOSE",${JSON.stringify(msg[1])}]`);
        ws._socket.uncork();
      }
    });
  });
}

function primary(port, processes, eventsFile) {
  const workers = Array.from({ length: processes }, () =>
    cluster.fork({ TRIVIAL_PORT: String(port), TRIVIAL_EVENTS: eventsFile }));
  let ready = 0;
  for (const w of workers) {
    w.on('message', (m) => {
      if (m.ready && ++ready === processes) {
        console.log(`listening ${port} ${workers.map((x) => x.process.pid).join(',')}`);
      }
    });
  }
  const stop = () => { for (const w of workers) w.kill(); process.exit(0); };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (cluster.isPrimary) primary(Number(process.argv[2]), Math.max(1, Number(process.argv[3]) || 1), process.argv[4]);
else serve();
