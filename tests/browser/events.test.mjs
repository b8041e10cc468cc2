// The native events the page answers: triggers and their drop rules,
// end-of-run texts, notices, the ransomware prompt, restore and drive
// events, in a real browser with a fake bridge and clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, useBrowser } from './harness.mjs';
import { JOBS, library, runCommands } from './fixtures.mjs';

const browser = useBrowser();


async function page(options = {}) {
  const runs = [];
  const app = await openPage(browser, {
    ...options,
    commands: { ...library(), ...runCommands(runs), ...options.commands },
  });
  await app.statusIs('Ready');
  return { app, runs };
}

// Runs j1 by hand to its end; the page's quiet time starts then.
async function finishManualRun(app, runs) {
  await app.click('.sb-row[data-job="j1"]');
  await app.click('[data-action="run"]');
  await app.until(() => runs.length > 0 && runs.at(-1).args.backupType === 'manual');
  runs.at(-1).resolve(null);
  await app.settle();
  await app.advance(1000);
  await app.until(async () => (await app.status()) === 'No files to backup');
  await app.settle(6);
}

test('a watch trigger waits out 30 seconds after a run the page started', async () => {
  // [seconds after the run ended, honoured]
  const cases = [
    [29, false],
    [30, false],
    [31, true],
  ];
  for (const [seconds, honoured] of cases) {
    const { app, runs } = await page();
    await finishManualRun(app, runs);
    await app.advance(seconds * 1000);
    const before = await app.status();
    await app.emit('trigger-backup', 'j2');
    assert.equal(runs.length, honoured ? 2 : 1, `${seconds} s`);
    if (honoured) {
      assert.deepEqual(runs[1].args, { jobId: 'j2', backupType: 'auto' });
      assert.equal(await app.status(), 'Auto-sync triggered');
      assert.equal(app.callsOf('estimate_backup').length, 1, 'no estimate for an automatic run');
      // The selection stays; the selected pane is not the running job's.
      assert.equal(await app.text('.dp-title'), 'Documents');
      assert.equal(await app.page.locator('[data-action="cancel"]').count(), 0);
    } else {
      assert.equal(await app.status(), before, 'a dropped trigger leaves no message');
    }
    await app.close();
  }
});

test('the first trigger after start-up passes; a schedule trigger ignores the quiet time', async () => {
  const { app, runs } = await page();
  await app.emit('schedule-triggered', 'j2');
  assert.equal(await app.status(), 'Scheduled backup triggered');
  assert.deepEqual(runs[0].args, { jobId: 'j2', backupType: 'scheduled' });
  await app.emit('backup-complete', { jobId: 'j2', status: 'success', filesCopied: 1 });
  runs[0].resolve(null);
  await app.settle();
  await app.advance(1000);
  await app.settle(6);
  await app.emit('trigger-backup', 'j1');
  assert.equal(runs.length, 1, 'within the quiet time of the scheduled run');
  await app.emit('schedule-triggered', 'j1');
  assert.equal(runs.length, 2);
  await app.close();
});

test('triggers for jobs that no longer exist are dropped silently', async () => {
  const { app, runs } = await page();
  for (const [event, payload] of [
    ['trigger-backup', 'deleted-job'],
    ['schedule-triggered', 'deleted-job'],
    ['trigger-backup', null],
    ['schedule-triggered', { jobId: 'j1' }],
  ]) {
    await app.emit(event, payload);
  }
  assert.equal(runs.length, 0);
  assert.deepEqual(app.alerts, []);
  assert.equal(await app.status(), 'Ready');
  await app.close();
});

test('the end of a run speaks in the status line', async () => {
  const cases = [
    [{ status: 'success', filesCopied: 0, filesSkipped: 0, cloudFilesUploaded: 0 }, 'Backup completed: no changes', null],
    [
      { status: 'success', filesCopied: 2, filesSkipped: 1, cloudFilesUploaded: 7 },
      'Backup completed: 2 copied, 7 uploaded to cloud, 1 skipped',
      null,
    ],
    [
      { status: 'partial_failure', filesCopied: 5, filesSkipped: 3, errorsCount: 2 },
      'Backup completed with 2 errors. 5 copied, 3 skipped',
      'status-warning',
    ],
    [{ status: 'failed', filesCopied: 0, errorsCount: 4 }, 'Changes detected: 1 files', null],
  ];
  for (const [payload, text, cls] of cases) {
    const { app } = await page();
    await app.emit('file-changed', { changedCount: 1 });
    await app.emit('backup-complete', { jobId: 'j1', cloudFilesUploaded: 0, ...payload });
    assert.equal(await app.status(), text);
    assert.equal(await app.statusClass(), cls);
    await app.until(() => app.callsOf('get_jobs').length === 2, { message: 'reload' });
    if (cls) {
      await app.advance(4999);
      assert.equal(await app.status(), text);
      await app.advance(1);
      assert.equal(await app.status(), 'Ready');
      assert.equal(await app.statusClass(), null);
    }
    await app.close();
  }
});

