// The job settings editor, the add-job flow, the application settings and
// the first-run cards, driven in a real browser against the fake bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, useBrowser } from './harness.mjs';
import { job, library } from './fixtures.mjs';

const browser = useBrowser();

const ready = (app) => app.statusIs('Ready');
const OK = () => null;

// A job with both triggers on, as the native side stores it.
function automaticJob(fields = {}) {
  return job('j1', 'Documents', {
    auto_sync: true,
    sync_delay_secs: 30,
    exclusion_patterns: ['*.tmp'],
    schedule: { enabled: true, scheduleType: 'daily', time: '02:00', days: [], dayOfMonth: null },
    cloud_destinations: [],
    ...fields,
  });
}

const TRIGGERS = new Set(['start_scheduler', 'stop_scheduler', 'start_watching_job', 'stop_watching_job']);
const sequence = (app, from) =>
  app.calls
    .slice(from)
    .map((call) => call.cmd)
    .filter((cmd) => cmd === 'update_job' || TRIGGERS.has(cmd));

async function openEditor(app) {
  await app.click('[data-action="edit"]');
  await app.page.waitForSelector('.set-panel');
}

const toasts = (app) => app.texts('.toast-title');

test('Save sends the whole job, then brings each trigger in line with it', async () => {
  const cases = [
    ['unchanged', async () => {}, ['update_job', 'start_scheduler', 'start_watching_job']],
    [
      'both switched off',
      async (page) => {
        await page.click('[data-section="Schedule"]');
        await page.click('label:has([data-field="autoSync"])');
        await page.click('label:has([data-field="scheduleEnabled"])');
      },
      ['update_job', 'stop_scheduler', 'stop_watching_job'],
    ],
    [
      'a new time restarts the running schedule',
      async (page) => {
        await page.click('[data-section="Schedule"]');
        await page.fill('[data-field="scheduleTime"]', '03:00');
      },
      ['update_job', 'stop_scheduler', 'start_scheduler', 'start_watching_job'],
    ],
    [
      'a new delay restarts the running watcher',
      async (page) => {
        await page.click('[data-section="Schedule"]');
        await page.fill('[data-field="syncDelaySecs"]', '45');
      },
      ['update_job', 'start_scheduler', 'stop_watching_job', 'start_watching_job'],
    ],
    [
      'new exclusions restart the running watcher',
      async (page) => {
        await page.click('[data-section="Exclusions"]');
        await page.fill('[data-field="exclusionText"]', '*.tmp\n*.iso');
      },
      ['update_job', 'start_scheduler', 'stop_watching_job', 'start_watching_job'],
    ],
  ];
  for (const [name, edit, expected] of cases) {
    const stored = automaticJob();
    const app = await openPage(browser, {
      commands: {
        ...library([stored]),
        update_job: OK,
        start_scheduler: OK,
        stop_scheduler: OK,
        start_watching_job: () => Promise.reject('Source path does not exist: /home/u/Documents'),
        stop_watching_job: OK,
      },
    });
    await ready(app);
    await openEditor(app);
    await edit(app.page);
    const from = app.calls.length;
    await app.click('[data-action="save"]');
    await app.until(async () => (await toasts(app)).includes('Saved'), { message: `${name}: Saved` });
    assert.deepEqual(sequence(app, from), expected, name);
    assert.equal(app.callsOf('update_job')[0].job.id, 'j1', name);
    assert.equal(await app.page.locator('.set-panel').count(), 0, `${name}: the editor closed`);
    assert.deepEqual(await app.texts('.toast-message'), ['Changes to Documents were saved.'], name);
    await app.close();
  }
});

test('a refused save keeps the editor and its values and touches no trigger', async () => {
  const app = await openPage(browser, {
    commands: { ...library([automaticJob()]), update_job: () => Promise.reject('Job not found') },
  });
  await ready(app);
  await openEditor(app);
  await app.page.fill('[data-field="name"]', 'Work');
  await app.click('[data-action="save"]');
  await app.until(async () => (await toasts(app)).includes('Could not save'));
  assert.deepEqual(await app.texts('.toast-message'), ['Job not found']);
  assert.equal(await app.page.inputValue('[data-field="name"]'), 'Work');
  assert.equal(await app.text('.set-title'), 'Work');
  assert.deepEqual(sequence(app, 0), ['update_job']);
  await app.close();
});

test('the editor checks before saving and keeps its messages across sections', async () => {
  const app = await openPage(browser, { commands: { ...library([automaticJob()]), update_job: OK } });
  await ready(app);
  await openEditor(app);
  await app.page.fill('[data-field="name"]', '');
  assert.equal(await app.text('.set-title'), 'Untitled job');
  await app.click('[data-section="Schedule"]');
  await app.page.fill('[data-field="syncDelaySecs"]', '');
  await app.click('[data-action="save"]');
  const banner = ['Give this backup job a name.', 'Wait for quiet must be between 1 and 3600 seconds.'];
  assert.deepEqual(await app.texts('[data-role="errors"] > *'), banner);
  await app.click('[data-section="Safety"]');
  assert.deepEqual(await app.texts('[data-role="errors"] > *'), banner);
  await app.click('[data-section="General"]');
  await app.page.type('[data-field="name"]', 'D');
  assert.equal(await app.page.locator('[data-role="errors"]').count(), 0);
  assert.equal(app.callsOf('update_job').length, 0);
  await app.close();
});

