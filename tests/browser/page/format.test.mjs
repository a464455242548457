import assert from 'node:assert/strict';
import { test } from 'node:test';
import { displayFileName, formatExpiry, formatFileSize, formatTimeLeft } from '../../../frontend/format.js';

test('formatFileSize', () => {
  const cases = [
    [0, '0 Bytes'], [1, '1 Bytes'], [1023, '1023 Bytes'], [1024, '1 KB'], [1536, '2 KB'], [1048575, '1024 KB'],
    [1048576, '1 MB'], [1073741824, '1 GB'], [1342177280, '1.3 GB'], [1610612736, '1.5 GB'],
    [1099511627776, '1 TB'], [1374389534720, '1.25 TB'], [2.5 * 1024 ** 2, '3 MB'],
  ];
  for (const [bytes, want] of cases) assert.equal(formatFileSize(bytes), want, `${bytes}`);
});

test('formatTimeLeft rounds halves up and says expired at zero', () => {
  const now = Date.parse('2025-04-07T12:00:00Z');
  const at = (ms) => new Date(now + ms).toISOString();
  const cases = [
    [at(72 * 3600e3), ' 72h\u00a0left'],
    [at(30 * 60e3), ' 1h\u00a0left'],
    [at(29 * 60e3), 'expired'],
    [at(90 * 60e3), ' 2h\u00a0left'],
    [at(-5 * 3600e3), 'expired'],
  ];
  for (const [time, want] of cases) assert.equal(formatTimeLeft(time, now), want, time);
});

test('formatExpiry in US English local time', () => {
  process.env.TZ = 'UTC';
  assert.equal(formatExpiry('2025-04-10T14:05:09Z'), 'Thursday 10 April 14:05');
  assert.equal(formatExpiry('2025-04-07T03:00:00Z'), 'Monday 7 April 03:00');
});

test('displayFileName takes the part after either separator', () => {
  const cases = [
    ['', 'Unknown File'], [undefined, 'Unknown File'], ['home/u/a.txt', 'a.txt'], ['C:\\Users\\u\\b.pdf', 'b.pdf'],
    ['C:\\dir\\', 'Unknown File'], ['dir/', 'Unknown File'], ['plain', 'plain'], ['a/b\\c', 'c'],
  ];
  for (const [path, want] of cases) assert.equal(displayFileName(path), want, String(path));
});
