// The job settings form model: reading a stored job, writing it back for
// update_job, and the checks made before saving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  jobToModel,
  modelToJob,
  validateModel,
  runsAutomatically,
  sectionCounts,
} from '../../src/js/jobmodel.js';

// A job as the native side sends it: the 20 keys in their stored order.
function storedJob(overrides = {}) {
  return {
    id: '0b6f0c0e-4a57-4c1e-9d0e-1d2f3a4b5c6d',
    name: 'Photos',
    source_path: '/home/ana/Photos',
    destination_path: '/media/ana/Backup/Photos',
    versioning: { enabled: true, max_versions: 7 },
    last_backup: '2026-03-01T10:00:00+00:00',
    enabled: true,
    auto_sync: true,
    sync_delay_secs: 12,
    last_backup_type: 'manual',
    last_auto_sync: null,
    exclusion_patterns: ['*.tmp', 'node_modules'],
    schedule: { enabled: true, scheduleType: 'weekly', time: '03:15', days: [4, 0], dayOfMonth: null },
    last_scheduled_run: '2026-02-28T03:15:00+00:00',
    cloud_destinations: [{ id: 'c1', provider: 'GoogleDrive', name: 'Drive', enabled: true }],
    compression: true,
    encryption_enabled: false,
    encryption_password_hash: 'argon2id$hash',
    verify_after_backup: true,
    auto_backup_on_connect: true,
    ...overrides,
  };
}

const deepCopy = (value) => JSON.parse(JSON.stringify(value));

test('a stored job reads into the flat model', () => {
  assert.deepEqual(jobToModel(storedJob()), {
    id: '0b6f0c0e-4a57-4c1e-9d0e-1d2f3a4b5c6d',
    name: 'Photos',
    sourcePath: '/home/ana/Photos',
    destinationPath: '/media/ana/Backup/Photos',
    versioningEnabled: true,
    maxVersions: 7,
    autoSync: true,
    syncDelaySecs: 12,
    scheduleEnabled: true,
    scheduleType: 'weekly',
    scheduleTime: '03:15',
    scheduleDays: [4, 0],
    dayOfMonth: null,
    exclusionText: '*.tmp\nnode_modules',
    compression: true,
    verifyAfterBackup: true,
    autoBackupOnConnect: true,
    encryptionEnabled: false,
    cloudDestinations: [{ id: 'c1', provider: 'GoogleDrive', name: 'Drive', enabled: true }],
  });
});

test('reading: defaults, null against absent, and the snake_case schedule fallbacks', () => {
  const cases = [
    ['missing versioning', { versioning: undefined }, { versioningEnabled: false, maxVersions: 5 }],
    ['versioning null', { versioning: null }, { versioningEnabled: false, maxVersions: 5 }],
    [
      'max_versions null stays null',
      { versioning: { enabled: true, max_versions: null } },
      { maxVersions: null },
    ],
    ['no sync_delay_secs key reads 30', { sync_delay_secs: undefined }, { syncDelaySecs: 30 }],
    ['sync_delay_secs null stays null', { sync_delay_secs: null }, { syncDelaySecs: null }],
    ['destination null', { destination_path: null }, { destinationPath: '' }],
    ['name null', { name: null }, { name: '' }],
    [
      'switches null read false',
      { auto_sync: null, compression: null },
      { autoSync: false, compression: false },
    ],
    [
      'missing schedule',
      { schedule: undefined },
      {
        scheduleEnabled: false,
        scheduleType: 'daily',
        scheduleTime: '02:00',
        scheduleDays: [],
        dayOfMonth: null,
      },
    ],
    ['empty time takes the default', { schedule: { enabled: true, time: '' } }, { scheduleTime: '02:00' }],
    [
      'snake_case keys only',
      { schedule: { enabled: true, schedule_type: 'weekly', time: '02:00', day_of_month: 3 } },
      { scheduleType: 'weekly', dayOfMonth: 3 },
    ],
    [
      'camelCase wins over snake_case',
      { schedule: { scheduleType: 'monthly', schedule_type: 'weekly', dayOfMonth: 9, day_of_month: 3 } },
      { scheduleType: 'monthly', dayOfMonth: 9 },
    ],
    [
      'dayOfMonth present as null is not replaced by day_of_month',
      { schedule: { dayOfMonth: null, day_of_month: 3 } },
      { dayOfMonth: null },
    ],
    ['days that are not a list', { schedule: { days: 'mon' } }, { scheduleDays: [] }],
    ['no exclusions', { exclusion_patterns: undefined }, { exclusionText: '' }],
    ['no cloud list', { cloud_destinations: null }, { cloudDestinations: [] }],
  ];
  for (const [name, overrides, expected] of cases) {
    const job = storedJob(overrides);
    for (const [key, value] of Object.entries(overrides)) if (value === undefined) delete job[key];
    const model = jobToModel(job);
    for (const [key, value] of Object.entries(expected)) {
      assert.deepEqual(model[key], value, `${name}: ${key}`);
    }
  }
});

