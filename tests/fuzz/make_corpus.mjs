// Writes the seed corpus of every fuzz target (corpus/<target>/), from messages as real
// clients and relays send them: events signed by nostr-tools, the relay's own frames,
// cookies and forms as browsers send them, relay lists and profiles as they are published.
//   node tests/fuzz/make_corpus.mjs
// Inputs kept under corpus/<target>/regress-* are regression inputs of past findings;
// this script leaves them alone.
import { mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { getEventHash, getPublicKey, nip19 } from 'nostr-tools';
import { schnorr } from '@noble/curves/secp256k1.js'; // nostr-tools' own signer

const root = fileURLToPath(new URL('corpus/', import.meta.url));
// Fixed keys, and signatures without BIP-340's auxiliary randomness, so that every run
// writes the same files.
const sk = Uint8Array.from(Buffer.from('a18aeb6f30c239f24ed397280bcae45cc135c22866fb2eea3e73c05d941ba4ad', 'hex'));
const sk2 = Uint8Array.from(Buffer.from('67fe3d60c60175211409e020b7d0c526df3f170400cdae66146db7d59910f995', 'hex'));
const pk = getPublicKey(sk);
const pk2 = getPublicKey(sk2);
const sign = (t, key = sk) => {
  const ev = { created_at: 1700000000, tags: [], content: '', ...t, pubkey: getPublicKey(key) };
  ev.id = getEventHash(ev);
  ev.sig = Buffer.from(schnorr.sign(Buffer.from(ev.id, 'hex'), key, new Uint8Array(32))).toString('hex');
  return ev;
};

const note = sign({ kind: 1, content: 'hello, "world" \\ <b>&amp;</b>\n\u2028 é 🎉', tags: [['e', 'ab'.repeat(32)], ['p', pk2]] });
const long = sign({ kind: 30023, content: '# title', tags: [['d', 'my-article'], ['t', 'nostr'], ['a', `30023:${pk}:x`]] });
const deletion = sign({ kind: 5, tags: [['e', note.id]] });
const report = sign({ kind: 1984, content: 'spam', tags: [['p', pk2, 'spam'], ['e', note.id, 'spam']] }, sk2);
const auth = sign({ kind: 22242, tags: [['relay', 'ws://localhost:3334'], ['challenge', 'c0ffee']] });
const relayList = sign({ kind: 10002, tags: [['r', 'wss://relay.damus.io'], ['r', 'wss://nos.lol/', 'write'], ['r', 'WSS://Relay.Example.org', 'read'], ['r', 'ws://127.0.0.1:7777'], ['r', 'https://relay.example.com/x/']] });
const follows = sign({ kind: 3, tags: [['p', pk2]], content: JSON.stringify({ 'wss://relay.damus.io': { read: true, write: true }, 'wss://nos.lol': { read: false, write: true }, 'relay.example.org/': { read: true, write: false }, bad: 1 }) });
const profile = sign({ kind: 0, content: JSON.stringify({ name: 'alice', display_name: 'Alice <A>', about: 'hi\nthere', picture: 'https://example.org/a.png', nip05: 'alice@example.org', lud16: null, website: 'https://example.org' }) });
const bareProfile = sign({ kind: 0, content: JSON.stringify({ display_name: 'Bob' }) }, sk2);
const login = sign({ kind: 27235, tags: [['domain', 'localhost:3334']], content: '' });
const events = [note, long, deletion, report, auth, relayList, follows, profile, bareProfile, login];

const j = (v) => JSON.stringify(v);
const withExtra = j(note).slice(0, -1) + ',"extra":{"a":[1,2]}}';
const filters = [
  { kinds: [1], limit: 10 },
  { ids: [note.id], authors: [pk, pk2.slice(0, 16)] },
  { '#e': [note.id], '#p': [pk2], since: 1690000000, until: 1710000000 },
  { kinds: [30023], authors: [pk], '#d': ['my-article'] },
  { search: 'hello', limit: 0, '#t': [] },
  { authors: [], kinds: null },
];

// Builds the stored record of an event, as the store writes it (docs/storage.md).
function record(ev) {
  const parts = [Buffer.from(ev.id, 'hex'), Buffer.from(ev.pubkey, 'hex'), Buffer.from(ev.sig, 'hex')];
  const head = Buffer.alloc(8);
  head.writeUInt32BE(ev.created_at, 0);
  head.writeUInt16BE(ev.kind, 4);
  const content = Buffer.from(ev.content, 'utf8');
  head.writeUInt16BE(content.length, 6);
  parts.push(head, content);
  const n = Buffer.alloc(2);
  n.writeUInt16BE(ev.tags.length);
  parts.push(n);
  for (const tag of ev.tags) {
    parts.push(Buffer.from([tag.length]));
    for (const item of tag) {
      const b = Buffer.from(item, 'utf8');
      const m = Buffer.alloc(2);
      m.writeUInt16BE(b.length);
      parts.push(m, b, Buffer.from([0]));
    }
  }
  return Buffer.concat(parts);
}

const multipart = (boundary, fields) =>
  fields.map(([n, v]) => `--${boundary}\r\nContent-Disposition: form-data; name="${n}"\r\n\r\n${v}\r\n`).join('') +
  `--${boundary}--\r\n`;
const ip4 = (s) => Buffer.from(s.split('.').map(Number));
const ip6 = (hex) => Buffer.from(hex, 'hex');

// Bytes for the targets that build their cases from raw input, the same on every run.
const rawBytes = (label, n) => Buffer.concat(Array.from({ length: Math.ceil(n / 64) },
  (_, i) => createHash('sha512').update(`${label} ${i}`).digest())).subarray(0, n);

// First messages of a reconciliation as a reference client writes them (the unit tests'
// known answers): one IdList, and sixteen fingerprinted buckets.
const negentropyMessages = [
  '61000002031f2c394653606d7a8794a1aebbc8d5e2effc091623303d4a5764717e8b98a5b22633404d5a6774818e9ba8b5c2cfdce9f603101d2a3744515e6b7885929facb92d3a4754616e7b8895a2afbcc9d6e3f0fd0a1724313e4b5865727f8c99a6b3c0',
  '61876a00016fdcb5dc7932b052d574b8d2a25d810b0200013e3e4d8e544ab87743fec1366ee255fa0200017137bd3224735dcf5af5f0775b6fca9a020001db76f6907dff0cb00d674ba8eb3fbbc2020001b6a683918f9443f33d4d1440cef302e5020001e3209541c0ab025e39558c75d6e4e76b02000138cfc827fbec5b1fb674bbab447caec6020001a8c0741dc0ad79138da8d7284a03e7e60101f401b1b771e55d34ef8389a9fcf4cf3e7ab002010901feb99477742650fc6b0eaf565226ab4902000126ff6dbe483cd5b83f5dac040ae775d301011e01818805762c63facfa48125d98d65417602012c01fba2aa9166f114b50df9b465fc7c17d7020001eee353a0d0d8a44355e8849c3b0d25ac01014801fc86dec21efd89c85997d05823a4d8ff00000101b4b7b8a4735127003055b97541e937',
].map((h) => Buffer.from(h, 'hex'));

// WebSocket frames as a client sends them (masked), after the byte that says where the
// fuzz target cuts its input in two reads.
const wsFrame = (first, payload) => {
  const data = Buffer.from(payload);
  const n = data.length;
  const len = n < 126 ? Buffer.from([0x80 | n])
    : n <= 0xffff ? Buffer.from([0x80 | 126, n >> 8, n & 0xff])
    : Buffer.concat([Buffer.from([0x80 | 127, 0, 0, 0, 0]), Buffer.from([n >>> 24, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff])]);
  const mask = Buffer.from([0x37, 0xfa, 0x21, 0x3d]);
  return Buffer.concat([Buffer.from([first]), len, mask, data.map((b, i) => b ^ mask[i & 3])]);
};
const wsInput = (cut, ...frames) => Buffer.concat([Buffer.from([cut]), ...frames]);
const wsClose = (code, reason = '') => Buffer.concat([Buffer.from([code >> 8, code & 0xff]), Buffer.from(reason)]);

// A management call: its NIP-98 header, a line feed, its body.
const managementCall = (body, tags = [['u', 'http://127.0.0.1:3334/'], ['method', 'POST']]) => {
  const token = sign({ kind: 27235, tags: [...tags, ['payload', createHash('sha256').update(body).digest('hex')]] });
  return `Nostr ${Buffer.from(j(token)).toString('base64')}\n${body}`;
};

const corpus = {
  management_call: [
    managementCall(j({ method: 'banpubkey', params: [pk2, 'spam <b>&'] })),
    managementCall(j({ method: 'supportedmethods', params: [] }), [['u', 'wss://127.0.0.1:3334'], ['method', 'post']]),
    managementCall(j({ method: 'listallowedpubkeys' })).replace('Nostr ', 'nostr ').replace(/=+\n/, '\n'),
    `Nostr ${Buffer.from(j(login)).toString('base64')}\n{"method":"stats","params":null}`,
    '\n{"method":"allowpubkey","params":["x",1]}', 'Bearer abc\n[1]',
  ],
  ws_frame: [
    wsInput(3, wsFrame(0x81, j(['REQ', 's', { kinds: [1], limit: 10 }]))),
    wsInput(0, wsFrame(0x81, j(['EVENT', note])), wsFrame(0x81, j(['CLOSE', 's']))),
    wsInput(7, wsFrame(0x01, '["COUNT",'), wsFrame(0x89, 'ping'), wsFrame(0x80, '"c",{}]'), wsFrame(0x88, wsClose(1000, 'bye'))),
    wsInput(2, wsFrame(0x01, Buffer.from([0xe2, 0x82])), wsFrame(0x8a, ''), wsFrame(0x80, Buffer.from([0xac])), wsFrame(0x82, Buffer.from([0xff, 0]))),
    wsInput(1, Buffer.from([0x81, 0x02, 0x68, 0x69]), wsFrame(0x88, '')),
  ],
  negentropy_message: [...negentropyMessages, Buffer.from('6100000200', 'hex'), Buffer.from('61', 'hex'), Buffer.from('62', 'hex')],
  negentropy_sync: [rawBytes('negentropy_sync 1', 200), rawBytes('negentropy_sync 2', 2000)],
  query_match: [rawBytes('query_match 1', 300), rawBytes('query_match 2', 600), rawBytes('query_match 3', 1200)],
  client_message: [
    j(['EVENT', note]), j(['EVENT', 'x', long]), withExtra.replace(/^/, '["EVENT",') + ']',
    j(['REQ', 'sub1', ...filters.slice(0, 3)]), j(['REQ', 'feed', filters[3]]),
    j(['COUNT', 'c', filters[0]]), j(['CLOSE', 'sub1']), j(['AUTH', auth]), j(['AUTH', 'c0ffee']),
    j(['NOTICE', 'hi']), j(['EOSE', 'sub1']), j(['OK', note.id, true, '']), j(['EVENT', deletion]),
  ],
  event: [...events.map(j), withExtra],
  filter: filters.map(j),
  json_write: events.map(j),
  record: events.map(record),
  cookie: [
    'nip98=%7B%22kind%22%3A27235%7D; theme=dark',
    'a=1; a=2; session="quoted"',
    ' x = y ;bad name=1; nip98="with;semicolon"\nnip98=second',
    '=novalue; ;; flag',
  ],
  login: [encodeURIComponent(j(login)), `"${encodeURIComponent(j(login))}"`, encodeURIComponent(j(note))],
  form_urlencoded: ['pubkey=' + pk, 'action=invite&pubkey=' + nip19.npubEncode(pk2) + '&x=%41+b', 'a&b=&=c&pubkey=%zz&pubkey=ok;'],
  form_multipart: [
    'multipart/form-data; boundary=XyZ\n' + multipart('XyZ', [['pubkey', pk], ['action', 'remove']]),
    'multipart/form-data; boundary="----WebKitFormBoundary7MA4YWxkTrZu0gW"\n' +
      multipart('----WebKitFormBoundary7MA4YWxkTrZu0gW', [['pubkey', nip19.npubEncode(pk)]]),
    'multipart/form-data; boundary=b\n--b\r\nContent-Disposition: form-data; name="f"; filename="a.txt"\r\nContent-Type: text/plain\r\n\r\nfile\r\n--b--\r\n',
  ],
  relay_url: [
    'wss://relay.damus.io', 'WSS://Relay.Example.org/', 'ws://127.0.0.1:7777/path?q=1#frag',
    'wss://[2001:db8::1]:443/', 'https://relay.example.com/x/', 'relay.example.org', ' nos.lol/ ',
    'wss://user:pw@host.example:0/%41', 'mailto:a@b.c', '//host/p', 'a/b:c',
  ],
  public_address: [
    ip4('8.8.8.8'), ip4('127.0.0.1'), ip4('10.1.2.3'), ip4('100.64.0.1'), ip4('192.0.2.1'), ip4('224.0.0.1'),
    ip6('20010db8000000000000000000000001'), ip6('2606470047000000000000000000006f'),
    ip6('00000000000000000000ffff08080808'), ip6('0064ff9b000000000000000008080808'),
    ip6('fe800000000000000000000000000001'), ip6('fd000000000000000000000000000001'), ip6('00000000000000000000000000000001'),
  ],
  relay_list: [j(['EVENT', 'rl', relayList]), j(['EVENT', 'rl', follows]), j(note), j(['EOSE', 'rl'])],
  profile: [j(['EVENT', 'p', profile]), j(bareProfile), j(['EVENT', 'p', sign({ kind: 0, content: 'not json' })])],
  nip19: [nip19.npubEncode(pk), nip19.npubEncode(pk2).toUpperCase(), pk, nip19.noteEncode(note.id), 'npub1invalid'],
  blob_request: [
    `/${'ab'.repeat(32)}.png\nbytes=0-99\nNostr ` + Buffer.from(j(sign({ kind: 24242, content: 'Upload',
      tags: [['t', 'upload'], ['x', 'a'.repeat(64)], ['expiration', '1700000600']] }))).toString('base64'),
    `/${'AB'.repeat(32)}\nbytes=-500\nNostr ` + Buffer.from(j(sign({ kind: 24242, created_at: 1690000000,
      tags: [['t', 'get'], ['server', 'relay.example.org'], ['expiration', '1800000000']] }))).toString('base64'),
    '/list/x\nbytes=5-2,7-\nBearer zzz', `/${'c'.repeat(64)}.tar.gz\nbytes=18446744073709551615-\nNostr ===`,
  ],
  membership: [
    j({ [pk]: '', [pk2]: pk }), 'null', '{}', `{"${pk}":"","a<b>&":"${pk}","a":"1","a":"2"}`, ' { "x" : "\\u00e9" } ',
  ],
};

for (const [target, inputs] of Object.entries(corpus)) {
  const dir = root + target;
  mkdirSync(dir, { recursive: true });
  for (const f of readdirSync(dir)) if (f.startsWith('seed-')) rmSync(dir + '/' + f);
  for (const input of inputs) {
    const bytes = Buffer.isBuffer(input) ? input : Buffer.from(input, 'utf8');
    const name = createHash('sha1').update(bytes).digest('hex').slice(0, 16);
    writeFileSync(`${dir}/seed-${name}`, bytes);
  }
}
