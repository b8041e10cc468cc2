// Start-up, loading, selection and the editor guard, in a real browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, openPage, useBrowser } from './harness.mjs';
import { JOBS, library, record } from './fixtures.mjs';

const EVENTS = [
  'backup-progress',
  'backup-complete',
  'backup-error',
  'backup-cancelled',
  'notification',
  'file-changed',
  'backup-warning',
  'trigger-backup',
  'schedule-triggered',
  'restore-progress',
  'restore-complete',
  'tray-backup-all',
  'ransomware-warning',
  'drive-connected',
  'verification-progress',
];

const browser = useBrowser();


test('without the bridge the page stays inert and says why', async () => {
  const cases = [
    [false, 'Error: FerroVane bridge not found'],
    [{ invoke: false, listen: true }, 'Error: invoke not available'],
  ];
  for (const [bridge, text] of cases) {
    const app = await openPage(browser, { bridge });
    await app.until(async () => (await app.status()) === text, { message: text });
    assert.equal(await app.page.isDisabled('#btn-backup-all'), true);
    await app.click('#btn-add-job');
    await app.click('#btn-settings');
    await app.advance(6000);
    assert.equal(await app.status(), text);
    assert.equal(await app.page.locator('.detail-content').count(), 0);
    assert.deepEqual(app.calls, []);
    assert.deepEqual(app.listened, []);
    const warnings = app.console.filter((m) => m.type === 'warning');
    assert.deepEqual(warnings, [], 'no control reached a flow');
    await app.close();
  }
});

test('start-up loads the jobs, then every history at once, paints once and reads Ready', async () => {
  const histories = Object.fromEntries(JOBS.map((j) => [j.id, deferred()]));
  const app = await openPage(browser, {
    commands: { get_jobs: () => JOBS, get_backup_history: ({ jobId }) => histories[jobId].promise },
  });
  await app.until(() => app.calls.length === 4, { message: 'history requests' });
  assert.deepEqual(app.calls, [
    { cmd: 'get_jobs', args: {} },
    { cmd: 'get_backup_history', args: { jobId: 'j1', limit: 500 } },
    { cmd: 'get_backup_history', args: { jobId: 'j2', limit: 500 } },
    { cmd: 'get_backup_history', args: { jobId: 'j3', limit: 500 } },
  ]);
  assert.deepEqual(app.listened, EVENTS);
  assert.equal(await app.status(), 'Starting...');

  // Nothing is painted while any history is still on its way.
  histories.j1.resolve([record('j1', 2)]);
  histories.j3.resolve([]);
  await app.settle();
  assert.equal(await app.page.locator('#job-list > *').count(), 0);
  histories.j2.reject('Failed to get config directory');
  await app.statusIs('Ready');

  assert.deepEqual(await app.texts('.sb-row .sb-name'), ['Documents', 'Photos', 'Music']);
  assert.deepEqual(await app.texts('.sb-row .sb-ago'), ['2h ago', 'never', 'never']);
  assert.deepEqual(await app.page.$$eval('.sb-row', (rows) => rows.map((r) => r.className)), [
    'sb-row on',
    'sb-row',
    'sb-row',
  ]);
  assert.equal(await app.text('.dp-title'), 'Documents');
  assert.equal(await app.page.isVisible('#detail-empty'), false);
  assert.equal(await app.page.isDisabled('#btn-backup-all'), false);
  // After the first paint only the recovery check and the silent update check follow.
  assert.deepEqual(
    app.calls.slice(4).map((c) => c.cmd),
    ['get_startup_warnings', 'check_for_update'],
    'no further requests',
  );
  await app.close();
});

test('with no jobs both panes show their empty states and Backup All stays off', async () => {
  // The first-run cards were seen before, so nothing covers the empty pane.
  const app = await openPage(browser, { commands: library([]), storage: { 'ferrovane.onboarded': '1' } });
  await app.statusIs('Ready');
  assert.equal(await app.text('#job-list .sb-empty-t'), 'Nothing is protected yet');
  assert.equal(await app.text('#detail-empty-title'), 'No backup jobs yet');
  assert.equal(
    await app.text('#detail-empty-hint'),
    'Press Add job to pick a folder and say where its copies should go.',
  );
  assert.equal(await app.page.isVisible('#detail-empty'), true);
  assert.equal(await app.page.isDisabled('#btn-backup-all'), true);
  await app.emit('tray-backup-all');
  assert.equal(app.callsOf('start_all_backups').length, 0);
  await app.close();
});

test('a failed job load is reported, then replaced by Ready', async () => {
  const app = await openPage(browser, { commands: { get_jobs: () => Promise.reject('bridge refused get_jobs') } });
  app.expectConsoleError(/^Failed to load jobs: bridge refused get_jobs$/);
  await app.statusIs('Ready');
  assert.ok(app.console.some((m) => m.type === 'error' && m.text === 'Failed to load jobs: bridge refused get_jobs'));
  assert.equal(await app.page.isDisabled('#btn-backup-all'), true);
  await app.close();
});

