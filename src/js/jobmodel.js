// The job settings form model: a flat object the editor reads and writes,
// turned from and back into a stored job. The job's keys (snake_case, with a
// camelCase schedule) are known only here. Pure: no document, no commands,
// and no argument is ever changed.

const DEFAULT_MAX_VERSIONS = 5;
const DEFAULT_SYNC_DELAY_SECS = 30;
const DEFAULT_SCHEDULE_TYPE = 'daily';
const DEFAULT_SCHEDULE_TIME = '02:00';

const TIME_24H = /^([01]\d|2[0-3]):[0-5]\d$/;
const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
const objectOr = (value) => (value !== null && typeof value === 'object' ? value : {});
const textOr = (value, fallback) =>
  value === undefined || value === null || value === '' ? fallback : String(value);
const trimmed = (value) => (value === undefined || value === null ? '' : String(value).trim());

// A base-10 integer read from the start of the value ("12abc" gives 12, 1.9
// gives 1); the fallback when no digits lead it.
function toInt(value, fallback) {
  if (typeof value === 'number') return Number.isFinite(value) ? Math.trunc(value) : fallback;
  if (typeof value !== 'string') return fallback;
  const parsed = Number.parseInt(value, 10);
  return Number.isNaN(parsed) ? fallback : parsed;
}

// A box's value as a number: null and blank count as 0; text that is not
// wholly a number is no number (NaN).
function asNumber(value) {
  if (typeof value === 'number') return value;
  if (value === null || value === undefined) return 0;
  const text = String(value).trim();
  if (text === '') return 0;
  return DECIMAL.test(text) ? Number(text) : Number.NaN;
}

const wholeIn = (value, low, high) => {
  const n = asNumber(value);
  return Number.isInteger(n) && n >= low && n <= high;
};

// Case, slash kind and trailing slashes do not make two folders different.
function normalisedFolder(path) {
  return trimmed(path).toLowerCase().replace(/\\/g, '/').replace(/\/+$/, '');
}

function exclusionLines(text) {
  return trimmed(text) === ''
    ? []
    : String(text)
        .split('\n')
        .map((line) => line.trim())
        .filter((line) => line !== '');
}

export function jobToModel(job) {
  const source = objectOr(job);
  const versioning = objectOr(source.versioning);
  const schedule = objectOr(source.schedule);
  let dayOfMonth = null;
  if (has(schedule, 'dayOfMonth')) dayOfMonth = schedule.dayOfMonth;
  else if (has(schedule, 'day_of_month')) dayOfMonth = schedule.day_of_month;

  return {
    id: source.id,
    name: textOr(source.name, ''),
    sourcePath: textOr(source.source_path, ''),
    destinationPath: textOr(source.destination_path, ''),
    versioningEnabled: Boolean(versioning.enabled),
    maxVersions: has(versioning, 'max_versions') ? versioning.max_versions : DEFAULT_MAX_VERSIONS,
    autoSync: Boolean(source.auto_sync),
    syncDelaySecs: has(source, 'sync_delay_secs') ? source.sync_delay_secs : DEFAULT_SYNC_DELAY_SECS,
    scheduleEnabled: Boolean(schedule.enabled),
    scheduleType: textOr(
      has(schedule, 'scheduleType') ? schedule.scheduleType : schedule.schedule_type,
      DEFAULT_SCHEDULE_TYPE,
    ),
    scheduleTime: textOr(schedule.time, DEFAULT_SCHEDULE_TIME),
    scheduleDays: Array.isArray(schedule.days) ? [...schedule.days] : [],
    dayOfMonth,
    exclusionText: Array.isArray(source.exclusion_patterns) ? source.exclusion_patterns.join('\n') : '',
    compression: Boolean(source.compression),
    verifyAfterBackup: Boolean(source.verify_after_backup),
    autoBackupOnConnect: Boolean(source.auto_backup_on_connect),
    encryptionEnabled: Boolean(source.encryption_enabled),
    cloudDestinations: Array.isArray(source.cloud_destinations) ? [...source.cloud_destinations] : [],
  };
}

