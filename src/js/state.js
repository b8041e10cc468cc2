// A plain shared shape of the page state. The live state belongs to main.js;
// this module describes the same fields for code that wants them outside it.

function initialState() {
  return {
    jobs: [],
    selectedJobId: null,
    editingJobId: null,
    currentBackupJobId: null,
    currentBackupType: 'manual',
    isBackupRunning: false,
    historyByJob: new Map(),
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
