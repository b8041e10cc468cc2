// The add-job flow's model: its steps and defaults, the draft the screen
// edits, each step's check, and the two command payloads built from the
// draft. Pure: no document, no commands.

export const STEPS = Object.freeze(['What to protect', 'Where it goes', 'When it runs']);

// Applied to every new job and stated on the last step. The exclusions are
// shown only: create_job gives a new job these same eight patterns.
export const DEFAULTS = Object.freeze({
  maxVersions: 5,
  syncDelaySecs: 5,
  scheduleTime: '02:00',
  verifyAfterBackup: true,
  compression: false,
  exclusionPatterns: Object.freeze([
    '*.tmp',
    '*.log',
    'node_modules',
    '**/.git',
    'target',
    '.next',
    '.turbo',
    'dist',
  ]),
});

export function newDraft() {
  return {
    sourcePath: '',
    destinationPath: '',
    name: '',
    runMode: 'watch',
    syncDelaySecs: DEFAULTS.syncDelaySecs,
    scheduleType: 'daily',
    scheduleTime: DEFAULTS.scheduleTime,
    scheduleDays: [],
    dayOfMonth: 1,
  };
}

const TIME_24H = /^([01]\d|2[0-3]):[0-5]\d$/;
const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
const trimmed = (value) => (value === undefined || value === null ? '' : String(value).trim());
const sameFolder = (a, b) => {
  const norm = (path) => trimmed(path).toLowerCase().replace(/\\/g, '/').replace(/\/+$/, '');
  return norm(a) === norm(b);
};

// Whole numbers in range; an empty box counts as 0, other text as no number.
function wholeIn(value, low, high) {
  const text = trimmed(value);
  const n = text === '' ? 0 : DECIMAL.test(text) ? Number(text) : Number.NaN;
  return Number.isInteger(n) && n >= low && n <= high;
}

// The last segment of a path, for either slash kind ("" for slashes only).
export function nameFromPath(path) {
  const pieces = String(path ?? '')
    .replace(/[\\/]+$/, '')
    .split(/[\\/]/);
  return pieces[pieces.length - 1];
}

const STEP_RULES = [
  [
    [() => true, (d) => trimmed(d.sourcePath) === '', 'Choose the folder you want backed up.'],
    [() => true, (d) => trimmed(d.name) === '', 'Give this backup job a name.'],
  ],
  [
    [
      (d) => trimmed(d.destinationPath) !== '',
      (d) => sameFolder(d.destinationPath, d.sourcePath),
      'The backup cannot go into the same folder it is copying from. Choose a different destination.',
    ],
  ],
  [
    [
      (d) => d.runMode === 'watch',
      (d) => !wholeIn(d.syncDelaySecs, 1, 3600),
      'Wait for quiet must be between 1 and 3600 seconds.',
    ],
    [
      (d) => d.runMode === 'schedule',
      (d) => !TIME_24H.test(String(d.scheduleTime ?? '')),
      'Enter a time as HH:MM, for example 02:00.',
    ],
    [
      (d) => d.runMode === 'schedule' && d.scheduleType === 'weekly',
      (d) => !Array.isArray(d.scheduleDays) || d.scheduleDays.length === 0,
      'Pick at least one day, or it will never run.',
    ],
    [
      (d) => d.runMode === 'schedule' && d.scheduleType === 'monthly',
      (d) => !wholeIn(d.dayOfMonth, 1, 31),
      'Pick a day of the month between 1 and 31 — months shorter than that will just skip it.',
    ],
  ],
];

// The first failing rule of one step; any index past the first two is the
// last step. The settings of a run mode that is not chosen are not checked.
export function stepValid(draft, stepIndex) {
  const rules = STEP_RULES[stepIndex === 0 || stepIndex === 1 ? stepIndex : 2];
  const failed = rules.find(([applies, fails]) => applies(draft) && fails(draft));
  return failed ? { ok: false, message: failed[2] } : { ok: true, message: null };
}

export function createPayload(draft) {
  const destination = trimmed(draft.destinationPath);
  return {
    name: trimmed(draft.name),
    sourcePath: trimmed(draft.sourcePath),
    destinationPath: destination === '' ? null : destination,
  };
}

// The job create_job answered, with the flow's choices applied; every key
// the flow does not decide keeps the created job's value.
export function settingsPayload(createdJob, draft) {
  const watch = draft.runMode === 'watch';
  const scheduled = draft.runMode === 'schedule';
  const cadence = scheduled ? draft.scheduleType : 'daily';
  const versioning =
    createdJob.versioning !== null && typeof createdJob.versioning === 'object' ? createdJob.versioning : {};
  const day = Number.parseInt(String(draft.dayOfMonth ?? ''), 10);
  return {
    ...createdJob,
    versioning: { ...versioning, enabled: true, max_versions: DEFAULTS.maxVersions },
    auto_sync: watch,
    sync_delay_secs: watch ? Number(draft.syncDelaySecs) : DEFAULTS.syncDelaySecs,
    schedule: {
      enabled: scheduled,
      scheduleType: cadence,
      time: scheduled ? draft.scheduleTime : DEFAULTS.scheduleTime,
      days: scheduled && cadence === 'weekly' ? [...draft.scheduleDays] : [],
      dayOfMonth: scheduled && cadence === 'monthly' ? (Number.isNaN(day) ? 1 : day) : null,
    },
    verify_after_backup: DEFAULTS.verifyAfterBackup,
    compression: DEFAULTS.compression,
    encryption_enabled: false,
    cloud_destinations: Array.isArray(createdJob.cloud_destinations)
      ? [...createdJob.cloud_destinations]
      : [],
  };
}
