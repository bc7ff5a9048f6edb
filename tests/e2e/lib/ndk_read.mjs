// Reads one event by id from a relay as NDK does it, signing in by NDK's own auth policy
// when the relay asks (NIP-42). Run as a child process, since NDK keeps timers that would
// hold a test file's process open:  node ndk_read.mjs <relay url> <secret hex> <event id>
// Prints {"events": [ids], "closed": reason or null} and exits.
import WebSocket from 'ws';

globalThis.WebSocket ??= WebSocket;  // NDK takes the global one
const { default: NDK, NDKPrivateKeySigner, NDKRelayAuthPolicies } = await import('@nostr-dev-kit/ndk');

const [url, secret, id] = process.argv.slice(2);
const ndk = new NDK({ explicitRelayUrls: [url], signer: new NDKPrivateKeySigner(secret) });
ndk.relayAuthDefaultPolicy = NDKRelayAuthPolicies.signIn({ ndk });
const relay = [...ndk.pool.relays.values()][0];
// connect() waits out its timeout for a relay that authenticates; 'authed' says it is ready.
const authed = new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('NDK did not authenticate')), 10000);
  relay.once('authed', () => { clearTimeout(timer); resolve(); });
});
ndk.connect(5000);
const got = { events: [], closed: null };
try {
  await authed;
  await new Promise((resolve) => {
    const sub = ndk.subscribe({ ids: [id] }, { closeOnEose: true, groupable: false });
    sub.on('event', (e) => got.events.push(e.id));
    sub.on('eose', resolve);
    sub.on('closed', (_relay, reason) => { got.closed = reason; resolve(); });
    setTimeout(resolve, 10000);
  });
} catch (e) {
  got.error = e.message;
}
process.stdout.write(`${JSON.stringify(got)}\n`);
process.exit(0);
