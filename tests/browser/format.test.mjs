import assert from 'node:assert/strict';
import { test } from 'node:test';
import { formatFileSize as appSize } from '../../frontend/format.js';
import { formatETA, formatFileSize, formatPercent, formatSpeed } from '../../service/page/format.js';

test('download page formatters', () => {
  const cases = [
    [formatSpeed(5.5 * 1024 * 1024), '6 MB/s'],
    [formatSpeed(1536), '2 KB/s'],
    [formatPercent(1, 3), '33%'],
    [formatPercent(0, 0), '100%'],
    [formatETA(30, 1), '30 s left'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test('the page and the app show a file size alike', () => {
  for (const bytes of [0, 1, 1023, 1536, 1.5 * 1024 ** 2, 2.25 * 1024 ** 3, 1.25 * 1024 ** 4])
    assert.equal(formatFileSize(bytes), appSize(bytes), `${bytes}`);
  assert.equal(formatFileSize(1536), '2 KB');
});
