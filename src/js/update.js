// Start-up warnings and the in-app update: the banner that reports a
// configuration recovered (or lost) at start, with its way out of degraded
// mode; the update check; and the update banner whose button installs the
// update and follows its download. The controller hands in the command
// wrappers of api.js and its own helpers; this module never reaches the
// bridge itself.

import { el } from './dom.js';
import { formatBytes } from './format.js';
import { errorText } from './platform.js';

export const RECOVERY_MESSAGES = {
  degraded:
    'Your settings file was corrupted and no backup was available. Running with defaults — ' +
    'the damaged file was preserved as config.json.corrupt-*.',
  recovered:
    'Your settings were corrupted and automatically restored from backup. ' +
    'The damaged file was preserved as config.json.corrupt-*.',
};

export const UPDATE_BANNER_ID = 'update-banner';
export const INSTALL_LABEL = 'Install & Restart';
export const DOWNLOAD_STARTED_LABEL = 'Downloading…';
export const UPDATE_PROGRESS_EVENT = 'update-download-progress';

// The install button's text for one "update-download-progress" payload: a
// percentage when the server announced the size, else the amount so far.
export function downloadLabel(payload) {
  const downloaded = Number(payload?.downloaded ?? 0);
  const total = payload?.total;
  if (total !== null && total !== undefined && total !== 0) {
    return `Downloading ${Math.round((downloaded / total) * 100)}%`;
  }
  return `Downloading ${formatBytes(downloaded)}…`;
}

// deps:
//   api: getStartupWarnings, resetSettings, checkForUpdate, installUpdate
//     (api.js; each a promise of the answer, rejected with the error text)
//   listen(event, handler) -> promise of an unlisten function; null when the
//     bridge offers no event subscription
//   showToast(title, message, type)
//   loadJobs() -> promise; reloads jobs and history and repaints
//   onChecked(date): an update check completed with an answer (the
//     controller keeps it as lastUpdateCheckAt); a failed check is not told
//   log: console-like, now: () => Date (tests)
export function createUpdateFlow({
  api,
  listen = null,
  showToast,
  loadJobs,
  onChecked = () => {},
  log = console,
  now = () => new Date(),
}) {
  let recoveryOffered = false;

  function recoveryBanner(state) {
    const degraded = state === 'degraded';
    const banner = el('div', {
      class: `app-banner recovery-banner ${degraded ? 'recovery-banner-degraded' : 'recovery-banner-restored'}`,
      role: 'alert',
      dataset: { state: degraded ? 'degraded' : 'recovered' },
    });
    banner.appendChild(
      el('span', {
        class: 'app-banner-message',
        text: degraded ? RECOVERY_MESSAGES.degraded : RECOVERY_MESSAGES.recovered,
      }),
    );
    if (degraded) {
      const reset = el('button', {
        class: 'app-banner-action',
        type: 'button',
        text: 'Reset settings',
        dataset: { action: 'reset' },
      });
      reset.addEventListener('click', async () => {
        reset.disabled = true;
        try {
          await api.resetSettings();
        } catch (err) {
          log.error('reset failed:', err);
        }
        banner.remove();
        await loadJobs();
      });
      banner.appendChild(reset);
    }
    banner.appendChild(
      el('button', {
        class: 'app-banner-dismiss',
        type: 'button',
        text: '\u2715',
        title: 'Dismiss',
        'aria-label': 'Dismiss',
        dataset: { action: 'dismiss' },
        onClick: () => banner.remove(),
      }),
    );
    return banner;
  }

  // Once per page load: the native side settled the recovery state before
  // the page existed, so the page asks instead of listening.
  async function checkStartupWarnings() {
    if (recoveryOffered) return;
    recoveryOffered = true;
    let warnings;
    try {
      warnings = await api.getStartupWarnings();
    } catch (err) {
      log.error('startup warnings check failed:', err);
      return;
    }
    if (!warnings || warnings.configRecovery === 'ok') return;
    document.body.appendChild(recoveryBanner(warnings.configRecovery));
  }

  // manual: the settings screen's button (toasts for every outcome); the
  // silent start-up check shows only a found update.
  async function checkForUpdates(manual) {
    let info;
    try {
      info = await api.checkForUpdate();
    } catch (err) {
      if (manual) showToast('Update check failed', errorText(err), 'error');
      else log.error('update check failed:', err);
      return;
    }
    onChecked(now());
    if (info && info.available) {
      showUpdateBanner(info);
    } else if (manual) {
      showToast('Up to date', `You have the latest version (v${info?.currentVersion}).`, 'success');
    }
  }

  // The subscription is confirmed before install_update is asked, so no
  // progress event of this install is missed. On success the process
  // restarts and no answer comes; on failure the button is offered again.
  async function installUpdate(button) {
    button.disabled = true;
    button.textContent = DOWNLOAD_STARTED_LABEL;
    let unlisten = null;
    try {
      if (listen) {
        unlisten = await listen(UPDATE_PROGRESS_EVENT, (event) => {
          button.textContent = downloadLabel(event?.payload ?? {});
        });
      }
      await api.installUpdate();
    } catch (err) {
      button.disabled = false;
      button.textContent = INSTALL_LABEL;
      showToast('Update failed', errorText(err), 'error');
    } finally {
      if (typeof unlisten === 'function') {
        try {
          unlisten();
        } catch (err) {
          log.error('update progress unlisten failed:', err);
        }
      }
    }
  }

  // At most one banner: its id is the guard. "Later" removes it; a later
  // check that finds an update shows it again.
  function showUpdateBanner(info) {
    if (document.getElementById(UPDATE_BANNER_ID)) return;
    const install = el('button', {
      class: 'app-banner-action',
      type: 'button',
      text: INSTALL_LABEL,
      dataset: { action: 'install' },
    });
    const banner = el(
      'div',
      { id: UPDATE_BANNER_ID, class: 'app-banner update-banner', role: 'status' },
      el('span', {
        class: 'app-banner-message',
        text: `Update available: v${info.newVersion} (you have v${info.currentVersion}).`,
      }),
      install,
      el('button', {
        class: 'app-banner-later',
        type: 'button',
        text: 'Later',
        dataset: { action: 'later' },
        onClick: () => banner.remove(),
      }),
    );
    install.addEventListener('click', () => installUpdate(install));
    document.body.appendChild(banner);
  }

  return { checkStartupWarnings, checkForUpdates, showUpdateBanner };
}