test('picking a row selects the job and repaints from the cache', async () => {
  const app = await openPage(browser, { commands: library(JOBS, { j2: [record('j2', 30)] }) });
  await app.statusIs('Ready');
  await app.click('.sb-row[data-job="j2"]');
  assert.equal(await app.text('.dp-title'), 'Photos');
  assert.equal(await app.text('.dp-status'), '4 files copied · Yesterday');
  assert.deepEqual(await app.page.$$eval('.sb-row.on', (rows) => rows.map((r) => r.dataset.job)), ['j2']);
  await app.page.focus('.sb-row[data-job="j3"]');
  await app.page.keyboard.press('Enter');
  assert.equal(await app.text('.dp-title'), 'Music');
  assert.equal(await app.text('.dp-route'), '/home/u/Music→No destination setNot set');
  assert.equal(app.callsOf('get_jobs').length, 1, 'a selection asks the native side nothing');
  await app.close();
});

test('a background reload repaints the sidebar but never an open editor', async () => {
  let history = [];
  const app = await openPage(browser, {
    commands: { get_jobs: () => JOBS, get_backup_history: ({ jobId }) => (jobId === 'j1' ? history : []) },
  });
  await app.statusIs('Ready');
  // Stand in for a mounted editor: its root class is what the controller checks.
  await app.page.evaluate(() => {
    document.querySelector('#detail-panel > .detail-content').remove();
    const host = document.createElement('div');
    host.className = 'detail-content';
    const panel = document.createElement('div');
    panel.className = 'set-panel';
    const input = document.createElement('input');
    input.value = 'unsaved';
    panel.appendChild(input);
    host.appendChild(panel);
    document.getElementById('detail-panel').appendChild(host);
  });
  history = [record('j1', 0.001)];
  await app.emit('backup-complete', { jobId: 'j1', status: 'success', filesCopied: 2 });
  await app.until(async () => (await app.text('.sb-row[data-job="j1"] .sb-ago')) === 'just now', {
    message: 'sidebar repaint',
  });
  assert.equal(await app.page.inputValue('.set-panel input'), 'unsaved');
  assert.equal(await app.page.locator('.dp').count(), 0);

  await app.click('.sb-row[data-job="j2"]');
  assert.equal(await app.page.locator('.set-panel').count(), 0);
  assert.equal(await app.text('.dp-title'), 'Photos');
  await app.close();
});

test('a selected job that disappears gives way to the first one', async () => {
  let jobs = JOBS;
  const app = await openPage(browser, { commands: { get_jobs: () => jobs, get_backup_history: () => [] } });
  await app.statusIs('Ready');
  await app.click('.sb-row[data-job="j2"]');
  jobs = [JOBS[0], JOBS[2]];
  await app.emit('backup-cancelled', 'j1');
  await app.until(async () => (await app.page.locator('.sb-row').count()) === 2, { message: 'reload' });
  assert.equal(await app.text('.dp-title'), 'Documents');
  jobs = [];
  await app.emit('backup-cancelled', 'j1');
  await app.until(async () => (await app.text('#detail-empty-title')) === 'No backup jobs yet', { message: 'empty' });
  assert.equal(await app.page.locator('.detail-content').count(), 0);
  assert.equal(await app.page.isDisabled('#btn-backup-all'), true);
  await app.close();
});

test('overlapping loads: an older load answering last does not overwrite a newer one', async () => {
  const answers = [];
  const app = await openPage(browser, {
    commands: {
      get_jobs: () => {
        const d = deferred();
        answers.push(d);
        return d.promise;
      },
      get_backup_history: ({ jobId }) => [record(jobId, 1)],
    },
  });
  await app.until(() => answers.length === 1);
  answers[0].resolve(JOBS);
  await app.statusIs('Ready');
  // Two reloads in flight; the newer answers first.
  await app.emit('backup-complete', { jobId: 'j1', status: 'success' });
  await app.emit('backup-complete', { jobId: 'j1', status: 'success' });
  await app.until(() => answers.length === 3);
  answers[2].resolve([JOBS[1]]);
  await app.until(async () => (await app.page.locator('.sb-row').count()) === 1, { message: 'newer load' });
  answers[1].resolve(JOBS);
  await app.settle(6);
  assert.deepEqual(await app.texts('.sb-name'), ['Photos']);
  assert.equal(await app.text('.dp-title'), 'Photos');
  await app.close();
});

test('unload ends every subscription', async () => {
  const app = await openPage(browser, { commands: library() });
  await app.statusIs('Ready');
  assert.equal(await app.emit('file-changed', { changedCount: 3 }), 1);
  assert.equal(await app.status(), 'Changes detected: 3 files');
  await app.page.evaluate(() => window.dispatchEvent(new Event('beforeunload')));
  assert.equal(await app.emit('file-changed', { changedCount: 4 }), 0);
  assert.equal(await app.status(), 'Changes detected: 3 files');
  await app.close();
});
