// Backups the page starts, follows and ends: a single run, Backup All and
// the integrity check, in a real browser with a fake bridge and clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, openPage, useBrowser } from './harness.mjs';
import { JOBS, record, runCommands } from './fixtures.mjs';

const browser = useBrowser();


// A page whose start_backup and start_all_backups wait for the test.
async function runPage(extra = {}) {
  const runs = [];
  const history = {};
  const commands = {
    get_jobs: () => JOBS,
    get_backup_history: ({ jobId }) => history[jobId] ?? [],
    ...runCommands(runs),
    estimate_backup: () => ({ totalFiles: 10, totalBytes: 9000, filesToCopy: 4, bytesToCopy: 1536 }),
    ...extra,
  };
  const app = await openPage(browser, { commands });
  await app.statusIs('Ready');
  return { app, runs, history };
}

const progress = (current, total, filesCopied, fileName = `file-${current}.txt`) => ({
  jobId: 'j1',
  current,
  total,
  fileName,
  percentage: Math.floor((current / total) * 100),
  filesCopied,
  filesSkipped: 0,
});

test('a manual run: estimate, running pane, progress in place, closing text after the least display time', async () => {
  const { app, runs, history } = await runPage();
  await app.click('.sb-row[data-job="j2"]');
  await app.click('.sb-row[data-job="j1"]');
  await app.click('[data-action="run"]');
  await app.until(() => runs.length === 1, { message: 'start_backup' });
  assert.deepEqual(app.callsOf('estimate_backup'), [{ jobId: 'j1' }]);
  assert.deepEqual(runs[0].args, { jobId: 'j1', backupType: 'manual' });
  assert.equal(await app.status(), 'Backing up 4 files (1.5 KB)...');
  assert.equal(await app.page.isDisabled('#btn-backup-all'), true);
  assert.equal(await app.page.locator('[data-action="run"]').count(), 0);
  assert.equal(await app.text('[data-action="cancel"]'), 'Cancel');
  assert.equal(await app.text('[data-role="progress-label"]'), 'Starting…');

  // Every progress event lands in the same bar: the pane is not rebuilt.
  await app.page.evaluate(() => {
    document.querySelector('[data-role="bar"]').dataset.probe = 'first';
  });
  await app.emit('backup-progress', progress(0, 0, 0, ''));
  assert.equal(await app.page.getAttribute('[data-role="bar"]', 'class'), 'dp-bar-fill indeterminate');
  assert.equal(await app.text('[data-role="progress-label"]'), 'Scanning… 0 files so far');
  for (const current of [500, 1000, 1500]) {
    await app.emit('backup-progress', progress(current, 2000, current / 500, `dir/file-${current}.txt`));
    assert.equal(await app.page.getAttribute('[data-role="bar"]', 'data-probe'), 'first');
  }
  assert.equal(await app.page.getAttribute('[data-role="bar"]', 'style'), 'width: 75%;');
  assert.equal(await app.text('[data-role="progress-label"]'), '75% · 1500 of 2000 files');
  assert.equal(await app.text('[data-role="progress-file"]'), 'dir/file-1500.txt');
  await app.emit('backup-progress', progress(2000, 2000, 4));

  // The end event ends the running state and repaints; the answer writes
  // the closing text once a second has passed since the start.
  history.j1 = [record('j1', 0, { filesCopied: 4 })];
  await app.emit('backup-complete', { jobId: 'j1', status: 'success', filesCopied: 4, filesSkipped: 0, errorsCount: 0 });
  assert.equal(await app.status(), 'Backup completed: 4 copied');
  await app.until(async () => (await app.page.locator('[data-action="run"]').count()) === 1, { message: 'idle pane' });
  runs[0].resolve(null);
  await app.settle();
  assert.equal(await app.status(), 'Backup completed: 4 copied');
  await app.advance(999);
  assert.equal(await app.status(), 'Backup completed: 4 copied');
  await app.advance(1);
  await app.statusIs('4 files synced ✓');
  await app.until(async () => (await app.page.isDisabled('#btn-backup-all')) === false, { message: 'Backup All on' });
  assert.equal(await app.page.getAttribute('.sb-row[data-job="j1"] .sb-day:last-child', 'data-state'), 'ok');
  assert.equal(app.callsOf('get_jobs').length, 3, 'start-up, end event, run end');
  await app.close();
});

