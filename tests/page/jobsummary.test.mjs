import { test } from 'node:test';
import assert from 'node:assert/strict';
import { summarise } from '../../src/js/jobsummary.js';
import { buildBand } from '../../src/js/runband.js';

const NOW = Date.parse('2025-06-15T12:00:00Z');
const JOB = { id: 'j1', name: 'Docs', source_path: '/src', destination_path: '/dst' };
const at = '2025-06-15T08:00:00Z';

test('the newest record decides the verdict and the figures', () => {
  // [label, latest record, statusLine, lastRunState, copiedLastRun, bytesStored]
  const cases = [
    ['no record', null, 'Never backed up', null, null, null],
    ['copied', { status: 'success', filesCopied: 7, bytesCopied: 4096 }, '7 files copied', 'ok', 7, 4096],
    ['nothing changed', { status: 'success', filesCopied: 0, bytesCopied: 0 }, 'Nothing had changed', 'quiet', 0, 0],
    ['stopped after copying', { status: 'cancelled', filesCopied: 12 }, 'Stopped before it finished', 'warn', 12, null],
    ['stopped at once', { status: 'cancelled', filesCopied: 0 }, 'Stopped before it finished', 'warn', 0, null],
    ['failed with errors', { status: 'failed', errorsCount: 3 }, 'Last backup failed — 3 errors', 'fail', 0, null],
    ['failed without a count', { status: 'failed', errorsCount: 0 }, 'Last backup failed', 'fail', 0, null],
    ['errors', { status: 'partial_failure', errorsCount: 2, filesCopied: 5 }, 'Finished with 2 problems', 'warn', 5, null],
    [
      'skipped only',
      { status: 'partial_failure', errorsCount: 0, filesSkipped: 4 },
      '4 files skipped — open or locked',
      'warn',
      0,
      null,
    ],
    ['problems uncounted', { status: 'partial_failure' }, 'Finished with problems', 'warn', 0, null],
    ['count missing', { status: 'success' }, 'Nothing had changed', 'quiet', 0, null],
    ['byte count null', { status: 'success', filesCopied: 1, bytesCopied: null }, '1 files copied', 'ok', 1, null],
  ];
  for (const [label, latest, statusLine, state, copied, bytes] of cases) {
    const records = latest ? [{ startedAt: at, ...latest }, { startedAt: '2025-06-01T08:00:00Z', status: 'failed' }] : [];
    const summary = summarise(JOB, records, buildBand(records, NOW));
    assert.equal(summary.statusLine, statusLine, label);
    assert.equal(summary.lastRunState, state, label);
    assert.equal(summary.copiedLastRun, copied, label);
    assert.equal(summary.bytesStored, bytes, label);
    assert.equal(summary.lastRunAt, latest ? at : null, label);
  }
});

test('days run count only the days the records can speak for', () => {
  const records = [{ startedAt: '2025-06-05T08:00:00Z', status: 'success', filesCopied: 1 }];
  assert.equal(summarise(JOB, records, buildBand(records, NOW)).ranText, '1 of 11');
  assert.equal(summarise(JOB, [], buildBand([], NOW)).ranText, '0 of 0');
});

test('a blank or missing destination reads as not set', () => {
  const cases = [
    ['/media/usb', '/media/usb', true],
    ['  /media/usb  ', '/media/usb', true],
    ['', 'No destination set', false],
    ['   ', 'No destination set', false],
    [null, 'No destination set', false],
    [undefined, 'No destination set', false],
  ];
  for (const [path, label, configured] of cases) {
    const summary = summarise({ ...JOB, destination_path: path }, [], []);
    assert.equal(summary.destinationLabel, label, JSON.stringify(path));
    assert.equal(summary.isConfigured, configured, JSON.stringify(path));
  }
});
