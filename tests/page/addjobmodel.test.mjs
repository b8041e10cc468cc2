// The add-job flow's model: step checks, the name taken from a folder, the
// create_job arguments and the job the flow saves afterwards; and the gate
// that decides whether the first-run cards show.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  STEPS,
  DEFAULTS,
  newDraft,
  nameFromPath,
  stepValid,
  createPayload,
  settingsPayload,
} from '../../src/js/addjobmodel.js';
import { shouldShowOnboarding } from '../../src/js/screens/onboarding.js';

const draft = (changes = {}) => ({
  ...newDraft(),
  sourcePath: '/home/ana/Photos',
  name: 'Photos',
  destinationPath: '/media/ana/Backup',
  ...changes,
});

test('steps, defaults and a fresh draft', () => {
  assert.deepEqual(STEPS, ['What to protect', 'Where it goes', 'When it runs']);
  assert.deepEqual(DEFAULTS, {
    maxVersions: 5,
    syncDelaySecs: 5,
    scheduleTime: '02:00',
    verifyAfterBackup: true,
    compression: false,
    exclusionPatterns: ['*.tmp', '*.log', 'node_modules', '**/.git', 'target', '.next', '.turbo', 'dist'],
  });
  assert.deepEqual(newDraft(), {
    sourcePath: '',
    destinationPath: '',
    name: '',
    runMode: 'watch',
    syncDelaySecs: 5,
    scheduleType: 'daily',
    scheduleTime: '02:00',
    scheduleDays: [],
    dayOfMonth: 1,
  });
  const first = newDraft();
  first.scheduleDays.push(1);
  assert.deepEqual(newDraft().scheduleDays, [], 'each draft has its own day list');
});

test('nameFromPath takes the last segment of either slash kind', () => {
  const cases = [
    ['/home/ana/Photos', 'Photos'],
    ['/home/ana/Photos/', 'Photos'],
    ['/home/ana/Photos//', 'Photos'],
    ['C:\\Users\\ana\\Documents\\', 'Documents'],
    ['D:/mixed\\kind', 'kind'],
    ['Photos', 'Photos'],
    ['/', ''],
    ['\\\\', ''],
    ['', ''],
  ];
  for (const [path, expected] of cases) assert.equal(nameFromPath(path), expected, path);
});

const M = {
  source: 'Choose the folder you want backed up.',
  name: 'Give this backup job a name.',
  same: 'The backup cannot go into the same folder it is copying from. Choose a different destination.',
  delay: 'Wait for quiet must be between 1 and 3600 seconds.',
  time: 'Enter a time as HH:MM, for example 02:00.',
  days: 'Pick at least one day, or it will never run.',
  day: 'Pick a day of the month between 1 and 31 — months shorter than that will just skip it.',
};

test('each step reports its first failing rule', () => {
  const cases = [
    [0, {}, null],
    [0, { sourcePath: ' ', name: '' }, 'source'],
    [0, { name: '  ' }, 'name'],
    [1, {}, null],
    [1, { destinationPath: '' }, null],
    [1, { destinationPath: '/HOME/ana/photos\\' }, 'same'],
    [1, { sourcePath: 'C:\\Data', destinationPath: 'c:/data/' }, 'same'],
    [2, {}, null],
    [2, { runMode: 'watch', syncDelaySecs: '' }, 'delay'],
    [2, { runMode: 'watch', syncDelaySecs: 0 }, 'delay'],
    [2, { runMode: 'watch', syncDelaySecs: 1 }, null],
    [2, { runMode: 'watch', syncDelaySecs: 3600 }, null],
    [2, { runMode: 'watch', syncDelaySecs: 3601 }, 'delay'],
    [2, { runMode: 'watch', syncDelaySecs: '2.5' }, 'delay'],
    [2, { runMode: 'schedule', syncDelaySecs: '' }, null],
    [2, { runMode: 'manual', syncDelaySecs: '', scheduleTime: 'x' }, null],
    [2, { runMode: 'schedule', scheduleTime: '23:59' }, null],
    [2, { runMode: 'schedule', scheduleTime: '24:00' }, 'time'],
    [2, { runMode: 'schedule', scheduleTime: '2:00' }, 'time'],
    [2, { runMode: 'schedule', scheduleTime: ' 02:00' }, 'time'],
    [2, { runMode: 'schedule', scheduleType: 'weekly', scheduleDays: [] }, 'days'],
    [2, { runMode: 'schedule', scheduleType: 'weekly', scheduleDays: [6] }, null],
    [2, { runMode: 'schedule', scheduleType: 'monthly', dayOfMonth: '' }, 'day'],
    [2, { runMode: 'schedule', scheduleType: 'monthly', dayOfMonth: 0 }, 'day'],
    [2, { runMode: 'schedule', scheduleType: 'monthly', dayOfMonth: 31 }, null],
    [2, { runMode: 'schedule', scheduleType: 'monthly', dayOfMonth: 32 }, 'day'],
    [2, { runMode: 'schedule', scheduleType: 'monthly', scheduleTime: '', dayOfMonth: 40 }, 'time'],
    [7, { runMode: 'watch', syncDelaySecs: 0 }, 'delay'],
    [-1, { runMode: 'watch', syncDelaySecs: 0 }, 'delay'],
  ];
  for (const [step, changes, expected] of cases) {
    const result = stepValid(draft(changes), step);
    const label = `step ${step} ${JSON.stringify(changes)}`;
    assert.deepEqual(
      result,
      expected ? { ok: false, message: M[expected] } : { ok: true, message: null },
      label,
    );
  }
});

