// Named wrappers over the bridge's command invocation. The running page calls
// its commands directly; these exist for code that wants a named call.

let invokeFn = null;

export function setInvoke(fn) {
  invokeFn = fn;
}

function call(command, args) {
  if (!invokeFn) {
    return Promise.reject(new Error('invoke is not configured — call setInvoke() first'));
  }
  return invokeFn(command, args);
}

const orNull = (value) => (value === undefined || value === null || value === '' ? null : value);

export const getJobs = () => call('get_jobs');

export const createJob = (name, sourcePath, destinationPath) =>
  call('create_job', { name, sourcePath, destinationPath: orNull(destinationPath) });

export const updateJob = (job) => call('update_job', { job });

export const deleteJob = (jobId) => call('delete_job', { jobId });

export const getBackupHistory = (jobId, limit) => call('get_backup_history', { jobId: jobId ?? null, limit: limit ?? null });

export const getHealthSummary = () => call('get_health_summary');

export const startBackup = (jobId, backupType) =>
  call('start_backup', { jobId, backupType: orNull(backupType) });

export const cancelBackup = (jobId) => call('cancel_backup', { jobId });

export const checkForUpdate = () => call('check_for_update');

export const installUpdate = () => call('install_update');
