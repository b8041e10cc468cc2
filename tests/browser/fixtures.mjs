// Jobs and run records shared by the page flow tests. Not a test file itself.
import { DEFAULT_TIME, deferred } from './harness.mjs';

export const NOW = DEFAULT_TIME;

export function job(id, name, fields = {}) {
  return {
    id,
    name,
    source_path: `/home/u/${name}`,
    destination_path: `/media/usb/${name}`,
    versioning: { enabled: false, max_versions: 5 },
    last_backup: null,
    enabled: true,
    ...fields,
  };
}

export const JOBS = [job('j1', 'Documents'), job('j2', 'Photos'), job('j3', 'Music', { destination_path: null })];

export function record(jobId, hoursAgo, fields = {}) {
  return {
    id: `${jobId}-${hoursAgo}`,
    jobId,
    status: 'success',
    startedAt: new Date(NOW - hoursAgo * 3600_000).toISOString(),
    backupType: 'manual',
    filesCopied: 4,
    filesSkipped: 0,
    errorsCount: 0,
    durationSecs: 3,
    bytesCopied: 4096,
    ...fields,
  };
}

// A command table for a page with `jobs` and per-job `history`.
export function library(jobs = JOBS, history = {}) {
  return {
    get_jobs: () => jobs,
    get_backup_history: ({ jobId }) => history[jobId] ?? [],
  };
}

// Commands for runs that wait for the test: every start_backup and
// start_all_backups call lands in `runs` as {args, resolve, reject} ("all"
// as the arguments of Backup All); the estimate finds one file to copy.
export function runCommands(runs) {
  const pending = (args) => {
    const d = deferred();
    runs.push({ args, ...d });
    return d.promise;
  };
  return {
    estimate_backup: () => ({ totalFiles: 1, totalBytes: 1, filesToCopy: 1, bytesToCopy: 1 }),
    start_backup: (args) => pending(args),
    start_all_backups: () => pending('all'),
    cancel_backup: () => null,
  };
}
