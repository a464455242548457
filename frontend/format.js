// Formatters for the transfers list, in the app's language.
import { formatNumber, language, t } from './i18n.js';

export { formatFileSize, formatSpeed } from './size.js';

// " 72h\u00a0left" (the leading space is not shown by the cell) or "expired".
export function formatTimeLeft(time, now = Date.now()) {
  const hours = Math.max(0, Math.floor((new Date(time).getTime() - now) / 3_600_000 + 0.5));
  return hours > 0 ? ` ${t('{hours}h\u00a0left', { hours: formatNumber(hours) })}` : t('expired');
}

// "Thursday 10 April 14:05" in the computer's time zone; in another
// language as that language writes a weekday, a date and a time.
export function formatExpiry(time) {
  const d = new Date(time);
  if (language() !== 'en') {
    return new Intl.DateTimeFormat(language(), {
      weekday: 'long', day: 'numeric', month: 'long', hour: '2-digit', minute: '2-digit',
    }).format(d);
  }
  const weekday = d.toLocaleString('en-US', { weekday: 'long' });
  const month = d.toLocaleString('en-US', { month: 'long' });
  const hh = String(d.getHours()).padStart(2, '0');
  const mm = String(d.getMinutes()).padStart(2, '0');
  return `${weekday} ${d.getDate()} ${month} ${hh}:${mm}`;
}

export function displayFileName(path) {
  const name = path ? path.split(/[\\/]/).pop() : '';
  return name || t('Unknown File');
}

// A whole percentage (45 is "45%", "45 %" in French).
export function formatWholePercent(percent) {
  return formatNumber(percent / 100, { style: 'percent' });
}
