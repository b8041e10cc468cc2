// The page's dialogs: delete confirmation, ransomware prompt, restore dialog
// with its password prompt, and the cloud dialog's markup, in a real browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, openPage, useBrowser } from './harness.mjs';
import { job, library } from './fixtures.mjs';

const browser = useBrowser();

const ready = (app) => app.statusIs('Ready');
const OK = () => null;
const hidden = (app, id) =>
  app.page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id);
const WATCHED = job('j1', 'Documents', {
  auto_sync: true,
  schedule: { enabled: true, scheduleType: 'daily', time: '02:00', days: [], dayOfMonth: null },
});

test('delete: the backdrop and Cancel close without deleting, a click inside keeps it open', async () => {
  const app = await openPage(browser, { commands: library([WATCHED]) });
  await ready(app);
  for (const close of [() => app.page.mouse.click(5, 5), () => app.click('#delete-confirm-no')]) {
    await app.click('[data-action="delete"]');
    assert.equal(await app.text('#delete-confirm-text'), 'Delete "Documents"?');
    await app.click('#delete-confirm-overlay .modal h2');
    assert.equal(await hidden(app, 'delete-confirm-overlay'), false);
    await close();
    assert.equal(await hidden(app, 'delete-confirm-overlay'), true);
  }
  assert.equal(app.callsOf('delete_job').length, 0);
  await app.close();
});

test('delete stops both triggers, deletes, and reloads; a refused delete restarts them', async () => {
  const cases = [
    [OK, ['stop_watching_job', 'stop_scheduler', 'delete_job', 'get_jobs'], 'Deleted', []],
    [
      () => Promise.reject('Failed to save config: disk full'),
      [
        'stop_watching_job',
        'stop_scheduler',
        'delete_job',
        'start_scheduler',
        'start_watching_job',
        'get_jobs',
      ],
      'Ready',
      [
        'Error deleting: Failed to save config: disk full\n\n' +
          'The job was kept and its automatic backups were started again.',
      ],
    ],
  ];
  for (const [answer, expected, status, alerts] of cases) {
    let jobs = [WATCHED];
    const app = await openPage(browser, {
      commands: {
        get_jobs: () => jobs,
        get_backup_history: () => [],
        stop_watching_job: OK,
        stop_scheduler: OK,
        start_watching_job: OK,
        start_scheduler: OK,
        delete_job: (args) => {
          const result = answer(args);
          if (result === null) jobs = [];
          return result;
        },
      },
    });
    await ready(app);
    const from = app.calls.length;
    await app.click('[data-action="delete"]');
    await app.click('#delete-confirm-yes');
    await app.until(async () => app.calls.slice(from).some((c) => c.cmd === 'get_jobs'));
    await app.settle();
    const cmds = app.calls
      .slice(from)
      .map((c) => c.cmd)
      .filter((c) => c !== 'get_backup_history');
    assert.deepEqual(cmds, expected);
    assert.equal(await app.status(), status);
    assert.deepEqual(app.alerts, alerts);
    await app.close();
  }
});

test('the ransomware prompt answers the job of its warning and nothing else closes it', async () => {
  for (const [button, action] of [
    ['#ransomware-abort', 'abort'],
    ['#ransomware-proceed', 'proceed'],
  ]) {
    const app = await openPage(browser, {
      commands: {
        ...library([WATCHED]),
        ransomware_acknowledge: () => Promise.reject('Backup state lock poisoned'),
      },
    });
    await ready(app);
    await app.emit('ransomware-warning', {
      jobId: 'j1',
      reasons: ['<b>many</b> renames'],
      riskLevel: 'medium',
    });
    assert.equal(await hidden(app, 'ransomware-modal'), false);
    await app.page.mouse.click(5, 5);
    await app.page.keyboard.press('Escape');
    assert.equal(await hidden(app, 'ransomware-modal'), false);
    await app.click(button);
    await app.until(() => hidden(app, 'ransomware-modal'));
    assert.deepEqual(app.callsOf('ransomware_acknowledge'), [{ jobId: 'j1', action }]);
    await app.close();
  }
});

const STORED = job('j1', 'Documents');
const LOCKED = job('j2', 'Secrets', { encryption_enabled: true });

async function restoreApp(extra = {}) {
  const app = await openPage(browser, {
    folders: ['/home/u/Restored'],
    commands: { ...library([STORED, LOCKED]), ...extra },
  });
  await ready(app);
  return app;
}

async function openRestore(app, jobId) {
  await app.click(`[data-job="${jobId}"]`);
  await app.click('[data-action="restore"]');
  assert.equal(await hidden(app, 'restore-modal'), false);
}

