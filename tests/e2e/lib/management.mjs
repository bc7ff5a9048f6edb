// The management API as an admin page calls it: a NIP-98 token from nostr-tools'
// getToken, then a plain fetch of the JSON-RPC call.
import { getToken } from 'nostr-tools/nip98';
import { createHash } from 'node:crypto';
import { finalizeEvent } from 'nostr-tools/pure';

export const rpcType = 'application/nostr+json+rpc';

// Calls method with params as key. options: url (the u tag, default the relay's own
// http URL with a slash), tokenMethod (default POST), payload (the object hashed into
// the token, default the call itself), edit(template) before signing, spoil(event)
// after, authorization (the whole header, instead of a token), body (the text sent).
// Resolves with { status, headers, body (parsed JSON when it parses) }.
export async function rpc(relay, key, method, params = [], options = {}) {
  const call = { method, params };
  const sign = async (template) => {
    options.edit?.(template);
    const event = finalizeEvent(template, key.sk);
    options.spoil?.(event);
    return event;
  };
  const authorization = options.authorization ??
    await getToken(options.url ?? `${relay.http}/`, options.tokenMethod ?? 'POST', sign, true,
      options.payload ?? call);
  const res = await fetch(`${relay.http}/`, {
    method: 'POST',
    headers: { 'Content-Type': options.contentType ?? rpcType, Authorization: authorization },
    body: options.body ?? JSON.stringify(call),
  });
  const text = await res.text();
  let body = text;
  try { body = JSON.parse(text); } catch { /* left as text */ }
  return { status: res.status, headers: res.headers, body };
}

// The call's result, failing the test with the answer when there is none.
export async function rpcResult(relay, key, method, params) {
  const res = await rpc(relay, key, method, params);
  if (res.status !== 200 || !('result' in res.body)) throw new Error(`${method}: ${res.status} ${JSON.stringify(res.body)}`);
  return res.body.result;
}

// An Authorization header over exactly the text body (getToken hashes JSON.stringify of
// an object, which cannot be a text that is not JSON).
export function tokenFor(relay, key, body) {
  const event = finalizeEvent({
    kind: 27235,
    created_at: Math.floor(Date.now() / 1000),
    content: '',
    tags: [['u', `${relay.http}/`], ['method', 'POST'], ['payload', createHash('sha256').update(body).digest('hex')]],
  }, key.sk);
  return `Nostr ${Buffer.from(JSON.stringify(event)).toString('base64')}`;
}
