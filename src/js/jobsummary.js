// The facts of a job's detail plate, taken from its newest run record and its
// run band. A value the records do not give stays null (the pane draws a
// dash), never zero. Pure: no document, no window.

import { bandSummary } from './runband.js';

const count = (value) => (Number.isFinite(Number(value)) ? Number(value) : 0);

function lastRunState(record) {
  if (!record) return null;
  if (record.status === 'failed') return 'fail';
  if (record.status === 'partial_failure' || record.status === 'cancelled') return 'warn';
  return count(record.filesCopied) > 0 ? 'ok' : 'quiet';
}

function statusLine(record, state) {
  if (!record) return 'Never backed up';
  if (record.status === 'cancelled') return 'Stopped before it finished';
  const errors = count(record.errorsCount);
  if (state === 'fail') return errors !== 0 ? `Last backup failed — ${errors} errors` : 'Last backup failed';
  if (state === 'warn') {
    if (errors !== 0) return `Finished with ${errors} problems`;
    const skipped = count(record.filesSkipped);
    if (skipped !== 0) return `${skipped} files skipped — open or locked`;
    return 'Finished with problems';
  }
  if (state === 'quiet') return 'Nothing had changed';
  return `${count(record.filesCopied)} files copied`;
}

export function summarise(job, records, cells) {
  const latest = records && records.length > 0 ? records[0] : null;
  const state = lastRunState(latest);
  const band = bandSummary(cells ?? []);
  const destination = typeof job?.destination_path === 'string' ? job.destination_path.trim() : '';
  const bytes = latest?.bytesCopied;
  return {
    copiedLastRun: latest ? count(latest.filesCopied) : null,
    bytesStored: latest && typeof bytes === 'number' && Number.isFinite(bytes) ? bytes : null,
    lastRunAt: latest ? latest.startedAt ?? null : null,
    lastRunState: state,
    ranText: `${band.ran} of ${band.total - band.unknown}`,
    statusLine: statusLine(latest, state),
    destinationLabel: destination === '' ? 'No destination set' : destination,
    isConfigured: destination !== '',
  };
}
