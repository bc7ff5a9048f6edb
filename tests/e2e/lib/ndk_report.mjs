// Files a report as NDK does: an NDKEvent of kind NDKKind.Report (1984) with the NIP-56
// tags, signed by NDK's own signer and published through its pool. Run as a child process,
// since NDK keeps timers that would hold a test file's process open:
//   node ndk_report.mjs <relay url> <secret hex> <tags JSON> <content>
// Prints {"id": ..., "ok": true} or {"id": ..., "ok": false, "error": "..."} and exits.
import WebSocket from 'ws';

globalThis.WebSocket ??= WebSocket;  // NDK takes the global one
const { default: NDK, NDKEvent, NDKKind, NDKPrivateKeySigner } = await import('@nostr-dev-kit/ndk');

const [url, secret, tags, content] = process.argv.slice(2);
const ndk = new NDK({ explicitRelayUrls: [url], signer: new NDKPrivateKeySigner(secret) });
await ndk.connect(5000);
const report = new NDKEvent(ndk, { kind: NDKKind.Report, tags: JSON.parse(tags), content });
const out = {};
try {
  await report.sign();
  out.id = report.id;
  await report.publish(undefined, 10000);
  out.ok = true;
} catch (e) {
  out.ok = false;
  const reasons = e.relayErrors ?? e.errors;
  out.error = reasons ? String(reasons) : e.message;
}
process.stdout.write(`${JSON.stringify(out)}\n`);
process.exit(0);