// A new job for update_job: every key of the base job passes through, the
// managed ones are replaced from the model. `base` should be the freshest
// copy of the job, since update_job replaces the stored job whole.
export function modelToJob(base, model) {
  const job = { ...objectOr(base) };
  const destination = trimmed(model.destinationPath);
  const cadence = model.scheduleType;

  job.name = trimmed(model.name);
  job.source_path = trimmed(model.sourcePath);
  job.destination_path = destination === '' ? null : destination;
  job.versioning = {
    ...objectOr(job.versioning),
    enabled: Boolean(model.versioningEnabled),
    max_versions: toInt(model.maxVersions, DEFAULT_MAX_VERSIONS),
  };
  job.auto_sync = Boolean(model.autoSync);
  job.sync_delay_secs = toInt(model.syncDelaySecs, DEFAULT_SYNC_DELAY_SECS);
  // Only the field the cadence uses is filled, so a day list cannot linger
  // after a switch to monthly, nor a day of the month after one to weekly.
  // The time is written trimmed: the schedule task compares it as it is.
  job.schedule = {
    enabled: Boolean(model.scheduleEnabled),
    scheduleType: cadence,
    time: typeof model.scheduleTime === 'string' ? model.scheduleTime.trim() : model.scheduleTime,
    days:
      cadence === 'weekly' && Array.isArray(model.scheduleDays)
        ? model.scheduleDays.map((day) => toInt(day, 0))
        : [],
    dayOfMonth: cadence === 'monthly' ? toInt(model.dayOfMonth, 1) : null,
  };
  job.exclusion_patterns = exclusionLines(model.exclusionText);
  job.compression = Boolean(model.compression);
  job.verify_after_backup = Boolean(model.verifyAfterBackup);
  job.auto_backup_on_connect = Boolean(model.autoBackupOnConnect);
  job.encryption_enabled = Boolean(model.encryptionEnabled);
  // Cloud entries are never edited here; the base job's list wins.
  job.cloud_destinations = Array.isArray(job.cloud_destinations) ? [...job.cloud_destinations] : [];
  return job;
}

const RULES = [
  [() => true, (m) => trimmed(m.name) === '', 'Give this backup job a name.'],
  [() => true, (m) => trimmed(m.sourcePath) === '', 'Choose a folder to back up.'],
  [
    (m) => trimmed(m.destinationPath) !== '',
    (m) => normalisedFolder(m.destinationPath) === normalisedFolder(m.sourcePath),
    'The backup cannot go into the same folder it is copying from. Choose a different destination.',
  ],
  [(m) => m.versioningEnabled, (m) => !wholeIn(m.maxVersions, 1, 99), 'Keep between 1 and 99 versions.'],
  [
    (m) => m.autoSync,
    (m) => !wholeIn(m.syncDelaySecs, 1, 3600),
    'Wait for quiet must be between 1 and 3600 seconds.',
  ],
  [
    (m) => m.scheduleEnabled,
    (m) => !TIME_24H.test(trimmed(m.scheduleTime)),
    'Set a time to run, written as HH:MM on a 24-hour clock (for example 02:00).',
  ],
  [
    (m) => m.scheduleEnabled && m.scheduleType === 'weekly',
    (m) => !Array.isArray(m.scheduleDays) || m.scheduleDays.length === 0,
    'Pick at least one day of the week, or this backup will never run.',
  ],
  [
    (m) => m.scheduleEnabled && m.scheduleType === 'monthly',
    (m) => !wholeIn(m.dayOfMonth, 1, 31),
    'Choose a day of the month between 1 and 31. A day above 28 is skipped in shorter months.',
  ],
];

// Values of switched-off fields are not checked.
export function validateModel(model) {
  const errors = RULES.filter(([applies, fails]) => applies(model) && fails(model)).map(
    ([, , message]) => message,
  );
  return { ok: errors.length === 0, errors };
}

export function runsAutomatically(model) {
  return Boolean(model.autoSync) || Boolean(model.scheduleEnabled);
}

export function sectionCounts(model) {
  const cloud = Array.isArray(model.cloudDestinations) ? model.cloudDestinations.length : 0;
  return {
    versions: model.versioningEnabled ? model.maxVersions : null,
    exclusions: exclusionLines(model.exclusionText).length,
    destinations: (trimmed(model.destinationPath) === '' ? 0 : 1) + cloud,
  };
}
