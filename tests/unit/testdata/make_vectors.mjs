// Writes events.json: events signed by nostr-tools (a real client's code) and npub
// encodings, the known answers for the relay's id, signature and NIP-19 code.
//   node tests/unit/testdata/make_vectors.mjs
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { finalizeEvent, generateSecretKey, getPublicKey, nip19 } from 'nostr-tools';
import { bech32 } from '@scure/base'; // nostr-tools' own bech32 code

const cases = [
  { name: 'plain', kind: 1, created_at: 1700000000, tags: [], content: 'hello' },
  { name: 'empty content, no tags', kind: 1, created_at: 0, tags: [], content: '' },
  { name: 'quotes and backslashes', kind: 1, created_at: 1700000001, tags: [['t', 'a"b\\c']], content: 'say "hi" \\o/ \\"' },
  { name: 'newlines and tabs', kind: 1, created_at: 1700000002, tags: [], content: 'line1\nline2\r\n\tindented' },
  { name: 'control characters', kind: 1, created_at: 1700000003, tags: [['x', '\u0001\u001f']], content: 'nul\u0000 bell\u0007 bs\b ff\f vt\u000b esc\u001b us\u001f del\u007f' },
  { name: 'non-ASCII', kind: 1, created_at: 1700000004, tags: [['t', 'café']], content: 'Grüße, 日本語, Ελληνικά, ñ' },
  { name: 'emoji', kind: 7, created_at: 1700000005, tags: [['emoji', 'party', 'https://example.com/🎉.png']], content: '🎉👍🏽👨‍👩‍👧' },
  { name: 'markup characters', kind: 1, created_at: 1700000006, tags: [['r', 'https://example.com/?a=1&b=<2>']], content: '<script>alert("x")</script> & &amp;' },
  { name: 'line and paragraph separators', kind: 1, created_at: 1700000007, tags: [], content: 'a\u2028b\u2029c' },
  { name: 'addressable with tags', kind: 30000, created_at: 4294967295, tags: [['d', 'list'], ['p', 'f'.repeat(64), 'wss://relay.example.com/', 'friend'], ['e']], content: '' },
  { name: 'profile', kind: 0, created_at: 1700000008, tags: [], content: JSON.stringify({ name: 'Zoë "Z" <z@x>', about: 'line\nbreak' }) },
];

const events = [];
for (const c of cases) {
  const sk = generateSecretKey();
  const event = finalizeEvent({ kind: c.kind, created_at: c.created_at, tags: c.tags, content: c.content }, sk);
  events.push({
    name: c.name,
    secret: Buffer.from(sk).toString('hex'),
    event,
    json: JSON.stringify(event),
    serialized: JSON.stringify([0, event.pubkey, event.created_at, event.kind, event.tags, event.content]),
  });
}

const npubs = [];
for (const hex of ['0'.repeat(64), 'f'.repeat(64), '0'.repeat(62) + '01']) npubs.push({ hex, npub: nip19.npubEncode(hex) });
for (let i = 0; i < 3; i++) {
  const hex = getPublicKey(generateSecretKey());
  npubs.push({ hex, npub: nip19.npubEncode(hex) });
}

// Valid bech32 texts that are not an npub of a 32-byte key.
const sk = generateSecretKey();
const pk = getPublicKey(sk);
const notNpubs = [
  { name: 'note of a key', text: nip19.noteEncode(pk) },
  { name: 'nsec', text: nip19.nsecEncode(sk) },
  { name: 'npub of 31 bytes', text: bech32.encode('npub', bech32.toWords(new Uint8Array(31).fill(7)), 5000) },
  { name: 'npub of 33 bytes', text: bech32.encode('npub', bech32.toWords(new Uint8Array(33).fill(7)), 5000) },
  { name: 'npub of nothing', text: bech32.encode('npub', [], 5000) },
];

const out = fileURLToPath(new URL('./events.json', import.meta.url));
writeFileSync(out, JSON.stringify({ events, npubs, notNpubs }, null, 2) + '\n');
console.log(`wrote ${events.length} events and ${npubs.length} npubs to ${out}`);