test('closing texts follow the last progress and the end events', async () => {
  // [label, events before the answer, answer, expected text, class]
  const cases = [
    ['copied', [['backup-progress', progress(10, 10, 3)]], null, '3 files synced ✓', null],
    ['nothing to copy', [['backup-progress', progress(10, 10, 0)]], null, 'All 10 files up to date ✓', null],
    ['empty source', [['backup-complete', { jobId: 'j1', status: 'success' }]], null, 'No files to backup', null],
    [
      'failed run with a total',
      [
        ['backup-progress', progress(10, 10, 0)],
        ['backup-complete', { jobId: 'j1', status: 'failed', filesCopied: 0, errorsCount: 10 }],
      ],
      null,
      'Backup failed: 10 errors',
      'status-error',
    ],
    [
      'stopped at the ransomware prompt',
      [['backup-progress', progress(5, 10, 2)], ['backup-cancelled', 'j1']],
      null,
      'Backup cancelled',
      null,
    ],
    ['rejection naming a cancel', [], 'Verification cancelled by user', 'Backup cancelled', null],
  ];
  for (const [label, events, rejection, text, cls] of cases) {
    const { app, runs } = await runPage();
    await app.click('[data-action="run"]');
    await app.until(() => runs.length === 1, { message: label });
    for (const [name, payload] of events) await app.emit(name, payload);
    if (rejection) runs[0].reject(rejection);
    else runs[0].resolve(null);
    await app.settle();
    await app.advance(1000);
    await app.statusIs(text);
    assert.equal(await app.statusClass(), cls, label);
    assert.deepEqual(app.alerts, [], label);
    await app.close();
  }
});

test('a run that fails to start shows its error at once, reloads and frees the page', async () => {
  const { app, runs, history } = await runPage({ estimate_backup: () => Promise.reject('Job not found') });
  await app.click('[data-action="run"]');
  await app.until(() => runs.length === 1);
  assert.ok(app.console.some((m) => m.type === 'warning' && m.text === 'Estimation skipped: Job not found'));
  assert.equal(await app.status(), 'Ready', 'a failed estimate leaves the status line');
  history.j1 = [record('j1', 0, { status: 'failed', errorsCount: 1, filesCopied: 0 })];
  runs[0].reject('Destination drive /media/usb is not available.');
  await app.until(() => app.alerts.length === 1);
  assert.deepEqual(app.alerts, ['Backup error: Destination drive /media/usb is not available.']);
  await app.until(async () => (await app.text('.dp-status')).startsWith('Last backup failed — 1 errors'));
  assert.equal(await app.page.isDisabled('#btn-backup-all'), false);
  // Idle again: the next run starts.
  await app.click('[data-action="run"]');
  await app.until(() => runs.length === 2);
  await app.close();
});

test('a run that fails before copying ends on "Backup error" in the status line, for good', async () => {
  const cases = [
    [
      { totalFiles: 2, totalBytes: 138, filesToCopy: 2, bytesToCopy: 138 },
      'Backing up 2 files (138 B)...',
      'Permission denied creating backup folder at:\n/media/usb/Documents\n\n' +
        'Check that you have write access to this location.',
    ],
    [
      { totalFiles: 0, totalBytes: 0, filesToCopy: 0, bytesToCopy: 0 },
      'Checking 0 files...',
      'Source folder not found: /home/u/Documents\n\nMake sure the folder exists and is accessible.',
    ],
  ];
  for (const [estimate, running, rejection] of cases) {
    const { app, runs } = await runPage({ estimate_backup: () => estimate });
    await app.click('[data-action="run"]');
    await app.until(() => runs.length === 1);
    assert.equal(await app.status(), running);
    runs[0].reject(rejection);
    await app.until(() => app.alerts.length === 1, { message: running });
    assert.deepEqual(app.alerts, [`Backup error: ${rejection}`]);
    await app.statusIs('Backup error');
    await app.advance(60_000);
    assert.equal(await app.status(), 'Backup error', 'the text stays until replaced');
    await app.close();
  }
});

test('a failure answered after the run\'s end event leaves the status line to the run started since', async () => {
  const { app, runs } = await runPage();
  await app.click('[data-action="run"]');
  await app.until(() => runs.length === 1);
  await app.emit('backup-progress', progress(2, 2, 2));
  await app.emit('backup-complete', { jobId: 'j1', status: 'success', filesCopied: 2 });
  await app.emit('trigger-backup', 'j2');
  await app.until(() => runs.length === 2, { message: 'auto run' });
  runs[0].reject('Failed to save config: No space left on device');
  await app.until(() => app.alerts.length === 1);
  await app.settle();
  assert.equal(await app.status(), 'Auto-sync triggered');
  runs[1].resolve(null);
  await app.close();
});