test("the model holds copies, not the job's own lists", () => {
  const job = storedJob();
  const model = jobToModel(job);
  model.scheduleDays.push(6);
  model.cloudDestinations.pop();
  assert.deepEqual(job.schedule.days, [4, 0]);
  assert.equal(job.cloud_destinations.length, 1);
});

test('writing back keeps every unmanaged key and the stored key order', () => {
  const job = storedJob({ unknown_future_key: { kept: true } });
  const written = modelToJob(job, jobToModel(job));
  assert.deepEqual(Object.keys(written), Object.keys(job));
  assert.deepEqual(written, { ...job, schedule: { ...job.schedule } });
  for (const key of [
    'id',
    'enabled',
    'last_backup',
    'last_backup_type',
    'last_auto_sync',
    'last_scheduled_run',
    'encryption_password_hash',
    'unknown_future_key',
  ]) {
    assert.deepEqual(written[key], job[key], key);
  }
});

test('writing back: trimming, nulls, integer conversion and cadence fields', () => {
  const cases = [
    [
      'name and paths are trimmed',
      { name: '  Photos ', sourcePath: ' /a ', destinationPath: ' /b ' },
      { name: 'Photos', source_path: '/a', destination_path: '/b' },
    ],
    ['a blank destination is null', { destinationPath: '   ' }, { destination_path: null }],
    ['an empty destination is null', { destinationPath: '' }, { destination_path: null }],
    [
      'counts from text',
      { maxVersions: '12abc', syncDelaySecs: '1.9' },
      { versioning: { enabled: true, max_versions: 12 }, sync_delay_secs: 1 },
    ],
    [
      'empty counts fall back',
      { maxVersions: null, syncDelaySecs: '' },
      { versioning: { enabled: true, max_versions: 5 }, sync_delay_secs: 30 },
    ],
    [
      'negative counts go out unchanged',
      { versioningEnabled: false, maxVersions: -1, syncDelaySecs: '-3' },
      { versioning: { enabled: false, max_versions: -1 }, sync_delay_secs: -3 },
    ],
    [
      'the schedule time is written trimmed',
      { scheduleTime: ' 02:00 ' },
      { schedule: { enabled: true, scheduleType: 'weekly', time: '02:00', days: [4, 0], dayOfMonth: null } },
    ],
    [
      'weekly keeps its days in order, as integers',
      { scheduleDays: ['5', 1, 'x'], dayOfMonth: 9 },
      {
        schedule: { enabled: true, scheduleType: 'weekly', time: '03:15', days: [5, 1, 0], dayOfMonth: null },
      },
    ],
    [
      'monthly drops the days',
      { scheduleType: 'monthly', dayOfMonth: '15' },
      { schedule: { enabled: true, scheduleType: 'monthly', time: '03:15', days: [], dayOfMonth: 15 } },
    ],
    [
      'monthly without a day takes 1',
      { scheduleType: 'monthly', dayOfMonth: '' },
      { schedule: { enabled: true, scheduleType: 'monthly', time: '03:15', days: [], dayOfMonth: 1 } },
    ],
    [
      'daily has neither',
      { scheduleType: 'daily', scheduleEnabled: false },
      { schedule: { enabled: false, scheduleType: 'daily', time: '03:15', days: [], dayOfMonth: null } },
    ],
    [
      'an empty time with the schedule off goes out unchanged',
      { scheduleEnabled: false, scheduleTime: '' },
      { schedule: { enabled: false, scheduleType: 'weekly', time: '', days: [4, 0], dayOfMonth: null } },
    ],
    [
      'exclusions: trimmed, empty lines dropped',
      { exclusionText: '  *.bak \n\n   \n cache/ ' },
      { exclusion_patterns: ['*.bak', 'cache/'] },
    ],
    ['no exclusions', { exclusionText: '' }, { exclusion_patterns: [] }],
    [
      'switches',
      { autoSync: false, compression: false, verifyAfterBackup: false, autoBackupOnConnect: false },
      { auto_sync: false, compression: false, verify_after_backup: false, auto_backup_on_connect: false },
    ],
  ];
  const job = storedJob();
  for (const [name, changes, expected] of cases) {
    const written = modelToJob(job, { ...jobToModel(job), ...changes });
    for (const [key, value] of Object.entries(expected)) {
      assert.deepEqual(written[key], value, `${name}: ${key}`);
    }
  }
});

