// The page controller: boots the page, owns its state, is the only module
// that talks to the native side and the only one that touches the static
// markup. Screen modules get a container, plain data and callbacks.

import { escapeHtml } from './js/format.js';
import { setInvoke } from './js/api.js';
import { connectBridge, errorText, pickFolder } from './js/platform.js';

const STATUS_RESET_MS = 5000;
const TOAST_SHOW_DELAY_MS = 10;
const TOAST_LIFETIME_MS = 5000;
const TOAST_FADE_MS = 300;
const HISTORY_LIMIT = 500;
const ONBOARDED_KEY = 'ferrovane.onboarded';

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
      container = document.createElement('div');
      container.id = 'toast-container';
      container.className = 'toast-container';
      document.body.appendChild(container);
    }
    return container;
  }

  function showToast(title, message, type = 'info') {
    const toast = document.createElement('div');
    toast.className = `toast toast-${type}`;
    toast.innerHTML =
      `<div class="toast-title">${escapeHtml(title)}</div>` +
      `<div class="toast-message">${escapeHtml(message)}</div>`;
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
  const { invoke, listen } = link;
  setInvoke(invoke);

  const openFolderDialog = (title) => pickFolder(link, title);

  // ---- Page state --------------------------------------------------------

  let jobs = [];
  let jobHistoryCache = new Map();
  let selectedJobId = null;
  let editingJobId = null;
  let isBackupRunning = false;
  let currentBackupJobId = null;
  const unlisteners = [];

  // ---- Static elements ---------------------------------------------------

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
    deleteOverlay: document.getElementById('delete-confirm-overlay'),
    ransomwareModal: document.getElementById('ransomware-modal'),
  };

  // ---- Detail pane routing -----------------------------------------------

  function currentHost() {
    return [...ui.detailPanel.children].find((node) => node.classList.contains('detail-content')) ?? null;
  }

  function removeHost() {
    currentHost()?.remove();
  }

  // Mounts a fresh, empty host for one full-pane screen and returns it.
  function mountHost() {
    ui.detailEmpty.style.display = 'none';
    removeHost();
    const host = document.createElement('div');
    host.className = 'detail-content';
    ui.detailPanel.appendChild(host);
    return host;
  }

  // The mounted markup is the authority on whether an editor is open.
  function settingsPanelOpen() {
    return ui.detailPanel.querySelector('.set-panel, .add-panel, .ob') !== null;
  }

  function closeSettingsPanel() {
    editingJobId = null;
    if (settingsPanelOpen()) removeHost();
  }

  function showDetailEmpty() {
    if (jobs.length === 0) {
      ui.detailEmptyTitle.textContent = 'No backup jobs yet';
      ui.detailEmptyHint.textContent =
        'Press Add job to pick a folder and say where its copies should go.';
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
    // The job rows and their run bands are drawn by the sidebar screen
    // module into ui.jobList, from jobs, jobHistoryCache and selectedJobId,
    // with selectJob as its onSelect callback.
  }

  // A background refresh never repaints an open editor.
  function renderDetail() {
    if (settingsPanelOpen()) return;
    removeHost();
    if (selectedJobId === null) {
      renderNothingSelected();
      return;
    }
    const job = jobs.find((j) => j.id === selectedJobId);
    if (!job) {
      showDetailEmpty();
      return;
    }
    mountHost();
    // The job detail screen module renders into this host: the job, its
    // cached records, the current time, and the run/cancel/edit/restore/
    // verify/delete callbacks, isRunning being currentBackupJobId === job.id.
  }

  function selectJob(jobId) {
    closeSettingsPanel();
    selectedJobId = jobId;
    renderSidebar();
    renderDetail();
  }

  function updateBackupAllButton() {
    ui.backupAll.disabled = isBackupRunning || jobs.length === 0;
  }

  // ---- Loading -----------------------------------------------------------

  // Every job's whole kept history (the store keeps at most 500 records a
  // job), requested in parallel; a failed request leaves that job empty.
  async function loadHistory() {
    const cache = new Map();
    jobHistoryCache = cache;
    try {
      await Promise.all(
        jobs.map((job) =>
          invoke('get_backup_history', { jobId: job.id, limit: HISTORY_LIMIT }).then(
            (records) => cache.set(job.id, Array.isArray(records) ? records : []),
            () => cache.set(job.id, []),
          ),
        ),
      );
    } catch (err) {
      console.error('Failed to load history:', err);
    }
  }

  // Resolves true on success and false on failure; never rejects.
  async function loadJobs() {
    try {
      jobs = await invoke('get_jobs');
      if (!Array.isArray(jobs)) jobs = [];
      await loadHistory();
      if (selectedJobId !== null && !jobs.some((j) => j.id === selectedJobId)) {
        selectedJobId = jobs.length > 0 ? jobs[0].id : null;
      }
      if (selectedJobId === null && jobs.length > 0) selectedJobId = jobs[0].id;
      renderSidebar();
      renderDetail();
      updateBackupAllButton();
      return true;
    } catch (err) {
      console.error('Failed to load jobs:', err);
      setStatus(`Error loading: ${errorText(err)}`);
      return false;
    }
  }

  // ---- Static control handlers -------------------------------------------
  // The ransomware prompt, restore dialog, Add job, Backup All, Settings and
  // cloud dialog handlers are bound here by the flows that own them.

  // ---- Native events -----------------------------------------------------

  // Event name -> handler, subscribed in this order at start-up. Each
  // handler receives the bridge's event object and reads its payload.
  const eventHandlers = [];

  function subscribeEvents() {
    if (!listen) return;
    for (const [name, handler] of eventHandlers) {
      listen(name, handler).then(
        (unlisten) => unlisteners.push(unlisten),
        (err) => console.error(`Failed to subscribe to ${name}:`, err),
      );
    }
  }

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

  // ---- Start-up ----------------------------------------------------------

  function onboardingSeen() {
    try {
      const value = localStorage.getItem(ONBOARDED_KEY);
      return typeof value === 'string' && value !== '';
    } catch {
      return false;
    }
  }

  // "Ready" follows the first load whatever its result. The first-run cards
  // (offered from the job count, onboardingSeen() and the load's result),
  // the start-up warnings and the silent update check start just before it,
  // none awaited.
  loadJobs().then(() => {
    setStatus('Ready');
  });
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', boot);
} else {
  boot();
}