test('nothing to copy still starts the run; a second run and an integrity check are dropped while it runs', async () => {
  const { app, runs } = await runPage({
    estimate_backup: () => ({ totalFiles: 7, totalBytes: 10, filesToCopy: 0, bytesToCopy: 0 }),
    verify_backup: () => ({ total: 0, verifiedOk: 0, mismatched: 0, missing: 0, skipped: 0, durationSecs: 0 }),
  });
  await app.click('[data-action="run"]');
  await app.until(() => runs.length === 1);
  assert.equal(await app.status(), 'Checking 7 files...');
  await app.click('[data-action="verify"]');
  await app.emit('tray-backup-all');
  await app.emit('trigger-backup', 'j2');
  await app.emit('schedule-triggered', 'j2');
  assert.equal(runs.length, 1);
  assert.equal(app.callsOf('verify_backup').length, 0);
  assert.equal(await app.page.locator('.toast').count(), 0);
  assert.equal(await app.status(), 'Checking 7 files...');
  await app.close();
});

test('cancel: "Cancelling…" in the pane, then "Cancelled", then "Backup cancelled"', async () => {
  const { app, runs } = await runPage();
  await app.click('[data-action="run"]');
  await app.until(() => runs.length === 1);
  await app.emit('backup-progress', progress(500, 1000, 100));
  await app.click('[data-action="cancel"]');
  await app.settle();
  assert.deepEqual(app.callsOf('cancel_backup'), [{ jobId: 'j1' }]);
  assert.equal(await app.text('[data-role="progress-file"]'), 'Cancelling…');
  await app.emit('backup-cancelled', 'j1');
  assert.equal(await app.status(), 'Cancelled');
  runs[0].resolve(null);
  await app.settle();
  await app.advance(1000);
  await app.statusIs('Backup cancelled');
  await app.close();
});

test('a cancel pressed before start_backup is sent ends the run on the page and starts nothing', async () => {
  const estimate = deferred();
  const { app, runs } = await runPage({ estimate_backup: () => estimate.promise });
  await app.click('[data-action="run"]');
  await app.until(() => app.callsOf('estimate_backup').length === 1);
  assert.equal(await app.text('[data-action="cancel"]'), 'Cancel');
  await app.click('[data-action="cancel"]');
  await app.settle();
  // The pane, the status line and Backup All are idle at once.
  assert.equal(await app.status(), 'Cancelled');
  assert.equal(await app.page.locator('[data-action="run"]').count(), 1);
  assert.equal(await app.page.isDisabled('#btn-backup-all'), false);
  // The estimate answering late neither starts the run nor writes its text.
  estimate.resolve({ totalFiles: 30000, totalBytes: 1, filesToCopy: 30000, bytesToCopy: 1 });
  await app.settle();
  await app.advance(1000);
  await app.statusIs('Backup cancelled');
  assert.equal(runs.length, 0, 'start_backup was never sent');
  assert.deepEqual(app.callsOf('cancel_backup'), [], 'there was no run to cancel');
  assert.deepEqual(app.alerts, []);
  // The page is free for the next run.
  app.answer('estimate_backup', () => ({ totalFiles: 1, totalBytes: 1, filesToCopy: 1, bytesToCopy: 1 }));
  await app.click('[data-action="run"]');
  await app.until(() => runs.length === 1);
  await app.close();
});

test('a run started while a cancelled run\'s estimate is still out keeps its own state', async () => {
  const estimates = [];
  const { app, runs } = await runPage({
    estimate_backup: () => {
      const d = deferred();
      estimates.push(d);
      return d.promise;
    },
  });
  await app.click('[data-action="run"]');
  await app.until(() => estimates.length === 1);
  await app.click('[data-action="cancel"]');
  await app.click('.sb-row[data-job="j2"]');
  await app.click('[data-action="run"]');
  await app.until(() => estimates.length === 2);
  // The first estimate answers now: the second run goes on untouched.
  estimates[0].resolve({ totalFiles: 9, totalBytes: 1, filesToCopy: 9, bytesToCopy: 1 });
  await app.settle();
  await app.advance(1000);
  assert.equal(await app.status(), 'Cancelled');
  assert.equal(await app.page.isDisabled('#btn-backup-all'), true);
  assert.equal(runs.length, 0);
  estimates[1].resolve({ totalFiles: 2, totalBytes: 1, filesToCopy: 2, bytesToCopy: 2048 });
  await app.until(() => runs.length === 1);
  assert.deepEqual(runs[0].args, { jobId: 'j2', backupType: 'manual' });
  assert.equal(await app.status(), 'Backing up 2 files (2.0 KB)...');
  await app.close();
});

