// Texts from outside (job names, paths, file names, native messages,
// ransomware reasons) reach the screen as text, never as markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, openPage, useBrowser } from './harness.mjs';
import { job, record } from './fixtures.mjs';

const browser = useBrowser();

const EVIL = '<img src=x onerror="window.__pwned=1;alert(1)">';

test('markup in every outside text renders literally and runs nothing', async () => {
  const jobs = [
    job('j1', 'Docs', { name: EVIL, source_path: `/home/${EVIL}`, destination_path: `/media/${EVIL}` }),
    job(EVIL, 'Other', { name: `${EVIL}2` }),
  ];
  const history = { j1: [record('j1', 1, { backupType: EVIL, status: EVIL, startedAt: EVIL })] };
  const run = deferred();
  const app = await openPage(browser, {
    notificationPermission: 'granted',
    commands: {
      get_jobs: () => jobs,
      get_backup_history: ({ jobId }) => history[jobId] ?? [],
      estimate_backup: () => Promise.reject(EVIL),
      start_backup: () => run.promise,
      verify_backup: () => Promise.reject(EVIL),
    },
  });
  await app.until(async () => (await app.status()) === 'Ready');

  await app.click('[data-action="run"]');
  await app.emit('backup-progress', { jobId: 'j1', current: 1, total: 2, fileName: EVIL, filesCopied: 1 });
  assert.equal(await app.text('[data-role="progress-file"]'), EVIL);
  await app.emit('backup-error', { jobId: 'j1', errorType: EVIL, filePath: EVIL, message: EVIL, severity: 'error' });
  assert.equal(await app.status(), `Backup error: ${EVIL}`);
  await app.emit('backup-warning', { jobId: 'j1', message: EVIL });
  await app.emit('notification', { title: EVIL, message: EVIL, notificationType: 'success', jobId: EVIL, icon: EVIL });
  await app.emit('restore-progress', { jobId: 'j1', current: 1, total: 1, percentage: 100, fileName: EVIL });
  await app.emit('drive-connected', { driveLetter: EVIL, matchingJobs: [EVIL] });
  await app.emit('backup-complete', { jobId: 'j1', status: 'success', filesCopied: 1 });
  run.reject(EVIL);
  await app.until(() => app.alerts.length === 1);
  assert.deepEqual(app.alerts, [`Backup error: ${EVIL}`], 'the message box shows the text as sent');
  await app.click('[data-action="verify"]');
  await app.until(async () => (await app.status()) === 'Verification error');
  await app.emit('ransomware-warning', { jobId: EVIL, reasons: [EVIL, EVIL], riskLevel: EVIL, suspiciousFiles: [EVIL] });

  assert.equal(await app.page.locator('img').count(), 0);
  assert.equal(await app.page.locator('[onerror]').count(), 0);
  assert.equal(await app.page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await app.texts('.sb-name'), [EVIL, `${EVIL}2`]);
  assert.equal(await app.text('.dp-title'), EVIL);
  assert.equal(await app.text('.dp-route span'), `/home/${EVIL}`);
  assert.deepEqual(await app.texts('#ransomware-reasons li'), [EVIL, EVIL]);
  assert.equal(await app.text('#restore-progress-file'), EVIL);
  const toastTexts = await app.texts('.toast .toast-message');
  assert.ok(toastTexts.includes(EVIL));
  assert.ok(toastTexts.includes(`${EVIL}: detected — backing up ${EVIL}`));
  assert.deepEqual(app.notifications, [{ title: EVIL, body: EVIL, tag: EVIL }]);
  await app.close();
});
