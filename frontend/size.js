// The one size formatter: the app's list and the download page show a
// file's size alike, in their reader's language. The download page loads
// this very file (its copy in service/page is a link to it).
import { formatNumber, t } from './i18n.js';

export const UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB'];

// The size as a number rounded half up at `digits` decimals, and its unit.
export function sizeParts(bytes) {
  if (!bytes) return { value: 0, digits: 0, unit: 'Bytes' };
  const i = Math.floor(Math.log(bytes) / Math.log(1024));
  const digits = i === 3 ? 1 : i === 4 ? 2 : 0;
  const f = 10 ** digits;
  return { value: Math.floor((bytes / 1024 ** i) * f + 0.5) / f, digits, unit: UNITS[i] ?? `x1024^${i}` };
}

export function formatFileSize(bytes) {
  const { value, digits, unit } = sizeParts(bytes);
  return `${formatNumber(value, { maximumFractionDigits: digits, useGrouping: false })} ${t(unit)}`;
}

export function formatSpeed(bytesPerSecond) {
  return t('{size}/s', { size: formatFileSize(Math.round(bytesPerSecond)) });
}
