// Alerts while the page is closed: the browser's push subscription, kept in slots s0..s9
// under each paired code, where the machine's program finds it and sends its notices.
// Pure functions, shared with the tests.

export const SLOT_IDS = Array.from({ length: 10 }, (_, index) => `s${index}`);

// How a notice names its machine without naming the code: the first 12 hex digits of
// SHA-256('vantrel-push:' + code). The program computes the same.
export async function pushRef(code) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(`vantrel-push:${code}`));
  return Array.from(new Uint8Array(digest).slice(0, 6), (byte) => byte.toString(16).padStart(2, '0')).join('');
}

export function base64UrlToBytes(text) {
  const plain = text.replace(/-/g, '+').replace(/_/g, '/');
  const binary = atob(plain + '='.repeat((4 - (plain.length % 4)) % 4));
  return Uint8Array.from(binary, (char) => char.charCodeAt(0));
}

export function bytesToBase64Url(bytes) {
  let binary = '';
  for (const byte of new Uint8Array(bytes)) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// A well-formed VAPID public key: an uncompressed P-256 point, 65 bytes in base64url.
export function isVapidPublicKey(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]{86,88}$/.test(text)) return false;
  try {
    const bytes = base64UrlToBytes(text);
    return bytes.length === 65 && bytes[0] === 4;
  } catch {
    return false;
  }
}

// As the database rules have them: https to a push service's host name (no address,
// no user name, no "*.localhost", no name ending in a dot) on its port, printable ASCII only.
const PUSH_ENDPOINT = /^https:\/\/([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(:443)?\/[!-~]*$/;
const LOCALHOST = /^https:\/\/[^/]*\.localhost(:443)?\//i;

// What the database keeps of a subscription (PushSubscription.toJSON()), or null when
// the browser gave something the rules would refuse.
export function subscriptionRecord(json, nowMs) {
  const endpoint = json?.endpoint;
  const p256dh = json?.keys?.p256dh;
  const auth = json?.keys?.auth;
  if (typeof endpoint !== 'string' || endpoint.length > 1000 || !PUSH_ENDPOINT.test(endpoint) || LOCALHOST.test(endpoint)) return null;
  if (typeof p256dh !== 'string' || !/^B[A-Za-z0-9_-]{86}$/.test(p256dh)) return null;
  if (typeof auth !== 'string' || !/^[A-Za-z0-9_-]{22}$/.test(auth)) return null;
  return { endpoint, keys: { p256dh, auth }, createdAt: Math.floor(nowMs) };
}

// The slot this phone takes under a code, given what is there now (users/<code>/push).
// endpoints: this browser's subscription now, then any it held before (the browser may
// have renewed it). A slot is this phone's only while it holds one of them: another phone
// may have taken the remembered one since, and writing there would push that phone out.
// So: the remembered slot if it still holds this phone, else any that does, else the
// remembered one if empty, else the first free one, else the oldest; ten phones at most.
export function chooseSlot(slots, remembered, endpoints) {
  const held = slots && typeof slots === 'object' ? slots : {};
  const ours = (id) => typeof held[id]?.endpoint === 'string' && endpoints.includes(held[id].endpoint);
  const usable = SLOT_IDS.includes(remembered) ? remembered : null;
  if (usable && ours(usable)) return usable;
  const mine = SLOT_IDS.find(ours);
  if (mine) return mine;
  if (usable && !held[usable]) return usable;
  const free = SLOT_IDS.find((id) => !held[id]);
  if (free) return free;
  const age = (id) => (Number.isFinite(held[id]?.createdAt) ? held[id].createdAt : -Infinity);
  return SLOT_IDS.reduce((oldest, id) => (age(id) < age(oldest) ? id : oldest));
}
