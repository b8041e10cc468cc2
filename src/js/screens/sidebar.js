// The job list of the sidebar: one row per job with its name, the time of its
// newest run and its run band. Draws from the data it is handed and reports
// a picked row through onSelect; it keeps no state of its own.

import { clear, el } from '../dom.js';
import { buildBand } from '../runband.js';
import { timeAgo } from '../format.js';

function recordsOf(historyByJob, jobId) {
  const records = historyByJob instanceof Map ? historyByJob.get(jobId) : historyByJob?.[jobId];
  return Array.isArray(records) ? records : [];
}

function dayTitle(cell) {
  if (cell.state === 'unknown') return `${cell.date}: no record kept`;
  if (cell.state === 'none') return `${cell.date}: did not run`;
  return `${cell.date}: ${cell.runs} ${cell.runs === 1 ? 'run' : 'runs'}`;
}

function band(records, now) {
  return el(
    'div',
    { class: 'sb-band' },
    buildBand(records, now).map((cell) =>
      el('span', { class: 'sb-day', 'data-day': cell.date, 'data-state': cell.state, title: dayTitle(cell) }),
    ),
  );
}

// A long name is cut with an ellipsis; its tooltip holds it whole.
function row(job, records, selected, now, onSelect) {
  const newest = records[0];
  const ago = newest
    ? el('span', { class: 'sb-ago', text: timeAgo(newest.startedAt, now) })
    : el('span', { class: 'sb-ago never', text: 'never' });
  const pick = () => onSelect?.(job.id);
  return el(
    'div',
    {
      class: selected ? 'sb-row on' : 'sb-row',
      dataset: { job: job.id },
      role: 'button',
      tabindex: '0',
      onClick: pick,
      onKeydown: (event) => {
        if (event.key !== 'Enter' && event.key !== ' ') return;
        event.preventDefault();
        pick();
      },
    },
    el('div', { class: 'sb-top' }, el('span', { class: 'sb-name', text: job.name, title: job.name }), ago),
    band(records, now),
  );
}

export function renderSidebarList(container, jobs, historyByJob, selectedJobId, now, handlers = {}) {
  clear(container);
  if (!jobs || jobs.length === 0) {
    container.appendChild(
      el(
        'div',
        { class: 'sb-empty' },
        el('div', { class: 'sb-empty-t', text: 'Nothing is protected yet' }),
        el('div', { class: 'sb-empty-h', text: 'Add a folder to start backing it up.' }),
      ),
    );
    return;
  }
  // Built off-document and attached at once: one layout for the whole list.
  const rows = document.createDocumentFragment();
  for (const job of jobs) {
    rows.appendChild(row(job, recordsOf(historyByJob, job.id), job.id === selectedJobId, now, handlers.onSelect));
  }
  container.appendChild(rows);
}