test('status texts written with showStatus go back to Ready on the first timer', async () => {
  const { app } = await page();
  await app.emit('backup-error', { jobId: 'j1', errorType: 'io', filePath: null, message: 'disk full', severity: 'error' });
  assert.equal(await app.status(), 'Backup error: disk full');
  assert.equal(await app.statusClass(), 'status-error');
  await app.advance(3000);
  await app.emit('backup-complete', { jobId: 'j1', status: 'partial_failure', errorsCount: 1, filesCopied: 1 });
  assert.equal(await app.status(), 'Backup completed with 1 errors. 1 copied');
  await app.advance(2000);
  assert.equal(await app.status(), 'Ready', 'the first timer wins');
  await app.close();
});

test('file errors go to the console only', async () => {
  const { app } = await page();
  await app.emit('backup-error', {
    jobId: 'j1',
    errorType: 'file_copy',
    filePath: '/home/u/Documents/locked.db',
    message: 'Permission denied',
    severity: 'warning',
  });
  assert.equal(await app.status(), 'Ready');
  const warnings = app.console.filter((m) => m.type === 'warning').map((m) => m.text);
  assert.deepEqual(warnings, ['[BACKUP ERROR] file_copy: Permission denied', '  File: /home/u/Documents/locked.db']);
  await app.close();
});

test('notices become toasts; success notices also desktop notifications once permitted', async () => {
  const { app } = await page({ notificationPermission: 'default' });
  const notice = (notificationType, title) => ({
    title,
    message: `${title} body`,
    notificationType,
    jobId: 'j1',
    jobName: 'Documents',
    icon: '✓',
  });
  await app.emit('notification', notice('success', 'First'));
  assert.deepEqual(app.notifications, [{ request: true }], 'the asking notice gets a toast only');
  await app.emit('notification', notice('success', 'Second'));
  await app.emit('notification', notice('warning', 'Third'));
  await app.emit('notification', notice('info', 'Fourth'));
  await app.emit('notification', notice('error', 'Fifth'));
  assert.deepEqual(app.notifications.slice(1), [
    { title: 'Second', body: 'Second body', tag: 'j1' },
    { title: 'Fifth', body: 'Fifth body', tag: 'j1' },
  ]);
  const toasts = await app.page.$$eval('.toast', (nodes) =>
    nodes.map((n) => [n.className.replace(' toast-show', ''), n.children[0].textContent, n.children[1].textContent]),
  );
  assert.deepEqual(toasts, [
    ['toast toast-success', '✓ First', 'First body'],
    ['toast toast-success', '✓ Second', 'Second body'],
    ['toast toast-warning', '✓ Third', 'Third body'],
    ['toast toast-info', '✓ Fourth', 'Fourth body'],
    ['toast toast-error', '✓ Fifth', 'Fifth body'],
  ]);
  await app.close();
});

test('toasts fade in, stack, and leave one by one 5.3 seconds after each appeared', async () => {
  const { app } = await page();
  await app.emit('backup-warning', null);
  await app.advance(1000);
  await app.emit('backup-warning', { jobId: 'j1', message: 'Encryption is not available yet — files will be stored unencrypted.' });
  await app.advance(10);
  assert.deepEqual(await app.page.$$eval('.toast', (n) => n.map((t) => t.className)), [
    'toast toast-warning toast-show',
    'toast toast-warning toast-show',
  ]);
  assert.deepEqual(await app.texts('.toast-title'), ['Warning', 'Warning']);
  assert.deepEqual(await app.texts('.toast-message'), [
    'Backup warning',
    'Encryption is not available yet — files will be stored unencrypted.',
  ]);
  await app.advance(3990); // 5,000 ms after the first
  assert.deepEqual(await app.page.$$eval('.toast', (n) => n.map((t) => t.className)), [
    'toast toast-warning',
    'toast toast-warning toast-show',
  ]);
  await app.advance(300);
  assert.equal(await app.page.locator('.toast').count(), 1);
  await app.advance(1000);
  assert.equal(await app.page.locator('.toast').count(), 0);
  assert.equal(await app.page.locator('#toast-container').count(), 1, 'the container stays');
  await app.close();
});

