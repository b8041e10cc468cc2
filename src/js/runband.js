// The run band: one cell per local calendar day up to today, saying whether
// the job really ran that day. A day the kept records cannot speak for is
// "unknown", never "did not run". Pure: no document, no window.

export const BAND_DAYS = 30;

// A day with several runs shows its most severe one.
const SEVERITY = { fail: 4, warn: 3, ok: 2, quiet: 1 };

// The cell state one record stands for. A stopped run ranks lowest, so a
// day on which a stopped run was followed by a good one shows the good one.
function recordState(record) {
  if (record.status === 'failed') return 'fail';
  if (record.status === 'partial_failure') return 'warn';
  if (record.status === 'cancelled') return 'quiet';
  return Number(record.filesCopied) > 0 ? 'ok' : 'quiet';
}

const pad = (n, width) => String(n).padStart(width, '0');

// YYYY-MM-DD of the local calendar day of a date.
export function dayKey(date) {
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1, 2)}-${pad(date.getDate(), 2)}`;
}

function localMidnight(date) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate());
}

function startOf(record) {
  if (!record || typeof record.startedAt !== 'string') return null;
  const date = new Date(record.startedAt);
  return Number.isNaN(date.getTime()) ? null : date;
}

// Cells {date, state, runs}, oldest day first and today last.
export function buildBand(records, now, days = BAND_DAYS) {
  const byDay = new Map();
  let oldest = null;
  for (const record of records ?? []) {
    const started = startOf(record);
    if (started === null) continue;
    const midnight = localMidnight(started).getTime();
    if (oldest === null || midnight < oldest) oldest = midnight;
    const key = dayKey(started);
    const state = recordState(record);
    const day = byDay.get(key);
    if (!day) {
      byDay.set(key, { state, runs: 1 });
    } else {
      day.runs += 1;
      if (SEVERITY[state] > SEVERITY[day.state]) day.state = state;
    }
  }

  const today = new Date(now);
  const cells = [];
  for (let i = days - 1; i >= 0; i--) {
    // Stepping by calendar days, not by 24 hours, so a daylight-saving
    // change neither skips nor repeats a day.
    const day = new Date(today.getFullYear(), today.getMonth(), today.getDate() - i);
    const date = dayKey(day);
    const seen = byDay.get(date);
    if (seen) {
      cells.push({ date, state: seen.state, runs: seen.runs });
    } else if (oldest === null || day.getTime() < oldest) {
      cells.push({ date, state: 'unknown', runs: 0 });
    } else {
      cells.push({ date, state: 'none', runs: 0 });
    }
  }
  return cells;
}

export function bandSummary(cells) {
  let ran = 0;
  let unknown = 0;
  for (const cell of cells) {
    if (cell.state === 'unknown') unknown += 1;
    else if (cell.state !== 'none') ran += 1;
  }
  return { ran, total: cells.length, unknown };
}
