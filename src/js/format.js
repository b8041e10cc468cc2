// Turns numbers and times into the texts the page shows.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// The same escaping a text node's serialised markup gives, plus both quote
// kinds so the result is also safe inside an attribute value. Done on the
// string itself so it needs no document.
export function escapeHtml(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/\u00a0/g, '&nbsp;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// Units of 1024. The unit is picked by comparison rather than by a logarithm
// so that exact powers of 1024 never fall one unit short to rounding.
export function formatBytes(bytes) {
  if (bytes === 0) return '0 B';
  let index = 0;
  while (index < UNITS.length - 1 && Math.abs(bytes) >= 1024 ** (index + 1)) index += 1;
  const value = bytes / 1024 ** index;
  return `${value.toFixed(index === 0 ? 0 : 1)} ${UNITS[index]}`;
}

// "Yesterday" means 24 to 48 hours ago, not the previous calendar day.
export function timeAgo(date, now = Date.now()) {
  const then = new Date(date).getTime();
  const seconds = Math.floor((new Date(now).getTime() - then) / 1000);
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  if (seconds < 172800) return 'Yesterday';
  if (seconds < 604800) return `${Math.floor(seconds / 86400)}d ago`;
  return new Date(then).toLocaleDateString();
}