test('a ransomware warning fills and opens the prompt, also for an automatic run', async () => {
  const { app } = await page();
  await app.emit('ransomware-warning', {
    jobId: 'j2',
    reasons: ['Found 3 file(s) with known ransomware extensions', 'High change velocity: 90 of 100 files (90.0%) need copying'],
    riskLevel: 'high',
    suspiciousFiles: ['/home/u/Photos/a.locked'],
  });
  assert.equal(await app.page.getAttribute('#ransomware-modal', 'class'), 'modal-overlay');
  assert.equal(await app.text('#ransomware-message'), 'Risk level: HIGH — 2 warning(s) detected before backup.');
  assert.deepEqual(await app.texts('#ransomware-reasons > ul.risk-reasons-list > li'), [
    'Found 3 file(s) with known ransomware extensions',
    'High change velocity: 90 of 100 files (90.0%) need copying',
  ]);
  assert.equal(await app.page.locator('#ransomware-reasons').textContent().then((t) => t.includes('a.locked')), false);
  await app.emit('ransomware-warning', { jobId: 'j1', reasons: ['Canary file exists but contents are corrupted — possible tampering'], riskLevel: 'medium' });
  assert.equal(await app.text('#ransomware-message'), 'Risk level: MEDIUM — 1 warning(s) detected before backup.');
  assert.equal(await app.page.locator('#ransomware-reasons li').count(), 1);
  await app.close();
});

test('restore progress and completion write into the dialog and the status line', async () => {
  const { app } = await page();
  await app.emit('restore-progress', { jobId: 'j9', current: 3, total: 12, fileName: 'photo.jpg', percentage: 25, filesRestored: 3, filesSkipped: 0 });
  assert.equal(await app.page.getAttribute('#restore-progress-fill', 'style'), 'width: 25%;');
  assert.equal(await app.text('#restore-progress-text'), '25%');
  assert.equal(await app.text('#restore-progress-files'), '3 / 12 files');
  assert.equal(await app.text('#restore-progress-file'), 'photo.jpg');
  await app.emit('restore-progress', { jobId: 'j1', current: 4, total: 12, percentage: 33 });
  assert.equal(await app.text('#restore-progress-file'), '');
  await app.emit('restore-complete', { jobId: 'j1', status: 'success', filesRestored: 12, filesSkipped: 2, errorsCount: 0 });
  assert.equal(await app.status(), 'Restore completed: 12 restored, 2 skipped');
  await app.emit('restore-complete', { jobId: 'j1', status: 'partial_failure', filesRestored: 10, filesSkipped: 0, errorsCount: 2 });
  assert.equal(await app.status(), 'Restore completed with 2 errors. 10 restored, 0 skipped.');
  assert.equal(await app.statusClass(), 'status-warning');
  await app.close();
});

test('drive and progress events outside a tracked run', async () => {
  const { app } = await page();
  await app.emit('drive-connected', { driveLetter: 'E', matchingJobs: [] });
  assert.equal(await app.page.locator('.toast').count(), 0);
  await app.emit('drive-connected', { driveLetter: 'E', matchingJobs: ['Documents', 'Photos'] });
  assert.deepEqual(await app.texts('.toast-message'), ['E: detected — backing up Documents, Photos']);
  assert.deepEqual(await app.texts('.toast-title'), ['Drive Connected']);
  // No run is tracked: a progress event touches neither the pane nor the status line.
  const pane = await app.page.innerHTML('#detail-panel');
  await app.emit('backup-progress', { jobId: 'j1', current: 1, total: 2, fileName: 'x', filesCopied: 1 });
  assert.equal(await app.page.innerHTML('#detail-panel'), pane);
  assert.equal(await app.status(), 'Ready');
  await app.close();
});

test('a progress event of another job than the selected one leaves the pane alone', async () => {
  const { app, runs } = await page();
  await app.emit('schedule-triggered', 'j2');
  await app.until(() => runs.length === 1);
  const pane = await app.page.innerHTML('#detail-panel');
  await app.emit('backup-progress', { jobId: 'j2', current: 1, total: 2, fileName: 'x', filesCopied: 1 });
  assert.equal(await app.page.innerHTML('#detail-panel'), pane);
  // Selecting the running job shows its running state, and the next event lands in it.
  await app.click('.sb-row[data-job="j2"]');
  assert.equal(await app.text('[data-role="progress-label"]'), 'Starting…');
  await app.emit('backup-progress', { jobId: 'j2', current: 2, total: 2, fileName: 'y', filesCopied: 2 });
  assert.equal(await app.text('[data-role="progress-label"]'), '100% · 2 of 2 files');
  await app.close();
});

test('without event subscription runs still end through their commands', async () => {
  const { app, runs } = await page({ bridge: { invoke: true, listen: false } });
  assert.deepEqual(app.listened, []);
  assert.equal(await app.page.isDisabled('#btn-backup-all'), false);
  await app.click('[data-action="run"]');
  await app.until(() => runs.length === 1);
  runs[0].resolve(null);
  await app.settle();
  await app.advance(1000);
  await app.until(async () => (await app.status()) === 'No files to backup');
  assert.equal(await app.page.locator('[data-action="run"]').count(), 1);
  assert.equal(JOBS.length, 3);
  await app.close();
});
