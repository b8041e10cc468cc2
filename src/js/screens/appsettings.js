// The application settings screen: start at log-in, notifications,
// ransomware screening, the (not yet available) upload limit, the version
// with a manual update check, and the reset of all settings.

import { el, clear } from '../dom.js';
import { isWindows, isLinux } from '../platform.js';

// A platform is named only when it is positively recognised.
function autostartLabel(userAgent) {
  if (isWindows(userAgent)) return 'Start with Windows';
  if (isLinux(userAgent)) return 'Start when I log in';
  return 'Start with the system';
}

export function renderAppSettings(container, values = {}, handlers = {}) {
  clear(container);

  function row(key, label, hint, controls, { labelTag = null, offline = false } = {}) {
    return el(
      'div',
      { class: offline ? 'set-row set-row-off' : 'set-row', dataset: { row: key } },
      el(
        'div',
        { class: 'set-row-l' },
        el('div', { class: 'set-row-n' }, label, labelTag ? [' ', labelTag] : null),
        el('div', { class: 'set-row-h', text: hint }),
      ),
      el('div', { class: 'set-row-c' }, controls),
    );
  }

  // Nothing redraws this screen, so a switch keeps its word in step itself,
  // and flips back when the write is refused: a switch left where the native
  // side refused it would misstate what is stored.
  function toggle(key, initial) {
    const word = el('span', { class: 'set-toggle-txt', text: initial ? 'On' : 'Off' });
    const box = el('input', {
      type: 'checkbox',
      checked: Boolean(initial),
      dataset: { field: key },
      onChange: async () => {
        const wanted = box.checked;
        word.textContent = wanted ? 'On' : 'Off';
        let result;
        try {
          result = await handlers.onToggle?.(key, wanted);
        } catch {
          result = false;
        }
        if (result === false) {
          box.checked = !wanted;
          word.textContent = !wanted ? 'On' : 'Off';
        }
      },
    });
    return el(
      'label',
      { class: 'set-toggle' },
      box,
      el('span', { class: 'set-toggle-track', 'aria-hidden': 'true' }),
      word,
    );
  }

  const lastChecked = el('div', {
    class: 'set-hint',
    dataset: { role: 'last-checked' },
    text: values.lastChecked ? `Last checked ${values.lastChecked}` : 'Never checked',
  });

  const checkButton = el(
    'button',
    {
      type: 'button',
      class: 'set-browse',
      dataset: { action: 'check-updates' },
      onClick: async () => {
        checkButton.disabled = true;
        checkButton.textContent = 'Checking\u2026';
        try {
          const when = await handlers.onCheckUpdates?.();
          if (typeof when === 'string' && when !== '') lastChecked.textContent = `Last checked ${when}`;
        } catch {
          // The update check reports its own failures.
        } finally {
          checkButton.disabled = false;
          checkButton.textContent = 'Check for updates';
        }
      },
    },
    'Check for updates',
  );

  container.appendChild(
    el(
      'div',
      { class: 'set-panel' },
      el(
        'header',
        { class: 'set-head' },
        el('div', null, el('h1', { class: 'set-title', text: 'Settings' })),
        el(
          'div',
          { class: 'set-acts' },
          el(
            'button',
            {
              type: 'button',
              class: 'set-b-cancel',
              dataset: { action: 'close' },
              onClick: () => handlers.onClose?.(),
            },
            'Close',
          ),
        ),
      ),
      el(
        'div',
        { class: 'set-pane' },
        el('h2', { class: 'set-sect-h', text: 'General' }),
        row(
          'autostart',
          autostartLabel(handlers.userAgent),
          'Opens minimised to the tray so scheduled backups run without you.',
          toggle('autostart', values.autostart),
        ),
        row(
          'notifications',
          'Tell me when a backup finishes',
          'Desktop notifications for completed, failed and skipped runs.',
          toggle('notifications', values.notifications),
        ),
        el('h2', { class: 'set-sect-h', text: 'Safety' }),
        row(
          'ransomware',
          'Watch for ransomware',
          'Checks for mass file changes and suspicious extensions before a backup, and asks before copying over good files with bad ones.',
          toggle('ransomware', values.ransomware),
        ),
        row(
          'uploadLimit',
          'Limit cloud upload speed',
          'Applies once cloud backup is available.',
          el(
            'select',
            { class: 'set-sel', disabled: true, dataset: { field: 'uploadLimit' } },
            el('option', { value: '' }, 'Unlimited'),
          ),
          { labelTag: el('span', { class: 'set-tag set-tag-soon', text: 'Coming soon' }), offline: true },
        ),
        el('h2', { class: 'set-sect-h', text: 'Updates' }),
        row('version', 'Version', 'Updates are signed and installed with your permission.', [
          el('span', { dataset: { role: 'version' }, text: values.version ?? 'unknown' }),
          checkButton,
          lastChecked,
        ]),
        el(
          'div',
          { class: 'set-danger', dataset: { role: 'danger' } },
          el(
            'div',
            null,
            el('div', { class: 'set-danger-t', text: 'Reset all settings' }),
            el('div', {
              class: 'set-danger-d',
              text: 'Deletes every job and returns FerroVane to a clean state. Your backed-up files are not touched.',
            }),
          ),
          el(
            'button',
            {
              type: 'button',
              class: 'set-b-danger',
              dataset: { action: 'reset' },
              onClick: () => handlers.onReset?.(),
            },
            'Reset',
          ),
        ),
      ),
    ),
  );
}