test('a cancel sent before the run showed itself is sent again at its first event', async () => {
  // [label, what the run does after the cancel, closing text]
  const cases = [
    ['stopped', [['backup-cancelled', 'j1']], 'Backup cancelled'],
    // Too late: the run reached its end, so it did not stop.
    [
      'ran to its end',
      [
        ['backup-progress', progress(3, 3, 3)],
        ['backup-complete', { jobId: 'j1', status: 'success', filesCopied: 3 }],
      ],
      '3 files synced ✓',
    ],
  ];
  for (const [label, events, text] of cases) {
    const { app, runs } = await runPage();
    await app.click('[data-action="run"]');
    await app.until(() => runs.length === 1, { message: label });
    await app.click('[data-action="cancel"]');
    await app.settle();
    assert.equal(app.callsOf('cancel_backup').length, 1, label);
    // The run's first event: the native side has registered the run by now.
    await app.emit('notification', {
      jobId: 'j1', title: 'Backup: Documents', message: 'Starting backup...', notificationType: 'info', icon: '▶',
    });
    assert.equal(app.callsOf('cancel_backup').length, 2, label);
    await app.emit('backup-progress', progress(1, 3, 1));
    assert.equal(app.callsOf('cancel_backup').length, 2, `${label}: once is enough`);
    for (const [name, payload] of events) await app.emit(name, payload);
    runs[0].resolve(null);
    await app.settle();
    await app.advance(1000);
    await app.statusIs(text);
    await app.close();
  }
});

test('a cancel after the run showed itself is sent once', async () => {
  const { app, runs } = await runPage();
  await app.click('[data-action="run"]');
  await app.until(() => runs.length === 1);
  await app.emit('backup-progress', progress(0, 0, 0, ''));
  await app.click('[data-action="cancel"]');
  await app.settle();
  await app.emit('backup-progress', progress(500, 1000, 100));
  assert.deepEqual(app.callsOf('cancel_backup'), [{ jobId: 'j1' }]);
  await app.close();
});

test('a refused cancel is logged and the run ends as it really ended', async () => {
  const { app, runs } = await runPage({ cancel_backup: () => Promise.reject('Backup state lock poisoned') });
  app.expectConsoleError(/^Cancel error: Backup state lock poisoned$/);
  await app.click('[data-action="run"]');
  await app.until(() => runs.length === 1);
  await app.emit('backup-progress', progress(10, 10, 6));
  await app.click('[data-action="cancel"]');
  await app.until(() => app.console.some((m) => m.text === 'Cancel error: Backup state lock poisoned'));
  assert.equal(await app.text('[data-role="progress-file"]'), 'file-10.txt');
  runs[0].resolve(null);
  await app.settle();
  await app.advance(1000);
  await app.statusIs('6 files synced ✓');
  await app.close();
});

test('a trigger between a run\'s end event and its answer keeps its own running state', async () => {
  const { app, runs } = await runPage();
  await app.click('[data-action="run"]');
  await app.until(() => runs.length === 1);
  await app.emit('backup-progress', progress(10, 10, 2));
  await app.emit('backup-complete', { jobId: 'j1', status: 'success', filesCopied: 2 });
  // The watch trigger finds the page idle (the manual run has not answered).
  await app.emit('trigger-backup', 'j2');
  await app.until(() => runs.length === 2, { message: 'auto run' });
  assert.deepEqual(runs[1].args, { jobId: 'j2', backupType: 'auto' });
  assert.equal(await app.status(), 'Auto-sync triggered');

  // The manual run answers now: it must not free the page under the auto run.
  runs[0].resolve(null);
  await app.settle();
  await app.advance(1000);
  await app.settle(6);
  assert.equal(await app.status(), 'Auto-sync triggered');
  assert.equal(await app.page.isDisabled('#btn-backup-all'), true);
  await app.emit('schedule-triggered', 'j3');
  assert.equal(runs.length, 2, 'still one backup at a time');

  await app.click('.sb-row[data-job="j2"]');
  assert.equal(await app.page.locator('[data-action="cancel"]').count(), 1, 'the auto run is still tracked');
  await app.emit('backup-progress', { ...progress(3, 3, 3), jobId: 'j2' });
  runs[1].resolve(null);
  await app.settle();
  await app.advance(1000);
  await app.statusIs('3 files synced ✓');
  assert.equal(await app.page.isDisabled('#btn-backup-all'), false);
  await app.close();
});

