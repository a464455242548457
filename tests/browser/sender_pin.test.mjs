import assert from 'node:assert/strict';
import { test } from 'node:test';
import { answerMatches, pinOf } from '../../service/page/sender-pin.js';

// 32 bytes 00 01 … 1f; the pin of their first 16 in base64url.
const hex = Array.from({ length: 32 }, (_, i) => i.toString(16).padStart(2, '0').toUpperCase()).join(':');
const PIN = 'AAECAwQFBgcICQoLDA0ODw';
const answer = (...lines) => ['v=0', 'o=- 1 2 IN IP4 127.0.0.1', ...lines, 'a=setup:active', ''].join('\r\n');

test('an answer is accepted only when every fingerprint it names matches the link', () => {
  const cases = [
    ['the pinned certificate', answer(`a=fingerprint:sha-256 ${hex}`), PIN, true],
    ['upper-case algorithm, lower-case hex', answer(`a=fingerprint:SHA-256 ${hex.toLowerCase()}`), PIN, true],
    ['another certificate', answer(`a=fingerprint:sha-256 ${hex.replace(/^00/, '01')}`), PIN, false],
    ['a second, other fingerprint', answer(`a=fingerprint:sha-256 ${hex}`, `a=fingerprint:sha-256 ${'FF:'.repeat(31)}FF`),
      PIN, false],
    ['another hash', answer(`a=fingerprint:sha-1 ${hex.slice(0, 59)}`), PIN, false],
    ['a fingerprint too short', answer(`a=fingerprint:sha-256 ${hex.slice(0, 47)}`), PIN, false],
    ['no fingerprint', answer(), PIN, false],
    ['a damaged pin', answer(`a=fingerprint:sha-256 ${hex}`), PIN.slice(1), false],
    // Read by some browsers as fingerprints too: each must match as well.
    ['another one in capitals', answer(`a=fingerprint:sha-256 ${hex}`, `a=FINGERPRINT:sha-256 ${'FF:'.repeat(31)}FF`),
      PIN, false],
    ['another one spaced out', answer(`a=fingerprint:sha-256 ${hex}`, ` a = Fingerprint:sha-256 ${'FF:'.repeat(31)}FF`),
      PIN, false],
    ['another one behind a lone CR', answer(`a=fingerprint:sha-256 ${hex}\ra=fingerprint:sha-256 ${'FF:'.repeat(31)}FF`),
      PIN, false],
  ];
  for (const [name, sdp, pin, want] of cases) {
    assert.equal(answerMatches(sdp, pinOf(new URLSearchParams(`fp=${pin}`))), want, name);
  }
});

test('a link without a pin has none to check', () => {
  assert.equal(pinOf(new URLSearchParams('')), null);
  assert.equal(pinOf(new URLSearchParams('id=x&service=https://s.example')), null);
  assert.equal(answerMatches(answer(`a=fingerprint:sha-256 ${hex}`), null), false);
});
