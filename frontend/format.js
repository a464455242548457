// Pure formatters for the transfers list.

export { formatFileSize } from './size.js';

// " 72h\u00a0left" (the leading space is not shown by the cell) or "expired".
export function formatTimeLeft(time, now = Date.now()) {
  const hours = Math.max(0, Math.floor((new Date(time).getTime() - now) / 3_600_000 + 0.5));
  return hours > 0 ? ` ${hours}h\u00a0left` : 'expired';
}

// "Thursday 10 April 14:05" in the computer's time zone.
export function formatExpiry(time) {
  const d = new Date(time);
  const weekday = d.toLocaleString('en-US', { weekday: 'long' });
  const month = d.toLocaleString('en-US', { month: 'long' });
  const hh = String(d.getHours()).padStart(2, '0');
  const mm = String(d.getMinutes()).padStart(2, '0');
  return `${weekday} ${d.getDate()} ${month} ${hh}:${mm}`;
}

export function displayFileName(path) {
  if (!path) return 'Unknown File';
  const name = path.split(/[\\/]/).pop();
  return name || 'Unknown File';
}