test('restore starts from the defaults every time it opens', async () => {
  const app = await restoreApp();
  await openRestore(app, 'j1');
  assert.equal(await app.text('#restore-job-name'), 'Documents');
  await app.page.selectOption('#restore-location', 'custom');
  await app.page.selectOption('#restore-conflict', 'keep_both');
  await app.click('#btn-browse-restore');
  await app.until(
    async () => (await app.page.inputValue('#restore-custom-path-input')) === '/home/u/Restored',
  );
  await app.click('#btn-restore-cancel');
  assert.equal(await hidden(app, 'restore-modal'), true);
  await openRestore(app, 'j1');
  assert.equal(await app.page.inputValue('#restore-location'), 'original');
  assert.equal(await app.page.inputValue('#restore-conflict'), 'skip_newer');
  assert.equal(await app.page.inputValue('#restore-custom-path-input'), '');
  assert.equal(await app.page.isVisible('#restore-custom-path'), false);
  assert.equal(await app.page.isVisible('#restore-progress-section'), false);
  // Backdrop clicks do nothing here.
  await app.page.mouse.click(5, 5);
  assert.equal(await hidden(app, 'restore-modal'), false);
  await app.close();
});

test('restore: what is sent, and the end texts', async () => {
  const cases = [
    [
      'original, newer copy kept',
      async () => {},
      { restoreTo: null, conflictResolution: 'skip_newer' },
      OK,
      'Restore completed successfully',
      'status-info',
    ],
    [
      'custom folder, overwrite',
      async (app) => {
        await app.page.selectOption('#restore-location', 'custom');
        await app.click('#btn-browse-restore');
        await app.until(async () => (await app.page.inputValue('#restore-custom-path-input')) !== '');
        await app.page.selectOption('#restore-conflict', 'overwrite_all');
      },
      { restoreTo: '/home/u/Restored', conflictResolution: 'overwrite_all' },
      OK,
      'Restore completed successfully',
      'status-info',
    ],
    [
      'refused',
      async () => {},
      { restoreTo: null, conflictResolution: 'skip_newer' },
      () =>
        Promise.reject(
          'Backup folder not found: /media/usb/Documents\n\nMake sure the backup drive is connected.',
        ),
      'Restore error: Backup folder not found: /media/usb/Documents\n\nMake sure the backup drive is connected.',
      'status-error',
    ],
  ];
  for (const [name, choose, sent, answer, status, kind] of cases) {
    const app = await restoreApp({ start_restore: answer });
    await openRestore(app, 'j1');
    await choose(app);
    await app.click('#btn-restore-start');
    await app.until(() => hidden(app, 'restore-modal'), { message: name });
    assert.deepEqual(
      app.callsOf('start_restore'),
      [{ jobId: 'j1', ...sent, encryptionPassword: null }],
      name,
    );
    assert.equal(await app.status(), status, name);
    assert.equal(await app.statusClass(), kind, name);
    assert.equal(await app.page.isEnabled('#btn-restore-start'), true, name);
    await app.close();
  }
});

test('restore: a custom location without a folder is refused before anything is sent', async () => {
  const app = await restoreApp({ start_restore: OK });
  app.folders.length = 0;
  await openRestore(app, 'j1');
  await app.page.selectOption('#restore-location', 'custom');
  await app.click('#btn-browse-restore');
  await app.click('#btn-restore-start');
  assert.equal(await app.status(), 'Please select a restore location');
  assert.equal(await app.statusClass(), 'status-error');
  assert.equal(app.callsOf('start_restore').length, 0);
  assert.equal(await hidden(app, 'restore-modal'), false);
  await app.close();
});

test('restore of an encrypted job asks for the password in a masked prompt', async () => {
  const cases = [
    [
      'typed and OK',
      async (p) => {
        await p.fill('input[type="password"]', 's3cret');
        await p.click('.modal-actions >> text=OK');
      },
      's3cret',
    ],
    ['empty and Enter', async (p) => p.press('input[type="password"]', 'Enter'), ''],
    ['Cancel', async (p) => p.click('.modal-overlay:not(.hidden) >> text=Cancel >> nth=-1'), undefined],
    [
      'Escape',
      async (p) => {
        await p.fill('input[type="password"]', 'x');
        await p.press('input[type="password"]', 'Escape');
      },
      undefined,
    ],
  ];
  for (const [name, answer, expected] of cases) {
    const app = await restoreApp({ start_restore: OK });
    await openRestore(app, 'j2');
    await app.click('#btn-restore-start');
    await app.page.waitForSelector('input[type="password"]');
    assert.equal((await app.page.isFocused?.('input[type="password"]')) ?? true, true);
    assert.ok(
      (await app.page.textContent('body')).includes(
        'This backup is encrypted. Enter the encryption password:',
      ),
    );
    await answer(app.page);
    await app.settle();
    assert.equal(await app.page.locator('input[type="password"]').count(), 0, `${name}: prompt gone`);
    if (expected === undefined) {
      assert.equal(app.callsOf('start_restore').length, 0, name);
      assert.equal(await hidden(app, 'restore-modal'), false, `${name}: the dialog stays`);
      assert.equal(await app.page.isEnabled('#btn-restore-start'), true, name);
      assert.equal(await app.page.isVisible('#restore-progress-section'), false, name);
    } else {
      await app.until(() => hidden(app, 'restore-modal'), { message: name });
      assert.deepEqual(
        app.callsOf('start_restore').map((a) => a.encryptionPassword),
        [expected],
        name,
      );
    }
    assert.ok(!app.console.some((m) => m.text.includes('s3cret')), 'the password is never logged');
    await app.close();
  }
});

