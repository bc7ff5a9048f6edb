// The web login as the page script makes it: a signed kind-27235 event naming the relay's
// domain, stored URI-encoded in the nip98 cookie.
import { sign } from './harness.mjs';

// The unsigned login event the page script asks the signer for.
export function loginTemplate(relay, overrides = {}) {
  return { kind: 27235, tags: [['domain', relay.env.DOMAIN]], content: '', ...overrides };
}

export function loginEvent(relay, key, overrides = {}) {
  return sign(key.sk, loginTemplate(relay, overrides));
}

export function cookieFor(event) {
  return `nip98=${encodeURIComponent(JSON.stringify(event))}`;
}

export function loginCookie(relay, key, overrides) {
  return cookieFor(loginEvent(relay, key, overrides));
}
