// The application settings screen and the first-run cards, in a real browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, useBrowser } from './harness.mjs';
import { job, library } from './fixtures.mjs';

const browser = useBrowser();

const ready = (app) => app.statusIs('Ready');
const OK = () => null;

test('the first-run cards show only on a genuine first run', async () => {
  const cases = [
    ['no jobs, never seen', { commands: library([]) }, true],
    ['already seen', { commands: library([]), storage: { 'ferrovane.onboarded': '1' } }, false],
    ['a job exists', { commands: library([job('j1', 'Documents')]) }, false],
    ['the load failed', { commands: { get_jobs: () => Promise.reject('bridge gone') } }, false],
  ];
  for (const [name, options, shows] of cases) {
    const app = await openPage(browser, options);
    if (name === 'the load failed') app.expectConsoleError(/Failed to load jobs/);
    await ready(app);
    assert.equal(await app.page.locator('.ob').count(), shows ? 1 : 0, name);
    if (shows) {
      assert.deepEqual(await app.texts('.ob-card-t'), [
        'It copies folders you choose',
        'It keeps running in the tray',
        'Your backup is just files',
      ]);
      assert.deepEqual(await app.texts('.ob-card-b'), [
        'Pick a folder and where it should go. FerroVane copies what changed, not everything, so later backups are quick.',
        'Closing the window does not stop it. FerroVane sits in the system tray so scheduled and automatic backups still run.',
        'No archive, no database. Open the destination in your file manager and your files are there, exactly as they were.',
      ]);
    }
    await app.close();
  }
});

test('leaving the cards by a button sets the flag for good', async () => {
  for (const [action, after] of [
    ['skip', '.detail-empty'],
    ['start', '.add-panel'],
  ]) {
    const app = await openPage(browser, { commands: library([]) });
    await ready(app);
    await app.click(`[data-action="${action}"]`);
    assert.equal(await app.page.locator('.ob').count(), 0);
    assert.equal(await app.page.isVisible(after), true, action);
    if (action === 'skip') assert.equal(await app.text('#detail-empty-title'), 'No backup jobs yet');
    if (action === 'start') assert.equal(await app.page.getAttribute('.add-step.on', 'data-step'), '0');
    assert.equal(await app.page.evaluate(() => localStorage.getItem('ferrovane.onboarded')), '1');
    await app.page.reload();
    await app.settle();
    await ready(app);
    assert.equal(await app.page.locator('.ob').count(), 0, `${action}: not again after a restart`);
    await app.close();
  }
});

async function openSettings(app) {
  await app.click('#btn-settings');
  await app.page.waitForSelector('.set-panel');
}

test('the settings screen shows what the native side says, with fallbacks', async () => {
  // The silent update check at start-up counts as a check; a failed one not.
  const cases = [
    [
      {
        get_desktop_notifications: () => false,
        get_ransomware_protection: () => true,
        check_for_update: () => Promise.reject('offline'),
      },
      ['Off', 'On'],
      'Never checked',
    ],
    [{}, ['On', 'On'], 'Last checked just now'],
  ];
  for (const [commands, words, checked] of cases) {
    const app = await openPage(browser, { commands: { ...library([job('j1', 'Documents')]), ...commands } });
    app.expectConsoleError(/^update check failed: offline$/);
    await ready(app);
    await openSettings(app);
    assert.equal(await app.text('[data-row="autostart"] .set-row-n'), 'Start when I log in');
    assert.equal(await app.text('[data-row="autostart"] .set-toggle-txt'), 'Off');
    assert.equal(await app.text('[data-row="notifications"] .set-toggle-txt'), words[0]);
    assert.equal(await app.text('[data-row="ransomware"] .set-toggle-txt'), words[1]);
    assert.equal(await app.text('[data-role="version"]'), 'v1.1.0');
    assert.equal(await app.text('[data-role="last-checked"]'), checked);
    assert.equal(await app.page.isDisabled('[data-field="uploadLimit"]'), true);
    await app.close();
  }
});