test('restore progress, a stop, and a completion with errors keep their own end texts', async () => {
  const run = deferred();
  const app = await restoreApp({ start_restore: () => run.promise, cancel_restore: OK });
  await openRestore(app, 'j1');
  await app.click('#btn-restore-start');
  assert.equal(await app.text('#restore-progress-file'), 'Scanning files...');
  await app.emit('restore-progress', {
    jobId: 'j1',
    current: 3,
    total: 12,
    percentage: 25,
    fileName: 'a.txt',
  });
  assert.equal(await app.text('#restore-progress-text'), '25%');
  assert.equal(await app.text('#restore-progress-files'), '3 / 12 files');
  await app.click('#btn-restore-cancel-running');
  await app.until(async () => (await app.text('#restore-progress-file')) === 'Cancelling...');
  run.resolve(null);
  await app.until(() => hidden(app, 'restore-modal'));
  assert.equal(await app.status(), 'Restore cancelled');
  assert.equal(await app.statusClass(), 'status-warning');
  await app.close();

  const failing = deferred();
  const second = await restoreApp({ start_restore: () => failing.promise });
  await openRestore(second, 'j1');
  await second.click('#btn-restore-start');
  await second.emit('restore-complete', {
    jobId: 'j1',
    status: 'partial_failure',
    filesRestored: 0,
    filesSkipped: 0,
    errorsCount: 4,
    errorMessages: [],
  });
  failing.resolve(null);
  await second.until(() => hidden(second, 'restore-modal'));
  assert.equal(await second.status(), 'Restore completed with 4 errors. 0 restored, 0 skipped.');
  assert.equal(await second.statusClass(), 'status-warning');
  await second.close();
});

test('while a restore runs, reopening the dialog keeps Restore disabled until it ends', async () => {
  const run = deferred();
  const app = await restoreApp({ start_restore: () => run.promise });
  await openRestore(app, 'j1');
  await app.click('#btn-restore-start');
  await app.click('#btn-restore-cancel');
  await openRestore(app, 'j1');
  assert.equal(await app.page.isDisabled('#btn-restore-start'), true);
  assert.equal(await app.page.isVisible('#restore-progress-section'), false);
  run.resolve(null);
  await app.until(() => hidden(app, 'restore-modal'));
  assert.equal(await app.page.isEnabled('#btn-restore-start'), true);
  await app.close();
});

// No control of this version opens the cloud dialog; its buttons still work.
test('the cloud dialog refuses an empty name and reports a failed authorization', async () => {
  const app = await openPage(browser, {
    commands: {
      ...library([STORED]),
      connect_cloud_provider: () => Promise.reject('Authorization timed out'),
    },
  });
  app.expectConsoleError(/^Cloud connection error: Authorization timed out$/);
  await ready(app);
  await app.page.evaluate(() => document.getElementById('cloud-modal').classList.remove('hidden'));
  await app.page.fill('#cloud-name', '');
  await app.click('#cloud-connect-btn');
  assert.equal(await app.status(), 'Please enter a display name');
  await app.page.fill('#cloud-name', '   ');
  await app.click('#cloud-connect-btn');
  await app.until(async () => app.alerts.length === 1);
  assert.deepEqual(app.callsOf('connect_cloud_provider'), [{ provider: 'google_drive' }]);
  assert.deepEqual(app.alerts, ['Cloud connection failed:\nAuthorization timed out']);
  assert.equal(await app.status(), 'Cloud connection failed: Authorization timed out');
  assert.equal(await app.text('#cloud-connect-btn'), 'Connect & Authorize');
  assert.equal(await app.page.isEnabled('#cloud-connect-btn'), true);
  assert.equal(await hidden(app, 'cloud-modal'), false);
  assert.equal(app.callsOf('add_cloud_destination').length, 0);
  await app.click('#cloud-cancel-btn');
  assert.equal(await hidden(app, 'cloud-modal'), true);
  await app.close();
});
