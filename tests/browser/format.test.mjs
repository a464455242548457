import assert from 'node:assert/strict';
import { test } from 'node:test';
import { formatBytes, formatPercent, formatSpeed } from '../../service/page/format.js';

test('download page formatters', () => {
  const cases = [
    [formatBytes(0), '0 B'],
    [formatBytes(1023), '1023 B'],
    [formatBytes(1536), '1.5 KB'],
    [formatBytes(10 * 1024 * 1024), '10 MB'],
    [formatBytes(1024 ** 3 * 2.25), '2.3 GB'],
    [formatSpeed(5.5 * 1024 * 1024), '5.5 MB/s'],
    [formatPercent(1, 3), '33%'],
    [formatPercent(0, 0), '100%'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});
