// The page controller: boots the page, owns the page state (js/state.js),
// loads jobs and history, routes the detail pane, follows the native events
// and runs backups. It is the only module that touches the static markup;
// commands go through js/api.js. Screen modules get a container, plain data
// and callbacks.

import { el, clear } from './js/dom.js';
import { formatBytes } from './js/format.js';
import { progressView } from './js/progress.js';
import * as api from './js/api.js';
import { state, resetState } from './js/state.js';
import { connectBridge, errorText, pickFolder } from './js/platform.js';
import { renderSidebarList } from './js/screens/sidebar.js';
import { renderJobDetail, renderProgress } from './js/screens/detail.js';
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

  async function showEstimate(jobId) {
    try {
      const estimate = await api.estimateBackup(jobId);
      if (count(estimate.filesToCopy) === 0) {
        setStatus(`Checking ${count(estimate.totalFiles)} files...`);
      } else {
        setStatus(`Backing up ${count(estimate.filesToCopy)} files (${formatBytes(count(estimate.bytesToCopy))})...`);
      }
    } catch (err) {
      console.warn('Estimation skipped:', err);
    }
  }

  // One job, manual or automatic. A request while any backup runs is
  // dropped without a message.
  async function runBackup(jobId, backupType) {
    if (state.isBackupRunning) return;
    const type = backupType || 'manual';
    const token = ++state.runToken;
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
    if (type === 'manual') await showEstimate(jobId);

    try {
      await api.startBackup(jobId, type);
      const rest = MIN_DISPLAY_MS - (Date.now() - started);
      if (rest > 0) await sleep(rest);
      // A run started after this one's end event owns the status line and
      // the running state now.
      if (endRun(token)) writeClosingStatus();
      state.lastBackupEndTime = Date.now();
    } catch (err) {
      const text = errorText(err);
      if (text.includes('cancelled')) setStatus('Backup cancelled');
      else alert(`Backup error: ${text}`);
      endRun(token);
      state.lastBackupEndTime = Date.now();
    }
    // A run that failed before copying has left a "failed" record too.
    await loadJobs();
    updateBackupAllButton();
  }

  async function cancelBackup(jobId) {
    const token = state.runToken;
    // Set first, so the run's end reads as stopped whichever of the
    // "backup-cancelled" event and the command's answer comes first.
    state.lastBackupCancelled = true;
    try {
      await api.cancelBackup(jobId);
      const file = currentHost()?.querySelector('[data-role="progress-file"]');
      if (file) file.textContent = 'Cancelling…';
    } catch (err) {
      console.error('Cancel error:', err);
      // The run goes on, so its end must not read as stopped.
      if (state.runToken === token) state.lastBackupCancelled = false;
    }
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
      alert(`Backup error: ${errorText(err)}`);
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
  // Each function below is where its flow plugs into the controller: the
  // detail pane's Edit, Restore files and Delete, the sidebar's Add job and
  // Settings buttons, the static dialogs' own buttons, the first-run cards
  // and the start-up checks. Those not built into this page yet say so on
  // the console and do nothing else.

  function flowMissing(flow) {
    console.warn(`${flow} is not part of this build yet`);
  }

  // The Add job button (the add-job flow).
  function openAddJob() {
    flowMissing('The add-job flow');
  }

  // The Settings button (the application settings screen).
  function openAppSettings() {
    flowMissing('The application settings screen');
  }

  // The detail pane's Edit (the job settings editor).
  function openJobSettings(job) {
    flowMissing(`The settings editor for ${job.id}`);
  }

  // The detail pane's Restore files (the restore dialog).
  function openRestoreModal(job) {
    flowMissing(`The restore dialog for ${job.id}`);
  }

  // The detail pane's Delete (the delete confirmation, the only one).
  function deleteJob(jobId) {
    flowMissing(`The delete confirmation for ${jobId}`);
  }

  // Binds the handlers of the static dialogs' buttons: the ransomware
  // prompt's Abort and Proceed (the prompt itself is filled and shown by
  // the "ransomware-warning" handler below), the restore dialog and the
  // cloud dialog.
  function bindStaticDialogs() {}

  // The first-run cards, offered from the job count, onboardingSeen() and
  // the first load's result once that load has settled.
  function offerOnboarding(loaded) {}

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
    if (data.status === 'failed' && isTrackedRun(data)) state.lastBackupFailure = count(data.errorsCount);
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