test('Backup All holds the page until its command answers', async () => {
  const { app, runs } = await runPage();
  await app.click('#btn-backup-all');
  await app.until(() => runs.length === 1);
  assert.equal(runs[0].args, 'all');
  assert.equal(await app.status(), 'Running all backups...');
  assert.equal(await app.page.isDisabled('#btn-backup-all'), true);
  for (const jobId of ['j1', 'j2']) {
    await app.emit('backup-progress', { ...progress(1, 2, 1, `${jobId}.txt`), jobId });
    assert.equal(await app.status(), `50% — ${jobId}.txt`);
    await app.emit('backup-progress', { ...progress(2, 2, 1, ''), jobId });
    assert.equal(await app.status(), 'Processing...');
    await app.emit('backup-complete', { jobId, status: 'success', filesCopied: 1 });
    assert.equal(await app.page.isDisabled('#btn-backup-all'), true, jobId);
  }
  // No job's pane switched to its running state.
  assert.equal(await app.page.locator('[data-action="cancel"]').count(), 0);
  await app.emit('trigger-backup', 'j1');
  await app.emit('schedule-triggered', 'j1');
  await app.click('[data-action="run"]');
  assert.equal(runs.length, 1);
  runs[0].resolve(null);
  await app.statusIs('All backups complete!');
  await app.until(async () => (await app.page.isDisabled('#btn-backup-all')) === false);

  // A watch trigger right after is honoured: Backup All does not move the quiet time.
  await app.emit('trigger-backup', 'j1');
  await app.until(() => runs.length === 2);
  await app.close();
});

test('a refused Backup All shows its error and frees the page', async () => {
  // [rejection, status line after it]
  const cases = [
    ['No enabled backup jobs', 'Backup error'],
    [
      'Could not create backup folder at:\n/media/usb/Documents\n\nError: Not a directory (os error 20)',
      'Backup error',
    ],
    // A stopped run is told apart by its text, as for a single run, and
    // leaves the status line alone.
    ['Backup cancelled by user', '50% — x'],
  ];
  for (const [rejection, status] of cases) {
    const { app, runs } = await runPage();
    await app.emit('tray-backup-all');
    await app.until(() => runs.length === 1);
    await app.emit('backup-progress', progress(1, 2, 1, 'x'));
    runs[0].reject(rejection);
    await app.until(() => app.alerts.length === 1, { message: rejection });
    assert.deepEqual(app.alerts, [`Backup error: ${rejection}`]);
    await app.until(async () => (await app.page.isDisabled('#btn-backup-all')) === false);
    assert.equal(await app.status(), status, rejection);
    await app.advance(60_000);
    assert.equal(await app.status(), status, 'the text stays until replaced');
    await app.close();
  }
});

test('the integrity check reports passed, issues and failure', async () => {
  const cases = [
    [
      { total: 5, verifiedOk: 5, mismatched: 0, missing: 0, skipped: 0, durationSecs: 2 },
      ['Verification Passed', '5 files verified OK (2s)', 'toast-success'],
      'Verification passed: 5 files OK',
    ],
    [
      { total: 4, verifiedOk: 0, mismatched: 0, missing: 0, skipped: 4, durationSecs: 0 },
      ['Verification Passed', '0 files verified OK (0s)', 'toast-success'],
      'Verification passed: 0 files OK',
    ],
    [
      { total: 9, verifiedOk: 6, mismatched: 2, missing: 1, skipped: 0, durationSecs: 1 },
      ['Verification Issues', '2 mismatched, 1 missing out of 9', 'toast-warning'],
      'Verification: 2 mismatched, 1 missing out of 9',
    ],
    [
      'Manifest file not found at /media/usb/Documents/.backup-manifest.json',
      ['Verification Failed', 'Manifest file not found at /media/usb/Documents/.backup-manifest.json', 'toast-error'],
      'Verification error',
    ],
  ];
  for (const [answer, [title, message, cls], statusText] of cases) {
    const check = deferred();
    const { app } = await runPage({ verify_backup: () => check.promise });
    await app.click('[data-action="verify"]');
    await app.settle();
    assert.equal(await app.status(), 'Verifying backup integrity...');
    assert.deepEqual(await app.texts('.toast .toast-title'), ['Verification Started']);
    await app.emit('verification-progress', { jobId: 'j1', current: 100, total: 400, percentage: 25, fileName: 'a' });
    assert.equal(await app.status(), 'Verifying: 100/400 files (25%)');
    if (typeof answer === 'string') check.reject(answer);
    else check.resolve(answer);
    await app.statusIs(statusText);
    const last = app.page.locator('.toast').last();
    assert.equal(await last.locator('.toast-title').textContent(), title);
    assert.equal(await last.locator('.toast-message').textContent(), message);
    assert.match(await last.getAttribute('class'), new RegExp(`^toast ${cls}`));
    assert.deepEqual(app.callsOf('verify_backup'), [{ jobId: 'j1' }]);
    await app.close();
  }
});