test('the schedule is written with exactly five camelCase keys in order', () => {
  const job = storedJob({
    schedule: { schedule_type: 'weekly', day_of_month: 3, time: '02:00', enabled: true },
  });
  const written = modelToJob(job, jobToModel(job));
  assert.deepEqual(Object.keys(written.schedule), ['enabled', 'scheduleType', 'time', 'days', 'dayOfMonth']);
  assert.equal(written.schedule.scheduleType, 'weekly');
  assert.equal(written.schedule.dayOfMonth, null);
});

test('a job without versioning or delay is saved with the native defaults', () => {
  const job = storedJob();
  delete job.versioning;
  delete job.sync_delay_secs;
  const written = modelToJob(job, jobToModel(job));
  assert.deepEqual(written.versioning, { enabled: false, max_versions: 5 });
  assert.equal(written.sync_delay_secs, 30);
});

test('the freshest base job supplies the cloud list and the run times', () => {
  const opened = storedJob();
  const model = jobToModel(opened);
  model.cloudDestinations = [];
  const fresh = storedJob({
    last_backup: '2026-03-02T09:00:00+00:00',
    cloud_destinations: [{ id: 'c1' }, { id: 'c2' }],
    versioning: { enabled: true, max_versions: 7, extra: 1 },
  });
  const written = modelToJob(fresh, model);
  assert.equal(written.last_backup, '2026-03-02T09:00:00+00:00');
  assert.deepEqual(written.cloud_destinations, [{ id: 'c1' }, { id: 'c2' }]);
  assert.deepEqual(written.versioning, { enabled: true, max_versions: 7, extra: 1 });
});

test('neither argument is changed and the written lists and objects are new', () => {
  const job = storedJob();
  const model = { ...jobToModel(job), scheduleType: 'monthly', maxVersions: '9', exclusionText: 'a\nb' };
  const jobBefore = deepCopy(job);
  const modelBefore = deepCopy(model);
  const written = modelToJob(job, model);
  assert.deepEqual(job, jobBefore);
  assert.deepEqual(model, modelBefore);
  assert.notEqual(written.versioning, job.versioning);
  assert.notEqual(written.schedule, job.schedule);
  assert.notEqual(written.cloud_destinations, job.cloud_destinations);
  assert.notEqual(written.schedule.days, model.scheduleDays);
});

// A model in which every rule passes; each case changes a few fields.
function validModel(changes = {}) {
  return {
    ...jobToModel(storedJob()),
    ...changes,
  };
}

const MESSAGES = {
  name: 'Give this backup job a name.',
  source: 'Choose a folder to back up.',
  same: 'The backup cannot go into the same folder it is copying from. Choose a different destination.',
  versions: 'Keep between 1 and 99 versions.',
  delay: 'Wait for quiet must be between 1 and 3600 seconds.',
  time: 'Set a time to run, written as HH:MM on a 24-hour clock (for example 02:00).',
  days: 'Pick at least one day of the week, or this backup will never run.',
  day: 'Choose a day of the month between 1 and 31. A day above 28 is skipped in shorter months.',
};