// The add-job flow up to its last step, with a source and a destination.
async function throughSteps(app) {
  await app.click('#btn-add-job');
  await app.click('[data-action="browse-source"]');
  await app.until(async () => (await app.page.inputValue('[data-field="name"]')) === 'Photos');
  await app.click('[data-action="next"]');
  await app.click('[data-action="browse-destination"]');
  await app.until(async () => (await app.page.inputValue('[data-field="destinationPath"]')) !== '');
  await app.click('[data-action="next"]');
  await app.page.waitForSelector('[data-action="create"]');
}

function created(args) {
  return job('n1', args.name, {
    source_path: args.sourcePath,
    destination_path: args.destinationPath,
    versioning: { enabled: false, max_versions: 5 },
    auto_sync: false,
    sync_delay_secs: 30,
    schedule: { enabled: false, scheduleType: 'daily', time: '02:00', days: [], dayOfMonth: null },
    cloud_destinations: [],
  });
}

test('Create and back up now: the commands per run mode', async () => {
  const cases = [
    [
      'watch',
      async () => {},
      ['create_job', 'update_job', 'start_watching_job', 'estimate_backup', 'start_backup'],
    ],
    [
      'weekly schedule',
      async (page) => {
        await page.click('[data-mode="schedule"]');
        await page.selectOption('[data-field="scheduleType"]', 'weekly');
        await page.click('[data-day="4"]');
        await page.click('[data-day="0"]');
      },
      ['create_job', 'update_job', 'start_scheduler', 'estimate_backup', 'start_backup'],
    ],
    [
      'manual',
      async (page) => page.click('[data-mode="manual"]'),
      ['create_job', 'update_job', 'estimate_backup', 'start_backup'],
    ],
  ];
  for (const [name, choose, expected] of cases) {
    let stored = [];
    const app = await openPage(browser, {
      folders: ['/home/u/Photos', '/media/usb/Photos'],
      storage: { 'ferrovane.onboarded': '1' },
      commands: {
        get_jobs: () => stored,
        get_backup_history: () => [],
        create_job: (args) => {
          stored = [created(args)];
          return stored[0];
        },
        update_job: ({ job: saved }) => {
          stored = [saved];
          return null;
        },
        start_scheduler: OK,
        start_watching_job: OK,
        estimate_backup: () => ({ totalFiles: 3, totalBytes: 30, filesToCopy: 3, bytesToCopy: 30 }),
        start_backup: OK,
      },
    });
    await ready(app);
    await throughSteps(app);
    await choose(app.page);
    const from = app.calls.length;
    await app.click('[data-action="create"]');
    await app.until(async () => app.callsOf('start_backup').length === 1, { message: `${name}: backup` });
    const cmds = app.calls
      .slice(from)
      .map((c) => c.cmd)
      .filter((c) => !['get_jobs', 'get_backup_history'].includes(c) && !c.startsWith('service:'));
    assert.deepEqual(cmds, expected, name);
    assert.deepEqual(app.callsOf('create_job'), [
      { name: 'Photos', sourcePath: '/home/u/Photos', destinationPath: '/media/usb/Photos' },
    ]);
    const saved = app.callsOf('update_job')[0].job;
    assert.equal(saved.versioning.enabled, true, name);
    assert.equal(saved.verify_after_backup, true, name);
    if (name === 'weekly schedule') assert.deepEqual(saved.schedule.days, [4, 0]);
    assert.deepEqual(app.callsOf('start_backup'), [{ jobId: 'n1', backupType: 'manual' }]);
    assert.deepEqual(await toasts(app), ['Job created']);
    assert.deepEqual(await app.texts('.toast-message'), ['Photos is set up.']);
    assert.equal(await app.page.locator('.add-panel').count(), 0);
    await app.close();
  }
});

test('a refused creation keeps the flow; a refused set-up keeps the defaults and runs nothing', async () => {
  const app = await openPage(browser, {
    folders: ['/home/u/Photos', '/media/usb/Photos'],
    storage: { 'ferrovane.onboarded': '1' },
    commands: { ...library([]), create_job: () => Promise.reject('Failed to save config: disk full') },
  });
  await ready(app);
  await throughSteps(app);
  await app.click('[data-action="create"]');
  await app.until(async () => (await toasts(app)).includes('Could not create the job'));
  assert.equal(await app.page.locator('.add-panel').count(), 1);
  assert.equal(await app.page.isEnabled('[data-action="create"]'), true, 'a retry is possible');

  let stored = [];
  app.answer('get_jobs', () => stored);
  app.answer('create_job', (args) => {
    stored = [created(args)];
    return stored[0];
  });
  app.answer('update_job', () => Promise.reject('Job not found'));
  await app.click('[data-action="create"]');
  await app.until(async () => (await toasts(app)).includes('Job created, but not set up'));
  const messages = await app.texts('.toast-message');
  assert.equal(
    messages.at(-1),
    'Photos was created with default settings — the choices you made could not be applied (Job not found). ' +
      'You can set them in the job\u2019s settings.',
  );
  assert.equal(await app.page.locator('.add-panel').count(), 0);
  for (const cmd of ['start_scheduler', 'start_watching_job', 'estimate_backup', 'start_backup']) {
    assert.equal(app.callsOf(cmd).length, 0, cmd);
  }
  await app.close();
});
