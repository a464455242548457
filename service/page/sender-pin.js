// The sender's pin: what a link carries after its '#' as "fp", the first
// 16 bytes of the SHA-256 fingerprint of the certificate that the sender's
// app shows, in unpadded base64url. An answer names the certificate of
// whoever made it in its a=fingerprint lines, and the browser then connects
// only to the holder of that certificate's key: an answer whose fingerprint
// matches the pin comes from the sender that made the link, whoever relayed
// it.

const PIN = /^[A-Za-z0-9_-]{22}$/;
const FINGERPRINT = /^a=fingerprint:(\S+) ((?:[0-9A-Fa-f]{2}:){31}[0-9A-Fa-f]{2})\s*$/;

function base64url(bytes) {
  return btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// The pin of a link's '#' parameters: null when the link has none (links
// made before senders had one, links typed by hand); { valid: false } when
// it has one that is damaged.
export function pinOf(params) {
  if (!params.has('fp')) return null;
  const text = params.get('fp');
  return { text, valid: PIN.test(text) };
}

// Whether every fingerprint the answer `sdp` names is a SHA-256 one that
// `pin` matches, and it names at least one. Any line that mentions a
// fingerprint at all counts, in any letter case and spacing: some browsers
// read attribute names regardless of case and accept a peer that matches
// any one fingerprint listed.
export function answerMatches(sdp, pin) {
  if (!pin?.valid || typeof sdp !== 'string') return false;
  const lines = sdp.split('\n').map((l) => l.replace(/\r$/, '')).filter((l) => /fingerprint/i.test(l));
  return lines.length > 0 && lines.every((line) => {
    const m = FINGERPRINT.exec(line);
    if (!m || m[1].toLowerCase() !== 'sha-256') return false;
    const bytes = m[2].split(':').slice(0, 16).map((h) => parseInt(h, 16));
    return base64url(bytes) === pin.text;
  });
}
