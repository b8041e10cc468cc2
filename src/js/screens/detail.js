// The job detail pane: the plate (name, route, verdict, four figures), the
// actions, the progress block while the job runs, and the version stack of
// its latest runs. Draws from the data it is handed and reports intents
// through callbacks; it keeps no state of its own.

import { clear, el } from '../dom.js';
import { summarise } from '../jobsummary.js';
import { bandSummary, buildBand } from '../runband.js';
import { formatBytes, timeAgo } from '../format.js';

const DASH = '—';
const STACK_LAYERS = 8;

const TRIGGERS = { manual: 'Manual', auto: 'Auto-sync', scheduled: 'Scheduled' };

const count = (value) => (Number.isFinite(Number(value)) ? Number(value) : 0);

function route(job, summary) {
  return el(
    'div',
    { class: 'dp-route', dataset: { role: 'route' } },
    el('span', { text: job.source_path ?? '' }),
    el('span', { class: 'dp-arrow', text: '→' }),
    el('span', { text: summary.destinationLabel }),
    !summary.isConfigured && el('span', { class: 'dp-pill warn', text: 'Not set' }),
  );
}

function verdict(summary, now) {
  const text =
    summary.lastRunAt === null ? summary.statusLine : `${summary.statusLine} · ${timeAgo(summary.lastRunAt, now)}`;
  const state = summary.lastRunState === null ? '' : ` is-${summary.lastRunState}`;
  return el('div', { class: `dp-status${state}`, text });
}

function figure(key, label, value) {
  return el(
    'div',
    { class: 'dp-kpi' },
    el('dt', { class: 'dp-kpi-k', text: label }),
    el('dd', { class: 'dp-kpi-v', dataset: { kpi: key }, text: value }),
  );
}

function figures(summary, band, now) {
  const spokenFor = band.total - band.unknown;
  return el(
    'dl',
    { class: 'dp-kpis' },
    figure('files', 'Copied last run', summary.copiedLastRun === null ? DASH : String(summary.copiedLastRun)),
    figure('stored', 'Stored', summary.bytesStored === null ? DASH : formatBytes(summary.bytesStored)),
    figure('last', 'Last backup', summary.lastRunAt === null ? DASH : timeAgo(summary.lastRunAt, now)),
    figure('ran', 'Days run', spokenFor > 0 ? summary.ranText : DASH),
  );
}

function button(cls, action, label, onClick, extra = {}) {
  return el('button', { type: 'button', class: cls, dataset: { action }, text: label, onClick, ...extra });
}

function actions(summary, handlers) {
  const configured = summary.isConfigured;
  const call = (name) => () => handlers[name]?.();
  return el(
    'div',
    { class: 'dp-acts' },
    handlers.isRunning
      ? button('dp-b-cancel', 'cancel', 'Cancel', call('onCancel'))
      : button('dp-b-run', 'run', 'Back up now', call('onRun')),
    button('dp-b', 'restore', 'Restore files', call('onRestore'), {
      disabled: !configured,
      title: configured ? 'Restore from this backup' : 'There is no backup to restore from yet',
    }),
    button('dp-b', 'verify', 'Check integrity', call('onVerify'), {
      disabled: !configured,
      title: configured ? 'Verify every copied file' : 'There is no backup to check yet',
    }),
    button('dp-b', 'edit', 'Edit', call('onEdit')),
    button('dp-b-quiet', 'delete', 'Delete', call('onDelete')),
  );
}

function progressBlock() {
  return el(
    'div',
    { class: 'dp-progress', dataset: { role: 'progress' } },
    el('div', { class: 'dp-bar' }, el('div', { class: 'dp-bar-fill', dataset: { role: 'bar' } })),
    el('div', { class: 'dp-progress-l', dataset: { role: 'progress-label' }, text: 'Starting…' }),
    el('div', { class: 'dp-progress-f', dataset: { role: 'progress-file' } }),
  );
}

function outcome(record) {
  const copied = count(record.filesCopied);
  switch (record.status) {
    case 'failed':
      return { cls: 'dp-layer-m bad', text: 'Failed' };
    case 'cancelled':
      return { cls: 'dp-layer-m warn', text: copied > 0 ? `Stopped after ${copied} files` : 'Stopped' };
    case 'partial_failure': {
      const errors = count(record.errorsCount);
      return { cls: 'dp-layer-m warn', text: errors !== 0 ? `${errors} problems` : 'Finished with problems' };
    }
    default:
      return { cls: 'dp-layer-m', text: copied > 0 ? `${copied} files copied` : 'Nothing had changed' };
  }
}

function layer(record, index, now) {
  const { cls, text } = outcome(record);
  return el(
    'div',
    { class: index === 0 ? 'dp-layer top' : 'dp-layer', dataset: { layer: String(index) } },
    el('span', { class: 'dp-layer-t', text: timeAgo(record.startedAt, now) }),
    el('span', { class: cls, text }),
    el('span', { class: 'dp-layer-s', text: TRIGGERS[record.backupType] ?? DASH }),
    el('span', { class: 'dp-layer-d', text: `${count(record.durationSecs)}s` }),
  );
}

function versionStack(job, records, now) {
  const versioning = job.versioning;
  const keeping = versioning?.enabled ? `keeping ${versioning.max_versions}` : 'versioning off';
  const body =
    records.length > 0
      ? el('div', { class: 'dp-stack' }, records.slice(0, STACK_LAYERS).map((record, i) => layer(record, i, now)))
      : el(
          'div',
          { class: 'dp-none' },
          el('div', { class: 'dp-none-t', text: 'Never backed up' }),
          el('div', { class: 'dp-none-h', text: 'Press Back up now to make the first copy.' }),
        );
  return el(
    'div',
    { class: 'dp-stack-wrap' },
    el('div', { class: 'dp-sect' }, el('span', { text: 'Version stack' }), el('span', { class: 'dp-sect-r', text: keeping })),
    body,
  );
}

export function renderJobDetail(container, job, records, now, handlers = {}) {
  clear(container);
  const history = Array.isArray(records) ? records : [];
  const cells = buildBand(history, now, 30);
  const band = bandSummary(cells);
  const summary = summarise(job, history, cells);
  container.appendChild(
    el(
      'div',
      { class: 'dp' },
      el(
        'div',
        { class: 'dp-plate' },
        el(
          'div',
          { class: 'dp-plate-head' },
          el('h1', { class: 'dp-title', dataset: { role: 'title' }, text: job.name }),
          route(job, summary),
          verdict(summary, now),
        ),
        figures(summary, band, now),
      ),
      actions(summary, handlers),
      handlers.isRunning && progressBlock(),
      versionStack(job, history, now),
    ),
  );
}

// Updates the progress block in place. Answers false, changing nothing, when
// the pane shows no progress block.
export function renderProgress(container, view) {
  const fill = container?.querySelector('[data-role="bar"]');
  const label = container?.querySelector('[data-role="progress-label"]');
  if (!fill || !label) return false;
  const file = container.querySelector('[data-role="progress-file"]');
  if (view.percent === null || view.percent === undefined) {
    fill.classList.add('indeterminate');
    fill.style.width = '100%';
  } else {
    fill.classList.remove('indeterminate');
    fill.style.width = `${view.percent}%`;
  }
  label.textContent = view.label;
  if (file) file.textContent = view.detail;
  return true;
}
