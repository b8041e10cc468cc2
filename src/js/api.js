// The page's one door to the native side: every command the page calls has a
// named wrapper here, and nothing else calls the bridge's invocation.
// main.js hands that invocation over once at boot through setInvoke.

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

// Jobs and history.
export const getJobs = () => call('get_jobs');

export const createJob = (name, sourcePath, destinationPath) =>
  call('create_job', { name, sourcePath, destinationPath: orNull(destinationPath) });

export const updateJob = (job) => call('update_job', { job });

export const deleteJob = (jobId) => call('delete_job', { jobId });

export const getBackupHistory = (jobId, limit) =>
  call('get_backup_history', { jobId: jobId ?? null, limit: limit ?? null });

export const getHealthSummary = () => call('get_health_summary');

// Backup runs and integrity checks.
export const estimateBackup = (jobId) => call('estimate_backup', { jobId });

export const startBackup = (jobId, backupType) => call('start_backup', { jobId, backupType: orNull(backupType) });

export const cancelBackup = (jobId) => call('cancel_backup', { jobId });

export const startAllBackups = () => call('start_all_backups');

export const verifyBackup = (jobId) => call('verify_backup', { jobId });

export const ransomwareAcknowledge = (jobId, action) => call('ransomware_acknowledge', { jobId, action });

// Restore.
export const startRestore = (jobId, restoreTo, conflictResolution, encryptionPassword) =>
  call('start_restore', {
    jobId,
    restoreTo: restoreTo ?? null,
    conflictResolution: conflictResolution ?? null,
    encryptionPassword: encryptionPassword ?? null,
  });

export const cancelRestore = (jobId) => call('cancel_restore', { jobId });

// Watch and schedule triggers.
export const startWatchingJob = (jobId) => call('start_watching_job', { jobId });

export const stopWatchingJob = (jobId) => call('stop_watching_job', { jobId });

export const startScheduler = (jobId) => call('start_scheduler', { jobId });

export const stopScheduler = (jobId) => call('stop_scheduler', { jobId });

// Cloud destinations.
export const connectCloudProvider = (provider) => call('connect_cloud_provider', { provider });

export const addCloudDestination = (jobId, provider, name, folderPath, refreshToken) =>
  call('add_cloud_destination', { jobId, provider, name, folderPath, refreshToken });

// Application settings.
export const getDesktopNotifications = () => call('get_desktop_notifications');

export const toggleDesktopNotifications = (enabled) => call('toggle_desktop_notifications', { enabled });

export const getRansomwareProtection = () => call('get_ransomware_protection');

export const toggleRansomwareProtection = (enabled) => call('toggle_ransomware_protection', { enabled });

export const resetSettings = () => call('reset_settings');

// Start-up warnings and updates.
export const getStartupWarnings = () => call('get_startup_warnings');

export const checkForUpdate = () => call('check_for_update');

export const installUpdate = () => call('install_update');
