// Pure formatters for the download page.

import { formatFileSize } from './size.js';

export { formatFileSize };

export function formatSpeed(bytesPerSecond) {
  return `${formatFileSize(Math.round(bytesPerSecond))}/s`;
}

export function formatPercent(done, total) {
  if (total <= 0) return '100%';
  return `${Math.floor((done / total) * 100)}%`;
}

// Time left at the current speed: "12 s left", "3 min left", "1 h 5 min left".
export function formatETA(remainingBytes, bytesPerSecond) {
  if (!(bytesPerSecond > 0) || !Number.isFinite(remainingBytes) || remainingBytes < 0) return '';
  const s = Math.ceil(remainingBytes / bytesPerSecond);
  if (s < 60) return `${s} s left`;
  if (s < 3600) return `${Math.ceil(s / 60)} min left`;
  const h = Math.floor(s / 3600);
  return `${h} h ${Math.round((s - h * 3600) / 60)} min left`;
}
