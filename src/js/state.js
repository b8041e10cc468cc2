// The page state: one shared object, owned here and written only by the
// controller (main.js), which resets it at boot. Screens never see it; they
// get plain data and callbacks.

function initialState() {
  return {
    // The jobs of the last committed load, in configuration order.
    jobs: [],
    // Job id -> that job's run records, newest first (at most 500).
    historyByJob: new Map(),
    // The job shown in the detail pane.
    selectedJobId: null,
    // The job whose settings editor or cloud dialog is open.
    editingJobId: null,

    // A backup the page started (one job, or Backup All) is in flight; the
    // only guard against starting a second one.
    isBackupRunning: false,
    // The job of the single run in flight; null when idle and during Backup All.
    currentBackupJobId: null,
    currentBackupType: 'manual',
    // Bumped by every run the page starts, so the end of a run can tell
    // whether it is still the current one.
    runToken: 0,
    // Date.now() when the last single run started by the page ended.
    lastBackupEndTime: 0,
    // filesCopied and total of the latest progress event.
    lastBackupStats: { copied: 0, total: 0 },
    // The single run now ending was stopped.
    lastBackupCancelled: false,
    // errorsCount of the single run now ending when it completed as failed.
    lastBackupFailure: null,
    // The single run runBackup has in flight, or null (see main.js).
    singleRun: null,

    // Job loads: the number started, and the number of the newest that
    // painted, so an older load finishing late cannot overwrite a newer one.
    loadsStarted: 0,
    loadsCommitted: 0,

    // When the last update check of this page load answered.
    lastUpdateCheckAt: null,
    // The job the cloud dialog adds a destination to.
    currentJobIdForCloud: null,
    // The job of the ransomware warning not yet answered.
    ransomwareJobId: null,
  };
}

export const state = initialState();

export function resetState() {
  Object.assign(state, initialState());
}

export function selectedJob() {
  return state.jobs.find((job) => job.id === state.selectedJobId) ?? null;
}

export function latestRun(jobId) {
  const records = state.historyByJob.get(jobId);
  return records && records.length > 0 ? records[0] : null;
}

export function isJobRunning(jobId) {
  return jobId !== null && jobId !== undefined && state.currentBackupJobId === jobId;
}
