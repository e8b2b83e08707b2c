// The pairing code: three letters A-Z, "-", three digits, "-", eight lower-case hex
// digits, e.g. ABC-123-deadbeef. Pure functions, shared by the page and its tests.

export const CODE_PATTERN = /^[A-Z]{3}-[0-9]{3}-[0-9a-f]{8}$/;
export const CODE_EXAMPLE = 'ABC-123-deadbeef';

// What each position takes, for checking a code while it is typed.
const SLOTS = [
  ...Array(3).fill(['letter', /[A-Z]/]),
  ['dash', /-/],
  ...Array(3).fill(['digit', /[0-9]/]),
  ['dash', /-/],
  ...Array(8).fill(['hex digit', /[0-9a-f]/]),
];

export function isWellFormedCode(text) {
  return typeof text === 'string' && CODE_PATTERN.test(text);
}

// Forgives what phone keyboards do: surrounding spaces, auto-capitals in the hex part,
// lower-case letters in the first part, spaces or no dashes between the parts.
export function normaliseCode(text) {
  const compact = String(text ?? '').trim().replace(/[\s\u2010-\u2015]+/g, '-');
  const match = /^([A-Za-z]{3})-?([0-9]{3})-?([0-9A-Fa-f]{8})$/.exec(compact);
  if (!match) return compact;
  return `${match[1].toUpperCase()}-${match[2]}-${match[3].toLowerCase()}`;
}

// Checks a code as far as it has been typed.
// { state: 'empty' | 'partial' | 'complete' | 'invalid', message }
export function checkTypedCode(text) {
  const typed = String(text ?? '').trim();
  if (typed === '') return { state: 'empty', message: `Format: ${CODE_EXAMPLE}` };
  const normalised = normaliseCode(typed);
  if (isWellFormedCode(normalised)) return { state: 'complete', message: 'Looks right' };
  // Letters in the first part and hex digits are checked case-free, as normaliseCode() fixes case.
  const relaxed = typed.replace(/^[a-z]{1,3}/, (letters) => letters.toUpperCase()).replace(
    /^([A-Z]{3}-[0-9]{3}-)(.*)$/, (all, head, tail) => head + tail.toLowerCase());
  for (let i = 0; i < relaxed.length; i += 1) {
    if (i >= SLOTS.length) return { state: 'invalid', message: `Too long: a code has ${SLOTS.length} characters` };
    const [kind, pattern] = SLOTS[i];
    if (!pattern.test(relaxed[i])) {
      const what = kind === 'dash' ? '"-"' : `a ${kind}`;
      return { state: 'invalid', message: `Character ${i + 1} should be ${what}: the format is ${CODE_EXAMPLE}` };
    }
  }
  return { state: 'partial', message: `${SLOTS.length - relaxed.length} more to go: ${CODE_EXAMPLE}` };
}

// The code a link carries in its fragment ("#code=ABC-123-deadbeef"), or null.
export function codeFromFragment(hash) {
  const params = new URLSearchParams(String(hash ?? '').replace(/^#/, ''));
  const code = params.get('code');
  return code === null ? null : normaliseCode(code);
}

// What a scanned QR code may hold: the bare code, or a link with the code in its fragment.
export function codeFromScan(text) {
  const trimmed = String(text ?? '').trim();
  const bare = normaliseCode(trimmed);
  if (isWellFormedCode(bare)) return bare;
  const at = trimmed.indexOf('#');
  if (at >= 0) {
    const fromLink = codeFromFragment(trimmed.slice(at));
    if (fromLink && isWellFormedCode(fromLink)) return fromLink;
  }
  return null;
}
