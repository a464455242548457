// Formatters for the download page, in the page's language.

import { formatNumber, t } from './i18n.js';

export { formatFileSize, formatSpeed } from './size.js';

export function formatPercent(done, total) {
  return formatNumber(total <= 0 ? 1 : Math.floor((done / total) * 100) / 100, { style: 'percent' });
}

// Time left at the current speed: "12 s left", "3 min left", "1 h 5 min left".
export function formatETA(remainingBytes, bytesPerSecond) {
  if (!(bytesPerSecond > 0) || !Number.isFinite(remainingBytes) || remainingBytes < 0) return '';
  const s = Math.ceil(remainingBytes / bytesPerSecond);
  if (s < 60) return t('{s} s left', { s: formatNumber(s) });
  if (s < 3600) return t('{min} min left', { min: formatNumber(Math.ceil(s / 60)) });
  const h = Math.floor(s / 3600);
  return t('{h} h {min} min left', { h: formatNumber(h), min: formatNumber(Math.round((s - h * 3600) / 60)) });
}
