// The one size formatter: the app's list and the download page show a
// file's size alike. The download page loads this very file (its copy in
// service/page is a link to it).

// Rounds half up at `digits` decimals and writes the shortest form.
function round(value, digits) {
  const f = 10 ** digits;
  return String(Math.floor(value * f + 0.5) / f);
}

const UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB'];

export function formatFileSize(bytes) {
  if (!bytes) return '0 Bytes';
  const i = Math.floor(Math.log(bytes) / Math.log(1024));
  const value = bytes / 1024 ** i;
  const digits = i === 3 ? 1 : i === 4 ? 2 : 0;
  return `${round(value, digits)} ${UNITS[i] ?? `x1024^${i}`}`;
}
