// Sends one NIP-17 message as NDK wraps it (NIP-59) to a relay, and prints the wrap.
// Run as a child process, since NDK keeps timers that would hold a test file's process
// open:  node ndk_gift_wrap.mjs <relay url> <sender secret hex> <recipient key> <text>
// Prints the published wrap's JSON and exits; exits 1 when the relay refused it.
import WebSocket from 'ws';

globalThis.WebSocket ??= WebSocket;  // NDK takes the global one
const { default: NDK, NDKEvent, NDKPrivateKeySigner, giftWrap } = await import('@nostr-dev-kit/ndk');

const [url, secret, recipient, text] = process.argv.slice(2);
const signer = new NDKPrivateKeySigner(secret);
const ndk = new NDK({ explicitRelayUrls: [url], signer });
await ndk.connect(5000);
const sender = await signer.user();
const rumor = new NDKEvent(ndk, {
  kind: 14, content: text, tags: [['p', recipient]], pubkey: sender.pubkey,
  created_at: Math.floor(Date.now() / 1000),
});
const wrap = await giftWrap(rumor, ndk.getUser({ pubkey: recipient }), signer);
try {
  await wrap.publish();
} catch (e) {
  process.stderr.write(`${e.message}\n`);
  process.exit(1);
}
process.stdout.write(`${JSON.stringify(wrap.rawEvent())}\n`);
process.exit(0);
