// The page controller: boots the page, owns the page state (js/state.js),
// loads jobs and history, routes the detail pane, follows the native events
// and runs backups. It is the only module that touches the static markup;
// commands go through js/api.js. Screen modules get a container, plain data
// and callbacks.

import { el, clear, setPath } from './js/dom.js';
import { formatBytes, timeAgo } from './js/format.js';
import { progressView } from './js/progress.js';
import * as api from './js/api.js';
import { state, resetState } from './js/state.js';
import { connectBridge, errorText, pickFolder } from './js/platform.js';
import { renderSidebarList } from './js/screens/sidebar.js';
import { renderJobDetail, renderProgress } from './js/screens/detail.js';
import { renderJobSettings } from './js/screens/jobsettings.js';
import { renderAddJob } from './js/screens/addjob.js';
import { renderAppSettings } from './js/screens/appsettings.js';
import { shouldShowOnboarding, renderOnboarding } from './js/screens/onboarding.js';
import { settingsPayload } from './js/addjobmodel.js';
import { createUpdateFlow } from './js/update.js';

const STATUS_RESET_MS = 5000;
const TOAST_SHOW_DELAY_MS = 10;
const TOAST_LIFETIME_MS = 5000;
const TOAST_FADE_MS = 300;
const HISTORY_LIMIT = 500;
const ONBOARDED_KEY = 'ferrovane.onboarded';
// Quiet time after a run before a watch trigger is honoured.
const AUTO_BACKUP_COOLDOWN_MS = 30000;
// The least time between the start of a run and its closing text, so a quick
// run's progress is seen at all.
const MIN_DISPLAY_MS = 1000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The start-up moments the window benchmark reads (bench/window_bench.py):
// the first painted job list and "Ready". Each is marked once per page load.
function markOnce(name) {
  if (globalThis.performance?.getEntriesByName(name).length === 0) performance.mark(name);
}
const count = (value) => (Number.isFinite(Number(value)) ? Number(value) : 0);

