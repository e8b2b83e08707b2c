// Answering a machine's permission prompts from this phone. The phone holds one ECDSA P-256
// key pair, made here and never extractable (the private key stays a CryptoKey in IndexedDB);
// it offers the public key under a machine's code, and the user allows it at that computer.
// Each answer is signed over one byte string the program rebuilds and checks (see
// docs/companion.md): knowing the code alone lets anyone read, never answer.

const DB_NAME = 'vantrel-keys';
const STORE = 'keys';
const KEY_ID = 'phone';
const SLOTS_KEY = 'vantrel.keySlots';
export const KEY_SLOTS = Array.from({ length: 10 }, (_, i) => `k${i}`);

function bytesToBase64Url(bytes) {
  let text = '';
  for (const byte of new Uint8Array(bytes)) text += String.fromCharCode(byte);
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function request(idbRequest) {
  return new Promise((resolve, reject) => {
    idbRequest.onsuccess = () => resolve(idbRequest.result);
    idbRequest.onerror = () => reject(idbRequest.error);
  });
}

async function openStore() {
  const open = indexedDB.open(DB_NAME, 1);
  open.onupgradeneeded = () => open.result.createObjectStore(STORE);
  return request(open);
}

// { privateKey: CryptoKey, publicKey: base64url raw point, fingerprint }, made on first use.
let own = null;
export function phoneKey() {
  own ??= (async () => {
    const db = await openStore();
    let record = await request(db.transaction(STORE).objectStore(STORE).get(KEY_ID));
    if (!record) {
      const pair = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign', 'verify']);
      const raw = await crypto.subtle.exportKey('raw', pair.publicKey);
      record = { privateKey: pair.privateKey, publicRaw: raw };
      await request(db.transaction(STORE, 'readwrite').objectStore(STORE).put(record, KEY_ID));
    }
    db.close();
    return {
      privateKey: record.privateKey,
      publicKey: bytesToBase64Url(record.publicRaw),
      fingerprint: await keyFingerprint(record.publicRaw),
    };
  })().catch((error) => { own = null; throw error; });
  return own;
}

// The first four bytes of the SHA-256 of the raw point, upper-case hex in two groups:
// what the computer's dialog shows, so the user can tell it is this phone.
export async function keyFingerprint(raw) {
  const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', raw));
  const hex = Array.from(hash.slice(0, 4), (b) => b.toString(16).padStart(2, '0')).join('').toUpperCase();
  return `${hex.slice(0, 4)} ${hex.slice(4)}`;
}

// The bytes signed: fixed lines joined by "\n" (see docs/companion.md).
export function answerMessage(machine, pid, promptAt, toolUseId, choice, at) {
  return new TextEncoder().encode(['vantrel-answer/1', machine, String(pid), String(promptAt), toolUseId, choice, String(at)]
    .join('\n'));
}

// The document written to users/<code>/answers/<slot>.
export async function signedAnswer(key, { machine, pid, promptAt, toolUseId, choice, at = Date.now() }) {
  const signature = await crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, key.privateKey,
    answerMessage(machine, pid, promptAt, toolUseId, choice, at));
  return { pid, promptAt, toolUseId, choice, at, key: key.publicKey, sig: bytesToBase64Url(signature) };
}

// The slot this phone's key has under a code: the one holding it, else a free one, else null.
export function chooseKeySlot(keys, publicKey) {
  const taken = keys && typeof keys === 'object' ? keys : {};
  return KEY_SLOTS.find((slot) => taken[slot]?.key === publicKey) ?? KEY_SLOTS.find((slot) => !taken[slot]) ?? null;
}

// What became of the request in `slot`: 'none', 'waiting', 'allowed' or 'refused'. The
// computer marks it; the mark only guides this page, the computer trusts its own list.
export function keyState(keys, slot, publicKey) {
  const node = slot ? keys?.[slot] : null;
  if (!node || node.key !== publicKey) return 'none';
  return node.state === 'allowed' || node.state === 'refused' ? node.state : 'waiting';
}

// The slots this phone asked under, by code, kept in the browser.
export function loadSlots() {
  try {
    const value = JSON.parse(localStorage.getItem(SLOTS_KEY) ?? '{}');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

export function saveSlot(code, slot) {
  const slots = loadSlots();
  if (slot) slots[code] = slot;
  else delete slots[code];
  try {
    localStorage.setItem(SLOTS_KEY, JSON.stringify(slots));
  } catch {
    // The request stays in the database; the page finds it again by its key.
  }
}