test('validation rules, boundaries and the order of the messages', () => {
  const cases = [
    ['valid', {}, []],
    ['empty name and source, name first', { name: ' ', sourcePath: '' }, ['name', 'source']],
    [
      'same folder up to case and trailing slash',
      { sourcePath: '/Data/', destinationPath: '/data' },
      ['same'],
    ],
    ['same folder up to slash kind', { sourcePath: 'C:\\Data', destinationPath: 'c:/data/' }, ['same']],
    ['a blank destination is not compared', { sourcePath: '/data', destinationPath: '  ' }, []],
    ['a sub-folder is a different folder', { sourcePath: '/data', destinationPath: '/data/backup' }, []],
    ['versions 0', { maxVersions: 0 }, ['versions']],
    ['versions 1', { maxVersions: 1 }, []],
    ['versions 99', { maxVersions: 99 }, []],
    ['versions 100', { maxVersions: 100 }, ['versions']],
    ['versions emptied', { maxVersions: null }, ['versions']],
    ['versions as text', { maxVersions: '7' }, []],
    ['versions 1.5', { maxVersions: '1.5' }, ['versions']],
    ['versions not a number', { maxVersions: '7x' }, ['versions']],
    ['versions off: not checked', { versioningEnabled: false, maxVersions: -1 }, []],
    ['delay 0', { syncDelaySecs: 0 }, ['delay']],
    ['delay 1', { syncDelaySecs: 1 }, []],
    ['delay 3600', { syncDelaySecs: 3600 }, []],
    ['delay 3601', { syncDelaySecs: 3601 }, ['delay']],
    ['delay null', { syncDelaySecs: null }, ['delay']],
    ['delay off: not checked', { autoSync: false, syncDelaySecs: null }, []],
    ['time 23:59', { scheduleTime: '23:59' }, []],
    ['time 00:00', { scheduleTime: '00:00' }, []],
    ['time 24:00', { scheduleTime: '24:00' }, ['time']],
    ['time 2:00', { scheduleTime: '2:00' }, ['time']],
    ['time 12:60', { scheduleTime: '12:60' }, ['time']],
    ['time with blanks around it', { scheduleTime: ' 02:00 ' }, []],
    ['time with seconds', { scheduleTime: '02:00:00' }, ['time']],
    ['weekly without days', { scheduleDays: [] }, ['days']],
    ['monthly day 0', { scheduleType: 'monthly', dayOfMonth: 0 }, ['day']],
    ['monthly day 1', { scheduleType: 'monthly', dayOfMonth: 1 }, []],
    ['monthly day 31', { scheduleType: 'monthly', dayOfMonth: 31 }, []],
    ['monthly day 32', { scheduleType: 'monthly', dayOfMonth: 32 }, ['day']],
    ['monthly day missing', { scheduleType: 'monthly', dayOfMonth: null }, ['day']],
    [
      'schedule off: nothing of it checked',
      { scheduleEnabled: false, scheduleTime: '', scheduleDays: [] },
      [],
    ],
    [
      'every rule at once',
      {
        name: '',
        sourcePath: '',
        maxVersions: 0,
        syncDelaySecs: 0,
        scheduleTime: 'x',
      },
      ['name', 'source', 'versions', 'delay', 'time'],
    ],
  ];
  for (const [name, changes, expected] of cases) {
    const result = validateModel(validModel(changes));
    assert.deepEqual(
      result.errors,
      expected.map((key) => MESSAGES[key]),
      name,
    );
    assert.equal(result.ok, expected.length === 0, name);
  }
});

test('runsAutomatically and the rail counts', () => {
  const cases = [
    [{ autoSync: false, scheduleEnabled: false }, false],
    [{ autoSync: true, scheduleEnabled: false }, true],
    [{ autoSync: false, scheduleEnabled: true }, true],
  ];
  for (const [changes, expected] of cases) assert.equal(runsAutomatically(validModel(changes)), expected);

  assert.deepEqual(sectionCounts(validModel()), { versions: 7, exclusions: 2, destinations: 2 });
  assert.deepEqual(
    sectionCounts(
      validModel({ versioningEnabled: false, exclusionText: ' \n a \n\n', destinationPath: ' ' }),
    ),
    { versions: null, exclusions: 1, destinations: 1 },
  );
  assert.deepEqual(
    sectionCounts(
      validModel({ maxVersions: null, exclusionText: '', destinationPath: '', cloudDestinations: [] }),
    ),
    { versions: null, exclusions: 0, destinations: 0 },
  );
});