function boot() {
  // ---- Status line, toasts, folder picker --------------------------------

  const statusEl = document.getElementById('status');

  // Stays until the next write.
  function setStatus(message) {
    if (!statusEl) return;
    statusEl.textContent = message;
  }

  // Reverts to "Ready" after a while. Timers are never cancelled: the oldest
  // pending one wins, whatever was written since.
  function showStatus(message, type = 'info') {
    if (!statusEl) return;
    statusEl.textContent = message;
    statusEl.className = `status-${type}`;
    setTimeout(() => {
      statusEl.textContent = 'Ready';
      statusEl.removeAttribute('class');
    }, STATUS_RESET_MS);
  }

  function toastContainer() {
    let container = document.getElementById('toast-container');
    if (!container) {
      container = el('div', { id: 'toast-container', class: 'toast-container' });
      document.body.appendChild(container);
    }
    return container;
  }

  function showToast(title, message, type = 'info') {
    const toast = el(
      'div',
      { class: `toast toast-${type}` },
      el('div', { class: 'toast-title', text: String(title ?? '') }),
      el('div', { class: 'toast-message', text: String(message ?? '') }),
    );
    toastContainer().appendChild(toast);
    setTimeout(() => toast.classList.add('toast-show'), TOAST_SHOW_DELAY_MS);
    setTimeout(() => {
      toast.classList.remove('toast-show');
      setTimeout(() => toast.remove(), TOAST_FADE_MS);
    }, TOAST_LIFETIME_MS);
  }

  // ---- Bridge ------------------------------------------------------------

  setStatus('Starting...');
  const link = connectBridge(globalThis);
  if (!link.ok) {
    // Without the bridge nothing else may run: the static markup stays inert.
    setStatus(link.error);
    return;
  }
  const { listen } = link;
  api.setInvoke(link.invoke);

  // The folder picker of the editors and the restore dialog. Never rejects:
  // null for a cancelled, missing or failed dialog.
  const openFolderDialog = (title) => pickFolder(link, title);

  // ---- Page state and static elements -----------------------------------

  resetState();
  const unlisteners = [];

  const ui = {
    addJob: document.getElementById('btn-add-job'),
    jobList: document.getElementById('job-list'),
    backupAll: document.getElementById('btn-backup-all'),
    settings: document.getElementById('btn-settings'),
    detailPanel: document.getElementById('detail-panel'),
    detailEmpty: document.getElementById('detail-empty'),
    detailEmptyTitle: document.getElementById('detail-empty-title'),
    detailEmptyHint: document.getElementById('detail-empty-hint'),
    cloudModal: document.getElementById('cloud-modal'),
    restoreModal: document.getElementById('restore-modal'),
    restoreFill: document.getElementById('restore-progress-fill'),
    restoreText: document.getElementById('restore-progress-text'),
    restoreFiles: document.getElementById('restore-progress-files'),
    restoreFile: document.getElementById('restore-progress-file'),
    deleteOverlay: document.getElementById('delete-confirm-overlay'),
    ransomwareModal: document.getElementById('ransomware-modal'),
    ransomwareMessage: document.getElementById('ransomware-message'),
    ransomwareReasons: document.getElementById('ransomware-reasons'),
    ransomwareAbort: document.getElementById('ransomware-abort'),
    ransomwareProceed: document.getElementById('ransomware-proceed'),
    restoreJobName: document.getElementById('restore-job-name'),
    restoreLocation: document.getElementById('restore-location'),
    restoreCustom: document.getElementById('restore-custom-path'),
    restoreCustomInput: document.getElementById('restore-custom-path-input'),
    restoreBrowse: document.getElementById('btn-browse-restore'),
    restoreConflict: document.getElementById('restore-conflict'),
    restoreProgress: document.getElementById('restore-progress-section'),
    restoreCancelRunning: document.getElementById('btn-restore-cancel-running'),
    restoreCancel: document.getElementById('btn-restore-cancel'),
    restoreStart: document.getElementById('btn-restore-start'),
    deleteText: document.getElementById('delete-confirm-text'),
    deleteNo: document.getElementById('delete-confirm-no'),
    deleteYes: document.getElementById('delete-confirm-yes'),
    cloudProvider: document.getElementById('cloud-provider'),
    cloudName: document.getElementById('cloud-name'),
    cloudFolder: document.getElementById('cloud-folder'),
    cloudCancel: document.getElementById('cloud-cancel-btn'),
    cloudConnect: document.getElementById('cloud-connect-btn'),
  };

  const findJob = (jobId) => state.jobs.find((job) => job.id === jobId) ?? null;

  // ---- Detail pane routing -----------------------------------------------

  function currentHost() {
    return ui.detailPanel.querySelector(':scope > .detail-content');
  }

  function removeHost() {
    currentHost()?.remove();
  }

  // Mounts a fresh, empty host for one full-pane screen and returns it.
  function mountHost() {
    ui.detailEmpty.style.display = 'none';
    removeHost();
    const host = el('div', { class: 'detail-content' });
    ui.detailPanel.appendChild(host);
    return host;
  }

  // The mounted markup is the authority on whether an editor is open: these
  // root classes exist exactly while their screen is mounted.
  function settingsPanelOpen() {
    return ui.detailPanel.querySelector('.set-panel, .add-panel, .ob') !== null;
  }

  // The only way past the editor guard; repaints nothing.
  function closeSettingsPanel() {
    state.editingJobId = null;
    if (settingsPanelOpen()) removeHost();
  }

  function showDetailEmpty() {
    if (state.jobs.length === 0) {
      ui.detailEmptyTitle.textContent = 'No backup jobs yet';
      ui.detailEmptyHint.textContent = 'Press Add job to pick a folder and say where its copies should go.';
    } else {
      ui.detailEmptyTitle.textContent = 'Select a job';
      ui.detailEmptyHint.textContent = 'Choose a backup job on the left to see its history.';
    }
    ui.detailEmpty.style.display = 'flex';
  }

  function renderNothingSelected() {
    removeHost();
    showDetailEmpty();
  }

  function renderSidebar() {
    renderSidebarList(ui.jobList, state.jobs, state.historyByJob, state.selectedJobId, Date.now(), {
      onSelect: selectJob,
    });
  }

  // A background refresh never repaints an open editor.
  function renderDetail() {
    if (settingsPanelOpen()) return;
    removeHost();
    if (state.selectedJobId === null) {
      renderNothingSelected();
      return;
    }
    const job = findJob(state.selectedJobId);
    if (!job) {
      showDetailEmpty();
      return;
    }
    const host = mountHost();
    renderJobDetail(host, job, state.historyByJob.get(job.id) ?? [], Date.now(), {
      isRunning: state.currentBackupJobId === job.id,
      onRun: () => runBackup(job.id, 'manual'),
      onCancel: () => cancelBackup(job.id),
      onEdit: () => openJobSettings(job),
      onRestore: () => openRestoreModal(job),
      onVerify: () => verifyBackup(job.id),
      onDelete: () => deleteJob(job.id, job.name),
    });
  }

  function selectJob(jobId) {
    closeSettingsPanel();
    state.selectedJobId = jobId;
    renderSidebar();
    renderDetail();
  }

  // ---- Loading -----------------------------------------------------------

  // Every job's whole kept history (the store keeps at most 500 records a
  // job), requested in parallel into a map of this load's own; a failed
  // request leaves that job without records.
  async function loadHistory(jobs) {
    const history = new Map();
    try {
      await Promise.all(
        jobs.map((job) =>
          api.getBackupHistory(job.id, HISTORY_LIMIT).then(
            (records) => history.set(job.id, Array.isArray(records) ? records : []),
            () => history.set(job.id, []),
          ),
        ),
      );
    } catch (err) {
      console.error('Failed to load history:', err);
    }
    return history;
  }

  // Reloads jobs and history and repaints once. Loads may overlap (a run's
  // end event and its command's answer both start one): a load commits its
  // jobs and history together, and only when no newer load has committed.
  // Resolves true on success and false on failure; never rejects.
  async function loadJobs() {
    const load = ++state.loadsStarted;
    try {
      const answer = await api.getJobs();
      const jobs = Array.isArray(answer) ? answer : [];
      const history = await loadHistory(jobs);
      if (load < state.loadsCommitted) return true;
      state.loadsCommitted = load;
      state.jobs = jobs;
      state.historyByJob = history;
      if (state.selectedJobId !== null && !findJob(state.selectedJobId)) {
        state.selectedJobId = jobs.length > 0 ? jobs[0].id : null;
      }
      if (state.selectedJobId === null && jobs.length > 0) state.selectedJobId = jobs[0].id;
      renderSidebar();
      renderDetail();
      updateBackupAllButton();
      markOnce('ferrovane:first-paint');
      return true;
    } catch (err) {
      console.error('Failed to load jobs:', err);
      setStatus(`Error loading: ${errorText(err)}`);
      return false;
    }
  }

  // ---- Backup runner -----------------------------------------------------

  function updateBackupAllButton() {
    ui.backupAll.disabled = state.isBackupRunning || state.jobs.length === 0;
  }

  // Clears the running state unless another run has started since `token`
  // was taken.
  function endRun(token) {
    if (state.runToken !== token) return false;
    state.isBackupRunning = false;
    state.currentBackupJobId = null;
    return true;
  }

  function writeClosingStatus() {
    const { copied, total } = state.lastBackupStats;
    if (state.lastBackupCancelled) {
      setStatus('Backup cancelled');
    } else if (state.lastBackupFailure !== null) {
      showStatus(`Backup failed: ${state.lastBackupFailure} errors`, 'error');
    } else if (total === 0) {
      setStatus('No files to backup');
    } else if (copied === 0) {
      setStatus(`All ${total} files up to date ✓`);
    } else {
      setStatus(`${copied} files synced ✓`);
    }
  }

  // A rejected backup command says that its run was stopped only in its text.
  const isCancellation = (text) => text.includes('cancelled');

  // A backup command rejected for a fault. Its start text ("Backing up …",
  // "Running all backups...") must not outlive it; a run started after this
  // one's end event owns the status line.
  function reportBackupError(text, token) {
    if (state.runToken === token) setStatus('Backup error');
    alert(`Backup error: ${text}`);
  }

  // The status text of the estimate, or null when there is none.
  async function estimateText(jobId) {
    try {
      const estimate = await api.estimateBackup(jobId);
      if (count(estimate.filesToCopy) === 0) return `Checking ${count(estimate.totalFiles)} files...`;
      return `Backing up ${count(estimate.filesToCopy)} files (${formatBytes(count(estimate.bytesToCopy))})...`;
    } catch (err) {
      console.warn('Estimation skipped:', err);
      return null;
    }
  }

  async function waitOutMinimum(started) {
    const rest = MIN_DISPLAY_MS - (Date.now() - started);
    if (rest > 0) await sleep(rest);
  }

  // One job, manual or automatic. A request while any backup runs is
  // dropped without a message.
  //
  // The run in flight is shared with cancelBackup and the event handlers as
  // `state.singleRun`: {jobId, startSent, stoppedBeforeStart, seen,
  // cancelAgain}. Until start_backup is sent, only the page knows of the run,
  // so a Cancel then ends it here and start_backup is never sent. After that
  // only the native side can stop it; see cancelBackup and noteRunEvent.
  async function runBackup(jobId, backupType) {
    if (state.isBackupRunning) return;
    const type = backupType || 'manual';
    const token = ++state.runToken;
    const run = { jobId, startSent: false, stoppedBeforeStart: false, seen: false, cancelAgain: false };
    state.singleRun = run;
    state.isBackupRunning = true;
    state.currentBackupJobId = jobId;
    state.currentBackupType = type;
    state.lastBackupStats = { copied: 0, total: 0 };
    state.lastBackupCancelled = false;
    state.lastBackupFailure = null;
    updateBackupAllButton();

    if (type === 'manual') {
      state.selectedJobId = jobId;
      renderSidebar();
      renderDetail();
    } else {
      renderSidebar();
      if (state.selectedJobId === jobId) renderDetail();
    }
    const started = Date.now();

    // A run with nothing to copy still starts: its record feeds the run band.
    if (type === 'manual') {
      const text = await estimateText(jobId);
      if (text !== null && !run.stoppedBeforeStart) setStatus(text);
    }

    if (run.stoppedBeforeStart) {
      // Cancelled while the estimate ran: nothing was started, so the
      // native side has nothing to stop or record.
      await waitOutMinimum(started);
      if (endRun(token)) writeClosingStatus();
      state.lastBackupEndTime = Date.now();
      if (state.singleRun === run) state.singleRun = null;
      updateBackupAllButton();
      return;
    }

    run.startSent = true;
    try {
      await api.startBackup(jobId, type);
      await waitOutMinimum(started);
      // A run started after this one's end event owns the status line and
      // the running state now.
      if (endRun(token)) writeClosingStatus();
      state.lastBackupEndTime = Date.now();
    } catch (err) {
      const text = errorText(err);
      if (isCancellation(text)) setStatus('Backup cancelled');
      else reportBackupError(text, token);
      endRun(token);
      state.lastBackupEndTime = Date.now();
    }
    if (state.singleRun === run) state.singleRun = null;
    // A run that failed before copying has left a "failed" record too.
    await loadJobs();
    updateBackupAllButton();
  }

  async function cancelBackup(jobId) {
    const token = state.runToken;
    const run = state.singleRun?.jobId === jobId ? state.singleRun : null;
    // Set first, so the run's end reads as stopped whichever of the
    // "backup-cancelled" event and the command's answer comes first.
    state.lastBackupCancelled = true;
    if (run && !run.startSent) {
      // Nothing runs on the native side yet, and now nothing will: the run
      // ends here as a stopped run ends (runBackup writes its closing text).
      run.stoppedBeforeStart = true;
      endRunningStateOnEvent();
      setStatus('Cancelled');
      renderSidebar();
      renderDetail();
      updateBackupAllButton();
      return;
    }
    // Sent before the run's first event, the cancel may reach the native
    // side before the run is registered there and stop nothing.
    if (run && !run.seen) run.cancelAgain = true;
    try {
      await api.cancelBackup(jobId);
      const file = currentHost()?.querySelector('[data-role="progress-file"]');
      if (file) file.textContent = 'Cancelling…';
    } catch (err) {
      console.error('Cancel error:', err);
      // The run goes on, so its end must not read as stopped.
      if (state.runToken === token) state.lastBackupCancelled = false;
      if (run) run.cancelAgain = false;
    }
  }

  // An event of the single run in flight: the native side registers a run
  // before it sends anything, so a cancel sent now finds it.
  function noteRunEvent(jobId) {
    const run = state.singleRun;
    if (!run || !run.startSent || run.seen || run.jobId !== jobId) return;
    run.seen = true;
    if (!run.cancelAgain) return;
    run.cancelAgain = false;
    api.cancelBackup(jobId).catch((err) => console.error('Cancel error:', err));
  }

  // Every enabled job, one after another, behind the Backup All button.
  async function runAllBackups() {
    if (state.isBackupRunning || state.jobs.length === 0) return;
    const token = ++state.runToken;
    state.isBackupRunning = true;
    state.currentBackupJobId = null;
    updateBackupAllButton();
    setStatus('Running all backups...');
    try {
      await api.startAllBackups();
      if (endRun(token)) setStatus('All backups complete!');
    } catch (err) {
      const text = errorText(err);
      // A stopped job does not end the sequence: a rejection that still says
      // "cancelled" is only shown, and the status line keeps where it was.
      if (isCancellation(text)) alert(`Backup error: ${text}`);
      else reportBackupError(text, token);
      endRun(token);
    }
    await loadJobs();
    updateBackupAllButton();
  }

  // The integrity check leaves the running state alone: a backup may start
  // while it runs.
  async function verifyBackup(jobId) {
    if (state.isBackupRunning) return;
    showToast('Verification Started', 'Checking backup integrity...', 'info');
    setStatus('Verifying backup integrity...');
    try {
      const result = await api.verifyBackup(jobId);
      const mismatched = count(result.mismatched);
      const missing = count(result.missing);
      if (mismatched === 0 && missing === 0) {
        const ok = count(result.verifiedOk);
        showToast('Verification Passed', `${ok} files verified OK (${count(result.durationSecs)}s)`, 'success');
        setStatus(`Verification passed: ${ok} files OK`);
      } else {
        const summary = `${mismatched} mismatched, ${missing} missing out of ${count(result.total)}`;
        showToast('Verification Issues', summary, 'warning');
        setStatus(`Verification: ${summary}`);
      }
    } catch (err) {
      showToast('Verification Failed', errorText(err), 'error');
      setStatus('Verification error');
    }
  }

  // ---- Dialogs, editors and start-up checks ------------------------------
  // Where the detail pane's Edit, Restore files and Delete, the sidebar's
  // Add job and Settings buttons, the static dialogs' own buttons and the
  // first-run cards plug into the controller.

  const showOverlay = (overlay) => overlay.classList.remove('hidden');
  const hideOverlay = (overlay) => overlay.classList.add('hidden');

  const browseTitle = (which) => (which === 'source' ? 'Choose the folder to back up' : 'Choose where backups go');

  // Mounts a full-pane screen after closing any other one without asking.
  function mountScreen() {
    closeSettingsPanel();
    return mountHost();
  }

  function leaveScreen() {
    closeSettingsPanel();
    renderDetail();
  }

  // Best-effort trigger calls: a refusal (a source that has gone, a switch
  // that is off) must not stop the flow that makes them.
  async function quietly(call) {
    try {
      await call();
      return true;
    } catch (err) {
      console.warn('Trigger call refused:', err);
      return false;
    }
  }

  // -- Job settings editor --

  const scheduleOf = (job) => (job?.schedule !== null && typeof job?.schedule === 'object' ? job.schedule : {});
  const sameList = (a, b) => JSON.stringify(a ?? []) === JSON.stringify(b ?? []);

  // A running schedule or watch task keeps the settings it started with, and
  // starting one that runs changes nothing; so a trigger that stays on but
  // whose settings changed is stopped and started again.
  function scheduleChanged(before, after) {
    const a = scheduleOf(before);
    const b = scheduleOf(after);
    return (
      (a.scheduleType ?? a.schedule_type) !== b.scheduleType ||
      a.time !== b.time ||
      !sameList(a.days, b.days) ||
      (a.dayOfMonth ?? a.day_of_month ?? null) !== b.dayOfMonth
    );
  }

  function watchChanged(before, after) {
    return (
      before.source_path !== after.source_path ||
      before.sync_delay_secs !== after.sync_delay_secs ||
      !sameList(before.exclusion_patterns, after.exclusion_patterns)
    );
  }

  async function applyTriggers(before, job) {
    if (scheduleOf(job).enabled) {
      if (before && scheduleOf(before).enabled && scheduleChanged(before, job)) {
        await quietly(() => api.stopScheduler(job.id));
      }
      await quietly(() => api.startScheduler(job.id));
    } else {
      await quietly(() => api.stopScheduler(job.id));
    }
    if (job.auto_sync) {
      if (before && before.auto_sync && watchChanged(before, job)) {
        await quietly(() => api.stopWatchingJob(job.id));
      }
      await quietly(() => api.startWatchingJob(job.id));
    } else {
      await quietly(() => api.stopWatchingJob(job.id));
    }
  }

  // Starts again the triggers that stopping a job's tasks ended, as its
  // switches ask (the commands refuse a job that no longer qualifies).
  // Whether any started.
  async function restartTriggers(job) {
    let restarted = false;
    if (scheduleOf(job).enabled) restarted = (await quietly(() => api.startScheduler(job.id))) || restarted;
    if (job.auto_sync) restarted = (await quietly(() => api.startWatchingJob(job.id))) || restarted;
    return restarted;
  }

  function openJobSettings(job) {
    state.editingJobId = job.id;
    const host = mountHost();
    renderJobSettings(host, job, {
      resolveJob: (jobId) => findJob(jobId),
      onCancel: leaveScreen,
      onBrowse: (which) => openFolderDialog(browseTitle(which)),
      onSave: async (updated) => {
        const before = findJob(updated.id) ?? job;
        try {
          await api.updateJob(updated);
        } catch (err) {
          showToast('Could not save', errorText(err), 'error');
          return;
        }
        await applyTriggers(before, updated);
        closeSettingsPanel();
        await loadJobs();
        showToast('Saved', `Changes to ${updated.name} were saved.`, 'success');
      },
    });
  }

  // -- Add-job flow --

  function openAddJob() {
    const host = mountScreen();
    renderAddJob(host, {
      onCancel: leaveScreen,
      onBrowse: (which) => openFolderDialog(browseTitle(which)),
      onCreate: async (args, draft) => {
        let created;
        try {
          created = await api.createJob(args.name, args.sourcePath, args.destinationPath);
        } catch (err) {
          showToast('Could not create the job', errorText(err), 'error');
          return;
        }
        const settled = async () => {
          closeSettingsPanel();
          await loadJobs();
          state.selectedJobId = created.id;
          renderSidebar();
          renderDetail();
        };
        try {
          const job = settingsPayload(created, draft);
          await api.updateJob(job);
          if (job.schedule.enabled) await quietly(() => api.startScheduler(job.id));
          if (job.auto_sync) await quietly(() => api.startWatchingJob(job.id));
          await settled();
          showToast('Job created', `${job.name} is set up.`, 'success');
          runBackup(job.id, 'manual');
        } catch (err) {
          await settled();
          showToast(
            'Job created, but not set up',
            `${created.name} was created with default settings — the choices you made could not be ` +
              `applied (${errorText(err)}). You can set them in the job\u2019s settings.`,
            'error',
          );
        }
      },
    });
  }

  // -- Application settings --

  async function readSetting(read, fallback) {
    try {
      const value = await read();
      return value ?? fallback;
    } catch {
      return fallback;
    }
  }

  async function toggleSetting(key, enabled) {
    try {
      if (key === 'notifications') await api.toggleDesktopNotifications(enabled);
      else if (key === 'ransomware') await api.toggleRansomwareProtection(enabled);
      else if (key === 'autostart') {
        if (!link.autostart) {
          showToast(
            'Could not change startup',
            'This build does not include the autostart plugin, so nothing was changed. ' +
              'Reinstall or update FerroVane to use this setting.',
            'error',
          );
          return false;
        }
        await (enabled ? link.autostart.enable() : link.autostart.disable());
      }
      return true;
    } catch (err) {
      showToast('Could not save that setting', errorText(err), 'error');
      return false;
    }
  }

  // A reset removes every job but stops no task: the schedule and watch
  // tasks of the jobs the page knew are stopped first, or their triggers
  // would keep asking for backups of jobs that no longer exist. A refused
  // reset keeps every job, so each gets back the triggers stopped here.
  async function resetAllSettings() {
    const known = [...state.jobs];
    for (const job of known) {
      await quietly(() => api.stopScheduler(job.id));
      await quietly(() => api.stopWatchingJob(job.id));
    }
    try {
      await api.resetSettings();
    } catch (err) {
      for (const job of known) await restartTriggers(job);
      showToast('Could not reset', errorText(err), 'error');
      return;
    }
    closeSettingsPanel();
    await loadJobs();
    renderDetail();
    showToast('Settings reset', 'FerroVane is back to a clean state.', 'success');
  }

  async function openAppSettings() {
    // Every read first, each guarded by itself: nothing may await between
    // mounting and drawing, or a reload could remove the host meanwhile.
    const version = link.getVersion ? await readSetting(() => link.getVersion(), null) : null;
    const notifications = await readSetting(() => api.getDesktopNotifications(), true);
    const ransomware = await readSetting(() => api.getRansomwareProtection(), true);
    const autostart = link.autostart ? await readSetting(() => link.autostart.isEnabled(), false) : false;
    const host = mountScreen();
    renderAppSettings(
      host,
      {
        autostart: Boolean(autostart),
        notifications: Boolean(notifications),
        ransomware: Boolean(ransomware),
        uploadLimit: '',
        version: version === null ? 'unknown' : `v${version}`,
        lastChecked: state.lastUpdateCheckAt ? timeAgo(state.lastUpdateCheckAt) : null,
      },
      {
        onClose: leaveScreen,
        onToggle: toggleSetting,
        onCheckUpdates: async () => {
          await checkForUpdates(true);
          return state.lastUpdateCheckAt ? timeAgo(state.lastUpdateCheckAt) : undefined;
        },
        onReset: () => resetAllSettings(),
      },
    );
  }

  // -- First-run cards --

  function markOnboardingSeen() {
    try {
      localStorage.setItem(ONBOARDED_KEY, '1');
    } catch {
      // Storage refused: the cards simply show again at the next start.
    }
  }

  function openOnboarding() {
    const host = mountScreen();
    renderOnboarding(host, {
      onStart: () => {
        markOnboardingSeen();
        closeSettingsPanel();
        openAddJob();
      },
      onSkip: () => {
        markOnboardingSeen();
        leaveScreen();
      },
    });
  }

  function offerOnboarding(loaded) {
    if (shouldShowOnboarding(state.jobs.length, onboardingSeen(), loaded)) openOnboarding();
  }

  // -- Delete confirmation --

  function deleteJob(jobId, jobName) {
    const overlay = ui.deleteOverlay;
    ui.deleteText.textContent = `Delete "${jobName}"?`;
    const close = () => {
      hideOverlay(overlay);
      ui.deleteNo.onclick = null;
      ui.deleteYes.onclick = null;
      overlay.onclick = null;
    };
    ui.deleteNo.onclick = close;
    overlay.onclick = (event) => {
      if (event.target === overlay) close();
    };
    ui.deleteYes.onclick = async () => {
      close();
      const job = findJob(jobId);
      await quietly(() => api.stopWatchingJob(jobId));
      await quietly(() => api.stopScheduler(jobId));
      try {
        await api.deleteJob(jobId);
      } catch (err) {
        // The job stays: give it back the triggers stopped above.
        const restarted = job ? await restartTriggers(job) : false;
        alert(
          `Error deleting: ${errorText(err)}` +
            (restarted ? '\n\nThe job was kept and its automatic backups were started again.' : ''),
        );
        await loadJobs();
        return;
      }
      if (state.selectedJobId === jobId) state.selectedJobId = null;
      await loadJobs();
      setStatus('Deleted');
    };
    showOverlay(overlay);
    ui.deleteNo.focus();
  }

  // -- Restore dialog and its password prompt --

  let currentRestoreJobId = null;
  // The restore in flight, if any: whether its stop was accepted, and
  // whether its completion reported errors.
  let restoreRun = null;

  function closeRestoreModal() {
    hideOverlay(ui.restoreModal);
    currentRestoreJobId = null;
  }

  function showRestoreCustomPath(show) {
    ui.restoreCustom.style.display = show ? 'block' : 'none';
  }

  function openRestoreModal(job) {
    currentRestoreJobId = job.id;
    ui.restoreJobName.textContent = job.name ?? '';
    ui.restoreLocation.value = 'original';
    showRestoreCustomPath(false);
    setPath(ui.restoreCustomInput, null);
    ui.restoreConflict.value = 'skip_newer';
    ui.restoreProgress.style.display = 'none';
    showOverlay(ui.restoreModal);
  }

  // A masked prompt of the page's own; resolves to the text typed (the empty
  // text included) or null when cancelled. Built for one question and
  // removed after it, so the password is never kept in the page.
  function askPassword(message) {
    return new Promise((resolve) => {
      const input = el('input', { type: 'password', autocomplete: 'off', 'aria-label': 'Encryption password' });
      let overlay = null;
      const finish = (value) => {
        overlay.remove();
        resolve(value);
      };
      const ok = el('button', { type: 'button', class: 'btn-primary', onClick: () => finish(input.value) }, 'OK');
      const cancel = el('button', { type: 'button', class: 'btn-secondary', onClick: () => finish(null) }, 'Cancel');
      overlay = el(
        'div',
        { class: 'modal-overlay', role: 'dialog', 'aria-modal': 'true' },
        el(
          'div',
          { class: 'modal modal-sm' },
          el('p', { class: 'delete-confirm-msg', text: message }),
          el('div', { class: 'form-group' }, input),
          el('div', { class: 'modal-actions' }, cancel, ok),
        ),
      );
      overlay.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') {
          event.preventDefault();
          finish(input.value);
        } else if (event.key === 'Escape') {
          event.preventDefault();
          finish(null);
        }
      });
      document.body.appendChild(overlay);
      input.focus();
    });
  }

  function setRestoreProgress(percent, files, file) {
    ui.restoreFill.style.width = `${percent}%`;
    ui.restoreText.textContent = `${percent}%`;
    ui.restoreFiles.textContent = files;
    ui.restoreFile.textContent = file;
  }

  async function startRestore() {
    const jobId = currentRestoreJobId;
    if (!jobId) return;
    let restoreTo = null;
    if (ui.restoreLocation.value === 'custom') {
      restoreTo = ui.restoreCustomInput.value.trim();
      if (restoreTo === '') {
        showStatus('Please select a restore location', 'error');
        return;
      }
    }
    const conflict = ui.restoreConflict.value;
    ui.restoreProgress.style.display = 'block';
    ui.restoreStart.disabled = true;
    setRestoreProgress(0, '0 / 0 files', 'Scanning files...');

    let password = null;
    if (findJob(jobId)?.encryption_enabled === true) {
      password = await askPassword('This backup is encrypted. Enter the encryption password:');
      if (password === null) {
        ui.restoreStart.disabled = false;
        ui.restoreProgress.style.display = 'none';
        return;
      }
    }

    const run = { jobId, stopAccepted: false, hadErrors: false };
    restoreRun = run;
    try {
      await api.startRestore(jobId, restoreTo, conflict, password);
      password = null;
      if (run.stopAccepted) showStatus('Restore cancelled', 'warning');
      // A completion with errors (every file of a wrong password, say)
      // keeps its warning: it must not read as a success.
      else if (!run.hadErrors) showStatus('Restore completed successfully', 'info');
    } catch (err) {
      password = null;
      const text = errorText(err);
      if (text.includes('cancelled')) showStatus('Restore cancelled', 'warning');
      else showStatus(`Restore error: ${text}`, 'error');
    } finally {
      if (restoreRun === run) restoreRun = null;
      ui.restoreStart.disabled = false;
      ui.restoreProgress.style.display = 'none';
      closeRestoreModal();
    }
  }

  // The restore dialog's end text reads this: a completion with errors
  // must not be followed by the success text.
  function noteRestoreComplete(data) {
    if (restoreRun && count(data.errorsCount) > 0) restoreRun.hadErrors = true;
  }

  async function cancelRunningRestore() {
    const jobId = currentRestoreJobId;
    if (!jobId) return;
    try {
      await api.cancelRestore(jobId);
      if (restoreRun) restoreRun.stopAccepted = true;
      ui.restoreFile.textContent = 'Cancelling...';
    } catch (err) {
      console.error('Cancel restore error:', err);
    }
  }

  // -- Ransomware prompt --

  async function answerRansomware(action) {
    const jobId = state.ransomwareJobId;
    if (jobId) {
      try {
        await api.ransomwareAcknowledge(jobId, action);
      } catch {
        // A run that already gave up waiting changes nothing either way.
      }
    }
    hideOverlay(ui.ransomwareModal);
    state.ransomwareJobId = null;
  }

  // -- Cloud dialog (no control of this version opens it) --

  function openCloudFromDetail(job) {
    state.editingJobId = job.id;
    state.currentJobIdForCloud = job.id;
    showOverlay(ui.cloudModal);
    ui.cloudName.value = '';
    ui.cloudFolder.value = '/FerroVane';
  }

  async function connectCloud() {
    const provider = ui.cloudProvider.value;
    const name = ui.cloudName.value;
    const folderPath = ui.cloudFolder.value;
    if (name === '') {
      setStatus('Please enter a display name');
      return;
    }
    if (folderPath === '') {
      setStatus('Please enter a folder path');
      return;
    }
    setStatus('Opening browser for authorization...');
    ui.cloudConnect.disabled = true;
    ui.cloudConnect.textContent = 'Authorizing...';
    try {
      let token = await api.connectCloudProvider(provider);
      if (link.focusWindow) link.focusWindow().catch(() => {});
      ui.cloudConnect.textContent = 'Saving...';
      // Handed on at once; never shown, logged or kept.
      await api.addCloudDestination(state.currentJobIdForCloud, provider, name, folderPath, token);
      token = null;
      hideOverlay(ui.cloudModal);
      setStatus('Cloud destination connected successfully!');
      loadJobs();
    } catch (err) {
      console.error('Cloud connection error:', err);
      setStatus(`Cloud connection failed: ${errorText(err)}`);
      alert(`Cloud connection failed:\n${errorText(err)}`);
    } finally {
      ui.cloudConnect.disabled = false;
      ui.cloudConnect.textContent = 'Connect & Authorize';
    }
  }

  function bindStaticDialogs() {
    ui.ransomwareAbort.addEventListener('click', () => answerRansomware('abort'));
    ui.ransomwareProceed.addEventListener('click', () => answerRansomware('proceed'));

    ui.restoreLocation.addEventListener('change', () =>
      showRestoreCustomPath(ui.restoreLocation.value === 'custom'),
    );
    ui.restoreBrowse.addEventListener('click', async () => {
      const chosen = await openFolderDialog('Select restore location');
      if (chosen !== null) setPath(ui.restoreCustomInput, chosen);
    });
    ui.restoreStart.addEventListener('click', () => startRestore());
    ui.restoreCancel.addEventListener('click', () => closeRestoreModal());
    ui.restoreCancelRunning.addEventListener('click', () => cancelRunningRestore());

    ui.cloudCancel.addEventListener('click', () => hideOverlay(ui.cloudModal));
    ui.cloudConnect.addEventListener('click', () => connectCloud());
  }

  // The configuration recovery banner, and the update check (silent at
  // start-up, `manual` from the settings screen) with its update banner.
  const { checkStartupWarnings, checkForUpdates } = createUpdateFlow({
    api,
    listen,
    showToast,
    loadJobs,
    onChecked: (at) => {
      state.lastUpdateCheckAt = at;
    },
  });

  // ---- Native events -----------------------------------------------------

  // A Backup All is in flight: its jobs' end events leave the running state
  // to it.
  const backupAllRunning = () => state.isBackupRunning && state.currentBackupJobId === null;

  function endRunningStateOnEvent() {
    if (backupAllRunning()) return;
    state.isBackupRunning = false;
    state.currentBackupJobId = null;
  }

  // The event belongs to the single run the page tracks.
  function isTrackedRun(payload) {
    const jobId = payload?.jobId;
    return state.currentBackupJobId !== null && (jobId === undefined || jobId === null || jobId === state.currentBackupJobId);
  }

  function onBackupProgress({ payload }) {
    const data = payload ?? {};
    noteRunEvent(data.jobId);
    const view = progressView(data);
    if (isTrackedRun(data) && state.currentBackupJobId === state.selectedJobId) {
      if (!settingsPanelOpen()) {
        const host = currentHost();
        if (!host || !renderProgress(host, view)) {
          // The first event of a run, or a pane that was drawn idle: paint
          // the running state, then this event's progress into it.
          renderDetail();
          const fresh = currentHost();
          if (fresh) renderProgress(fresh, view);
        }
      }
    } else if (backupAllRunning()) {
      const fileName = data.fileName;
      setStatus(fileName ? `${view.percent ?? 0}% — ${fileName}` : 'Processing...');
    }
    state.lastBackupStats = { copied: count(data.filesCopied), total: count(data.total) };
  }

  function onBackupComplete({ payload }) {
    const data = payload ?? {};
    if (isTrackedRun(data)) {
      if (data.status === 'failed') state.lastBackupFailure = count(data.errorsCount);
      // The run ran to its end: a cancel that came too late stopped nothing,
      // and its end must not read as stopped.
      state.lastBackupCancelled = false;
    }
    endRunningStateOnEvent();
    const parts = [];
    if (count(data.filesCopied) > 0) parts.push(`${count(data.filesCopied)} copied`);
    if (count(data.cloudFilesUploaded) > 0) parts.push(`${count(data.cloudFilesUploaded)} uploaded to cloud`);
    if (count(data.filesSkipped) > 0) parts.push(`${count(data.filesSkipped)} skipped`);
    const summary = parts.length > 0 ? parts.join(', ') : 'no changes';
    if (data.status === 'success') {
      setStatus(`Backup completed: ${summary}`);
    } else if (data.status === 'partial_failure') {
      showStatus(`Backup completed with ${count(data.errorsCount)} errors. ${summary}`, 'warning');
    }
    loadJobs();
    updateBackupAllButton();
  }

  function onBackupError({ payload }) {
    const data = payload ?? {};
    console.warn('[BACKUP ERROR]', `${data.errorType}:`, data.message);
    if (data.filePath) console.warn('  File:', data.filePath);
    if (data.severity === 'error') showStatus(`Backup error: ${data.message}`, 'error');
  }

  function onBackupCancelled() {
    state.lastBackupCancelled = true;
    endRunningStateOnEvent();
    setStatus('Cancelled');
    // The native side records the stopped run; only a reload shows it.
    loadJobs();
    updateBackupAllButton();
  }

  function onNotification({ payload }) {
    const data = payload ?? {};
    noteRunEvent(data.jobId);
    const title = data.icon ? `${data.icon} ${data.title ?? ''}` : String(data.title ?? '');
    showToast(title, data.message, data.notificationType);
    const Notice = globalThis.Notification;
    if (typeof Notice !== 'function') return;
    if (Notice.permission === 'default') {
      // Not awaited: the notice that asks gets no desktop notification.
      Promise.resolve(Notice.requestPermission()).catch(() => {});
    }
    if (Notice.permission === 'granted' && (data.notificationType === 'success' || data.notificationType === 'error')) {
      const options = { body: String(data.message ?? '') };
      if (data.jobId) options.tag = String(data.jobId);
      new Notice(String(data.title ?? ''), options);
    }
  }

  function onFileChanged({ payload }) {
    setStatus(`Changes detected: ${count(payload?.changedCount)} files`);
  }

  function onBackupWarning({ payload }) {
    noteRunEvent(payload?.jobId);
    showToast('Warning', payload?.message || 'Backup warning', 'warning');
  }

  // Triggers of jobs that no longer exist are dropped silently: a deleted
  // job's trigger must not raise "Job not found" every minute.
  function onTriggerBackup({ payload }) {
    const jobId = payload;
    if (!findJob(jobId)) return;
    if (state.isBackupRunning) return;
    if (Date.now() - state.lastBackupEndTime <= AUTO_BACKUP_COOLDOWN_MS) return;
    setStatus('Auto-sync triggered');
    runBackup(jobId, 'auto');
  }

  function onScheduleTriggered({ payload }) {
    const jobId = payload;
    if (!findJob(jobId)) return;
    if (state.isBackupRunning) return;
    setStatus('Scheduled backup triggered');
    runBackup(jobId, 'scheduled');
  }

  // Written into the restore dialog whatever the job and whether or not the
  // dialog is visible.
  function onRestoreProgress({ payload }) {
    const data = payload ?? {};
    const percent = count(data.percentage);
    if (ui.restoreFill) ui.restoreFill.style.width = `${percent}%`;
    if (ui.restoreText) ui.restoreText.textContent = `${percent}%`;
    if (ui.restoreFiles) ui.restoreFiles.textContent = `${count(data.current)} / ${count(data.total)} files`;
    if (ui.restoreFile) ui.restoreFile.textContent = data.fileName ?? '';
  }

  function onRestoreComplete({ payload }) {
    const data = payload ?? {};
    noteRestoreComplete(data);
    const restored = count(data.filesRestored);
    const skipped = count(data.filesSkipped);
    if (count(data.errorsCount) > 0) {
      showStatus(
        `Restore completed with ${count(data.errorsCount)} errors. ${restored} restored, ${skipped} skipped.`,
        'warning',
      );
    } else {
      setStatus(`Restore completed: ${restored} restored, ${skipped} skipped`);
    }
  }

  function onTrayBackupAll() {
    if (!state.isBackupRunning && state.jobs.length > 0) runAllBackups();
  }

  // Opens for automatic runs too, which go on without waiting; the answer
  // then finds no waiting run.
  function onRansomwareWarning({ payload }) {
    const data = payload ?? {};
    noteRunEvent(data.jobId);
    const reasons = Array.isArray(data.reasons) ? data.reasons : [];
    state.ransomwareJobId = data.jobId ?? null;
    ui.ransomwareMessage.textContent =
      `Risk level: ${String(data.riskLevel ?? '').toUpperCase()} — ` +
      `${reasons.length} warning(s) detected before backup.`;
    clear(ui.ransomwareReasons);
    ui.ransomwareReasons.appendChild(
      el('ul', { class: 'risk-reasons-list' }, reasons.map((reason) => el('li', { text: String(reason) }))),
    );
    ui.ransomwareModal.classList.remove('hidden');
  }

  function onDriveConnected({ payload }) {
    const jobs = payload?.matchingJobs;
    if (!Array.isArray(jobs) || jobs.length === 0) return;
    showToast('Drive Connected', `${payload.driveLetter}: detected — backing up ${jobs.join(', ')}`, 'info');
  }

  function onVerificationProgress({ payload }) {
    const data = payload ?? {};
    setStatus(`Verifying: ${count(data.current)}/${count(data.total)} files (${count(data.percentage)}%)`);
  }

  // Subscribed in this order at start-up.
  const EVENT_HANDLERS = [
    ['backup-progress', onBackupProgress],
    ['backup-complete', onBackupComplete],
    ['backup-error', onBackupError],
    ['backup-cancelled', onBackupCancelled],
    ['notification', onNotification],
    ['file-changed', onFileChanged],
    ['backup-warning', onBackupWarning],
    ['trigger-backup', onTriggerBackup],
    ['schedule-triggered', onScheduleTriggered],
    ['restore-progress', onRestoreProgress],
    ['restore-complete', onRestoreComplete],
    ['tray-backup-all', onTrayBackupAll],
    ['ransomware-warning', onRansomwareWarning],
    ['drive-connected', onDriveConnected],
    ['verification-progress', onVerificationProgress],
  ];

  // Requested one after another without waiting for each confirmation.
  function subscribeEvents() {
    if (!listen) return;
    for (const [name, handler] of EVENT_HANDLERS) {
      listen(name, handler).then(
        (unlisten) => unlisteners.push(unlisten),
        (err) => console.warn(`Subscription to ${name} refused:`, err),
      );
    }
  }

  // ---- Start-up ----------------------------------------------------------

  function onboardingSeen() {
    try {
      const value = localStorage.getItem(ONBOARDED_KEY);
      return typeof value === 'string' && value !== '';
    } catch {
      return false;
    }
  }

  bindStaticDialogs();
  ui.addJob.addEventListener('click', () => openAddJob());
  ui.backupAll.addEventListener('click', () => runAllBackups());
  ui.settings.addEventListener('click', (event) => {
    event.stopPropagation();
    openAppSettings();
  });

  subscribeEvents();
  window.addEventListener('beforeunload', () => {
    for (const unlisten of unlisteners) {
      try {
        unlisten();
      } catch {
        // The page is going away; nothing to recover.
      }
    }
  });

  // "Ready" follows the first load whatever its result; the first-run
  // cards, the recovery check and the silent update check start just
  // before it, none awaited.
  loadJobs().then((loaded) => {
    offerOnboarding(loaded);
    checkStartupWarnings();
    checkForUpdates(false);
    setStatus('Ready');
    markOnce('ferrovane:ready');
  });
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', boot);
} else {
  boot();
}