test('a refused switch flips back; a manual update check says when it ran', async () => {
  let checks = 0;
  const app = await openPage(browser, {
    commands: {
      ...library([job('j1', 'Documents')]),
      get_desktop_notifications: () => true,
      get_ransomware_protection: () => true,
      toggle_desktop_notifications: () => Promise.reject('Failed to persist config: disk full'),
      toggle_ransomware_protection: OK,
      // The silent check at start-up fails; the one asked for answers.
      check_for_update: () =>
        checks++ === 0
          ? Promise.reject('offline')
          : { available: false, currentVersion: '1.1.0', newVersion: '1.1.0', notes: '' },
    },
  });
  app.expectConsoleError(/^update check failed: offline$/);
  await ready(app);
  await openSettings(app);
  await app.click('[data-row="notifications"] .set-toggle');
  await app.until(async () => (await app.texts('.toast-title')).includes('Could not save that setting'));
  assert.equal(await app.page.isChecked('[data-field="notifications"]'), true);
  assert.equal(await app.text('[data-row="notifications"] .set-toggle-txt'), 'On');
  await app.click('[data-row="ransomware"] .set-toggle');
  await app.until(async () => app.callsOf('toggle_ransomware_protection').length === 1);
  assert.deepEqual(app.callsOf('toggle_ransomware_protection'), [{ enabled: false }]);
  assert.equal(await app.text('[data-row="ransomware"] .set-toggle-txt'), 'Off');
  assert.equal(await app.text('[data-role="last-checked"]'), 'Never checked');
  await app.click('[data-action="check-updates"]');
  await app.until(async () => (await app.text('[data-role="last-checked"]')) === 'Last checked just now');
  assert.equal(await app.text('[data-action="check-updates"]'), 'Check for updates');
  assert.equal(await app.page.isEnabled('[data-action="check-updates"]'), true);
  await app.close();
});

test("a reset stops every known job's triggers first, then resets without asking", async () => {
  let jobs = [job('j1', 'Documents'), job('j2', 'Photos')];
  const app = await openPage(browser, {
    commands: {
      get_jobs: () => jobs,
      get_backup_history: () => [],
      stop_scheduler: OK,
      stop_watching_job: OK,
      reset_settings: () => {
        jobs = [];
        return null;
      },
    },
  });
  await ready(app);
  await openSettings(app);
  const from = app.calls.length;
  await app.click('[data-action="reset"]');
  await app.until(async () => (await app.texts('.toast-title')).includes('Settings reset'));
  const cmds = app.calls.slice(from).map((c) => [c.cmd, c.args?.jobId]);
  assert.deepEqual(cmds.slice(0, 5), [
    ['stop_scheduler', 'j1'],
    ['stop_watching_job', 'j1'],
    ['stop_scheduler', 'j2'],
    ['stop_watching_job', 'j2'],
    ['reset_settings', undefined],
  ]);
  assert.equal(await app.page.locator('.set-panel').count(), 0);
  assert.equal(await app.text('#detail-empty-title'), 'No backup jobs yet');
  await app.close();
});

test('a refused reset starts again exactly the triggers it stopped', async () => {
  const schedule = { enabled: true, scheduleType: 'daily', time: '02:00', days: [], dayOfMonth: null };
  const jobs = [
    job('j1', 'Documents', { schedule }),
    job('j2', 'Photos', { auto_sync: true }),
    job('j3', 'Music', { auto_sync: true, schedule }),
    job('j4', 'Notes'),
  ];
  const app = await openPage(browser, {
    commands: {
      ...library(jobs),
      stop_scheduler: OK,
      stop_watching_job: OK,
      start_scheduler: OK,
      start_watching_job: OK,
      reset_settings: () => Promise.reject('Failed to persist config: No space left on device (os error 28)'),
    },
  });
  await ready(app);
  await openSettings(app);
  const from = app.calls.length;
  await app.click('[data-action="reset"]');
  await app.until(async () => (await app.texts('.toast-title')).includes('Could not reset'));
  assert.deepEqual(await app.texts('.toast-message'), ['Failed to persist config: No space left on device (os error 28)']);
  const starts = app.calls
    .slice(from)
    .filter((c) => c.cmd.startsWith('start_'))
    .map((c) => [c.cmd, c.args.jobId]);
  assert.deepEqual(starts, [
    ['start_scheduler', 'j1'],
    ['start_watching_job', 'j2'],
    ['start_scheduler', 'j3'],
    ['start_watching_job', 'j3'],
  ]);
  // Nothing else changes: the screen stays and the jobs are still listed.
  assert.equal(await app.page.locator('.set-panel').count(), 1);
  assert.equal(await app.page.locator('.sb-row').count(), 4);
  await app.close();
});