test('create_job arguments are trimmed; an empty destination is null', () => {
  assert.deepEqual(createPayload(draft({ name: ' Photos ', sourcePath: ' /p ', destinationPath: ' /b ' })), {
    name: 'Photos',
    sourcePath: '/p',
    destinationPath: '/b',
  });
  assert.equal(createPayload(draft({ destinationPath: '   ' })).destinationPath, null);
});

// What create_job answers: the native defaults of a new job.
function createdJob() {
  return {
    id: 'a2c4e6f8-0000-4000-8000-000000000001',
    name: 'Photos',
    source_path: '/home/ana/Photos',
    destination_path: '/media/ana/Backup',
    versioning: { enabled: false, max_versions: 5 },
    last_backup: null,
    enabled: true,
    auto_sync: false,
    sync_delay_secs: 30,
    last_backup_type: null,
    last_auto_sync: null,
    exclusion_patterns: ['*.tmp', '*.log', 'node_modules', '**/.git', 'target', '.next', '.turbo', 'dist'],
    schedule: { enabled: false, scheduleType: 'daily', time: '02:00', days: [], dayOfMonth: null },
    last_scheduled_run: null,
    cloud_destinations: [],
    compression: false,
    encryption_enabled: false,
    encryption_password_hash: null,
    verify_after_backup: false,
    auto_backup_on_connect: false,
  };
}

test('the saved settings per run mode and cadence', () => {
  const off = { enabled: false, scheduleType: 'daily', time: '02:00', days: [], dayOfMonth: null };
  const cases = [
    ['watch with the default delay', {}, { auto_sync: true, sync_delay_secs: 5, schedule: off }],
    [
      'watch with a chosen delay',
      { syncDelaySecs: 120 },
      { auto_sync: true, sync_delay_secs: 120, schedule: off },
    ],
    [
      'manual',
      { runMode: 'manual', syncDelaySecs: '', scheduleType: 'weekly', scheduleDays: [1] },
      { auto_sync: false, sync_delay_secs: 5, schedule: off },
    ],
    [
      'daily',
      { runMode: 'schedule', scheduleTime: '21:30', syncDelaySecs: 60 },
      {
        auto_sync: false,
        sync_delay_secs: 5,
        schedule: { enabled: true, scheduleType: 'daily', time: '21:30', days: [], dayOfMonth: null },
      },
    ],
    [
      'weekly keeps the order the days were chosen',
      {
        runMode: 'schedule',
        scheduleType: 'weekly',
        scheduleDays: [4, 0],
        dayOfMonth: 9,
      },
      { schedule: { enabled: true, scheduleType: 'weekly', time: '02:00', days: [4, 0], dayOfMonth: null } },
    ],
    [
      'monthly',
      { runMode: 'schedule', scheduleType: 'monthly', dayOfMonth: '28', scheduleDays: [3] },
      { schedule: { enabled: true, scheduleType: 'monthly', time: '02:00', days: [], dayOfMonth: 28 } },
    ],
    [
      'monthly without a readable day takes 1',
      { runMode: 'schedule', scheduleType: 'monthly', dayOfMonth: 'x' },
      { schedule: { enabled: true, scheduleType: 'monthly', time: '02:00', days: [], dayOfMonth: 1 } },
    ],
  ];
  for (const [name, changes, expected] of cases) {
    const created = createdJob();
    const before = JSON.parse(JSON.stringify(created));
    const d = draft(changes);
    const saved = settingsPayload(created, d);
    assert.deepEqual(created, before, `${name}: the created job is not changed`);
    for (const [key, value] of Object.entries(expected))
      assert.deepEqual(saved[key], value, `${name}: ${key}`);
    assert.deepEqual(Object.keys(saved), Object.keys(created), `${name}: key order`);
    assert.deepEqual(saved.versioning, { enabled: true, max_versions: 5 });
    assert.equal(saved.verify_after_backup, true);
    assert.equal(saved.compression, false);
    assert.equal(saved.encryption_enabled, false);
    for (const key of [
      'id',
      'name',
      'source_path',
      'destination_path',
      'enabled',
      'last_backup',
      'exclusion_patterns',
      'encryption_password_hash',
      'auto_backup_on_connect',
    ]) {
      assert.deepEqual(saved[key], created[key], `${name}: ${key} kept`);
    }
    assert.notEqual(saved.schedule.days, d.scheduleDays);
    assert.notEqual(saved.cloud_destinations, created.cloud_destinations);
  }
});

test('the first-run gate', () => {
  const cases = [
    // jobCount, seen, loadedOk (undefined: not given), shows
    [0, false, undefined, true],
    [0, false, true, true],
    [0, false, false, false],
    [0, true, true, false],
    [1, false, true, false],
    [3, true, false, false],
  ];
  for (const [count, seen, ok, expected] of cases) {
    const args = ok === undefined ? [count, seen] : [count, seen, ok];
    assert.equal(shouldShowOnboarding(...args), expected, JSON.stringify(args));
  }
});
