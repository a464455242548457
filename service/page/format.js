// Pure formatters for the download page.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// 1536 -> "1.5 KB"; whole bytes below 1 KB.
export function formatBytes(n) {
  if (!Number.isFinite(n) || n < 0) return '';
  let i = 0;
  let v = n;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(v < 10 ? 1 : 0)} ${UNITS[i]}`;
}

export function formatSpeed(bytesPerSecond) {
  return `${formatBytes(Math.round(bytesPerSecond))}/s`;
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
