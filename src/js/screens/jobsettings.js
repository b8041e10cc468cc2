// The job settings editor: every setting of one job a user may change, in
// six sections behind a rail. It edits the form model, never the job, and
// hands the job to store to its caller.

import { el, clear, pathBox } from '../dom.js';
import { isWindows } from '../platform.js';
import { jobToModel, modelToJob, validateModel, runsAutomatically, sectionCounts } from '../jobmodel.js';

export const SECTIONS = Object.freeze([
  'General',
  'Schedule',
  'Versions',
  'Exclusions',
  'Safety',
  'Destinations',
]);

const DAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
const CADENCES = [
  ['daily', 'Daily'],
  ['weekly', 'Weekly'],
  ['monthly', 'Monthly'],
];
const WARNING_SIGN = '\u26a0';

// A number box's text: null when blank, the integer when it is one, else
// the raw text (the model's checks report it).
function numberFromBox(text) {
  const value = text.trim();
  if (value === '') return null;
  return /^[+-]?\d+$/.test(value) ? Number.parseInt(value, 10) : text;
}

const boxText = (value) => (value === null || value === undefined ? '' : String(value));

// Which element had the focus, by the data keys that survive a redraw.
function focusKey(container) {
  const active = container.ownerDocument?.activeElement;
  if (!active || !container.contains(active)) return null;
  for (const key of ['field', 'section', 'day', 'action']) {
    if (active.dataset?.[key] !== undefined) return `[data-${key}="${active.dataset[key]}"]`;
  }
  return null;
}

export function renderJobSettings(container, job, handlers = {}) {
  const model = jobToModel(job);
  const windows = typeof handlers.platformIsWindows === 'boolean' ? handlers.platformIsWindows : isWindows();
  let section = SECTIONS[0];
  let messages = [];

  const refs = {};

  // Every edit drops the banner in place; choosing a rail entry does not.
  function dropBanner() {
    messages = [];
    refs.banner?.remove();
    refs.banner = null;
  }

  function redraw() {
    const focused = focusKey(container);
    draw();
    if (focused) container.querySelector(focused)?.focus();
  }

  function edit(apply) {
    return (event) => {
      apply(event.target);
      dropBanner();
    };
  }

  function editAndRedraw(apply) {
    return (event) => {
      apply(event.target);
      messages = [];
      redraw();
    };
  }

  // ---- Controls ----------------------------------------------------------

  function textBox(field, patch) {
    return el('input', {
      type: 'text',
      class: 'set-in',
      value: boxText(model[field]),
      dataset: { field },
      onInput: edit((box) => {
        model[field] = box.value;
        patch?.();
      }),
    });
  }

  function numberBox(field, patch, bounds = {}) {
    return el('input', {
      type: 'number',
      class: 'set-in set-in-num',
      inputmode: 'numeric',
      step: '1',
      ...bounds,
      value: boxText(model[field]),
      dataset: { field },
      onInput: edit((box) => {
        model[field] = numberFromBox(box.value);
        patch?.();
      }),
    });
  }

  function folderControls(field, which) {
    return [
      pathBox(boxText(model[field]), { class: 'set-in', dataset: { field } }),
      el(
        'button',
        {
          type: 'button',
          class: 'set-browse',
          dataset: { action: `browse-${which}` },
          onClick: async () => {
            const chosen = await handlers.onBrowse?.(which);
            if (typeof chosen !== 'string' || chosen === '') return;
            model[field] = chosen;
            messages = [];
            redraw();
          },
        },
        'Choose',
      ),
    ];
  }

  function toggle(field, { disabled = false } = {}) {
    const on = Boolean(model[field]);
    return el(
      'label',
      { class: disabled ? 'set-toggle is-off' : 'set-toggle' },
      el('input', {
        type: 'checkbox',
        checked: on,
        disabled,
        dataset: { field },
        onChange: editAndRedraw((box) => {
          model[field] = box.checked;
        }),
      }),
      el('span', { class: 'set-toggle-track', 'aria-hidden': 'true' }),
      el('span', { class: 'set-toggle-txt', text: on ? 'On' : 'Off' }),
    );
  }

  function tag(text, kind) {
    return el('span', { class: kind ? `set-tag ${kind}` : 'set-tag', text });
  }

  function row(key, label, hint, controls, { labelTag = null, offline = false } = {}) {
    return el(
      'div',
      { class: offline ? 'set-row set-row-off' : 'set-row', dataset: { row: key } },
      el(
        'div',
        { class: 'set-row-l' },
        el('div', { class: 'set-row-n' }, label, labelTag ? [' ', labelTag] : null),
        hint ? el('div', { class: 'set-row-h', text: hint }) : null,
      ),
      el('div', { class: 'set-row-c' }, controls),
    );
  }

  // ---- Sections ----------------------------------------------------------

  function general() {
    return [
      row('name', 'Name', 'What this job is called in the sidebar.', textBox('name', patchTitle)),
      row('sourcePath', 'Folder to back up', null, folderControls('sourcePath', 'source')),
      row(
        'destinationPath',
        'Where it goes',
        'Leave empty if this job has no local destination.',
        folderControls('destinationPath', 'destination'),
      ),
    ];
  }

  function schedule() {
    const rows = [
      row(
        'autoSync',
        'Back up when files change',
        'Watches the folder and copies shortly after edits stop.',
        toggle('autoSync'),
      ),
    ];
    if (model.autoSync) {
      rows.push(
        row('syncDelaySecs', 'Wait for quiet', 'A burst of edits becomes one backup instead of hundreds.', [
          numberBox('syncDelaySecs', null, { min: '1', max: '3600' }),
          el('span', { class: 'set-unit', text: 'seconds' }),
        ]),
      );
    }
    rows.push(
      row(
        'scheduleEnabled',
        'Also back up on a timer',
        'Runs even if nothing changed, so you always have a fresh copy.',
        toggle('scheduleEnabled'),
      ),
    );
    if (model.scheduleEnabled) {
      rows.push(
        row('scheduleType', 'How often', null, [
          el(
            'select',
            {
              class: 'set-sel',
              dataset: { field: 'scheduleType' },
              onChange: editAndRedraw((list) => {
                model.scheduleType = list.value;
              }),
            },
            CADENCES.map(([value, label]) =>
              el('option', { value, selected: model.scheduleType === value }, label),
            ),
          ),
          el('input', {
            type: 'time',
            class: 'set-in set-in-time',
            value: boxText(model.scheduleTime),
            dataset: { field: 'scheduleTime' },
            onInput: edit((box) => {
              model.scheduleTime = box.value;
            }),
          }),
        ]),
      );
      if (model.scheduleType === 'weekly') {
        const chosen = Array.isArray(model.scheduleDays) ? model.scheduleDays : [];
        rows.push(
          row(
            'scheduleDays',
            'On these days',
            null,
            el(
              'div',
              { class: 'set-days' },
              DAYS.map((label, day) =>
                el(
                  'button',
                  {
                    type: 'button',
                    class: chosen.includes(day) ? 'set-day on' : 'set-day',
                    'aria-pressed': String(chosen.includes(day)),
                    dataset: { day: String(day) },
                    onClick: () => {
                      const days = Array.isArray(model.scheduleDays) ? [...model.scheduleDays] : [];
                      const at = days.indexOf(day);
                      if (at >= 0) days.splice(at, 1);
                      else days.push(day);
                      model.scheduleDays = days;
                      messages = [];
                      redraw();
                    },
                  },
                  label,
                ),
              ),
            ),
          ),
        );
      }
      if (model.scheduleType === 'monthly') {
        rows.push(
          row('dayOfMonth', 'Day of the month', null, numberBox('dayOfMonth', null, { min: '1', max: '31' })),
        );
      }
    }
    if (!runsAutomatically(model)) {
      rows.push(
        el('div', {
          class: 'set-warn',
          dataset: { role: 'never-runs' },
          text: 'This job will run only when you ask it to. Nothing will back it up on its own.',
        }),
      );
    }
    return rows;
  }

  function versions() {
    const rows = [
      row(
        'versioningEnabled',
        'Keep old versions',
        'Before overwriting a file, the previous copy is moved into a .versions folder.',
        toggle('versioningEnabled'),
      ),
    ];
    if (model.versioningEnabled) {
      rows.push(
        row('maxVersions', 'How many to keep', 'Oldest versions are removed beyond this.', [
          numberBox('maxVersions', patchBadges, { min: '1', max: '99' }),
          el('span', { class: 'set-unit', text: 'versions' }),
        ]),
      );
    }
    return rows;
  }

  function exclusions() {
    return [
      row('exclusionText', 'Skip these', 'One pattern per line. Matches file and folder names.', [
        el('textarea', {
          class: 'set-area',
          rows: '8',
          spellcheck: 'false',
          value: boxText(model.exclusionText),
          dataset: { field: 'exclusionText' },
          onInput: edit((area) => {
            model.exclusionText = area.value;
            patchBadges();
          }),
        }),
        el('div', { class: 'set-hint', text: 'Examples: *.tmp   node_modules   **/.git   target' }),
      ]),
    ];
  }

  function safety() {
    const rows = [
      row(
        'verifyAfterBackup',
        'Check the copy afterwards',
        'Compares every copied file against the original. Slower, but catches a bad drive.',
        toggle('verifyAfterBackup'),
      ),
      row('compression', 'Compress backups', 'Saves space on the destination drive.', toggle('compression')),
    ];
    // The drive monitor acts only on Windows; elsewhere the stored value
    // passes through a save untouched.
    if (windows) {
      rows.push(
        row(
          'autoBackupOnConnect',
          'Back up when this drive connects',
          'Starts a backup as soon as the destination drive is plugged in.',
          toggle('autoBackupOnConnect'),
          { labelTag: tag('Windows only', 'set-tag-plat') },
        ),
      );
    }
    rows.push(
      row(
        'encryptionEnabled',
        'Encrypt backups',
        'Not available yet. Key handling has to be right before this can be switched on.',
        toggle('encryptionEnabled', { disabled: true }),
        { labelTag: tag('Coming soon', 'set-tag-soon') },
      ),
    );
    return rows;
  }

  function destinations() {
    const local = String(model.destinationPath ?? '').trim();
    return [
      local !== ''
        ? row('localDest', local, 'Local drive.', tag('Primary'))
        : el('div', {
            class: 'set-warn',
            dataset: { role: 'no-destination' },
            text: 'No local destination set. Choose one in General.',
          }),
      row(
        'addCloud',
        'Add cloud storage',
        'Google Drive backup is not finished. It will appear here when it works.',
        el(
          'button',
          { type: 'button', class: 'set-browse', disabled: true, dataset: { action: 'add-cloud' } },
          'Add',
        ),
        { labelTag: tag('Coming soon', 'set-tag-soon') },
      ),
    ];
  }

  const PANES = {
    General: general,
    Schedule: schedule,
    Versions: versions,
    Exclusions: exclusions,
    Safety: safety,
    Destinations: destinations,
  };

  // ---- Patches while typing ----------------------------------------------

  function patchTitle() {
    if (refs.title) refs.title.textContent = model.name === '' ? 'Untitled job' : model.name;
  }

  // Typing only rewrites badges already on screen; a missing one appears
  // at the next redraw.
  function patchBadges() {
    const counts = sectionCounts(model);
    const versions = container.querySelector('[data-count="Versions"]');
    if (versions) versions.textContent = counts.versions === null ? '' : String(counts.versions);
    const exclusionsBadge = container.querySelector('[data-count="Exclusions"]');
    if (exclusionsBadge) exclusionsBadge.textContent = counts.exclusions > 0 ? String(counts.exclusions) : '';
  }

  // ---- Layout ------------------------------------------------------------

  function badge(name, counts) {
    if (name === 'Versions' && model.versioningEnabled && counts.versions !== null) {
      return el('span', { class: 'set-rail-n', dataset: { count: name }, text: String(counts.versions) });
    }
    if (name === 'Exclusions' && counts.exclusions > 0) {
      return el('span', { class: 'set-rail-n', dataset: { count: name }, text: String(counts.exclusions) });
    }
    if (name === 'Destinations') {
      return el('span', { class: 'set-rail-n', dataset: { count: name }, text: String(counts.destinations) });
    }
    if (name === 'Schedule' && !runsAutomatically(model)) {
      return el('span', {
        class: 'set-rail-w',
        dataset: { count: name },
        title: 'Nothing starts this job on its own',
        text: WARNING_SIGN,
      });
    }
    return null;
  }

  function save() {
    const result = validateModel(model);
    if (!result.ok) {
      messages = result.errors;
      redraw();
      return;
    }
    dropBanner();
    // The base is taken now, not at opening: reloads while the editor was
    // open may have brought newer run times or cloud entries, and update_job
    // replaces the stored job whole.
    const fresh = typeof handlers.resolveJob === 'function' ? handlers.resolveJob(job.id) : null;
    const base = fresh ?? job;
    Promise.resolve()
      .then(() => handlers.onSave?.(modelToJob(base, model)))
      .catch((err) => console.error('Saving the job failed:', err));
  }

  function draw() {
    clear(container);
    const counts = sectionCounts(model);
    refs.title = el('h1', { class: 'set-title', text: model.name === '' ? 'Untitled job' : model.name });
    refs.banner =
      messages.length > 0
        ? el(
            'div',
            { class: 'set-errors', role: 'alert', dataset: { role: 'errors' } },
            messages.map((message) => el('div', { text: message })),
          )
        : null;

    container.appendChild(
      el(
        'div',
        { class: 'set-panel' },
        el(
          'header',
          { class: 'set-head' },
          el('div', null, refs.title, el('div', { class: 'set-sub', text: model.sourcePath })),
          el(
            'div',
            { class: 'set-acts' },
            el(
              'button',
              {
                type: 'button',
                class: 'set-b-cancel',
                dataset: { action: 'cancel' },
                onClick: () => handlers.onCancel?.(),
              },
              'Cancel',
            ),
            el(
              'button',
              { type: 'button', class: 'set-b-save', dataset: { action: 'save' }, onClick: save },
              'Save changes',
            ),
          ),
        ),
        refs.banner,
        el(
          'div',
          { class: 'set-body' },
          el(
            'nav',
            { class: 'set-rail' },
            SECTIONS.map((name) =>
              el(
                'button',
                {
                  type: 'button',
                  class: name === section ? 'set-rail-a on' : 'set-rail-a',
                  'aria-current': name === section ? 'true' : null,
                  dataset: { section: name },
                  onClick: () => {
                    section = name;
                    redraw();
                  },
                },
                el('span', { text: name }),
                badge(name, counts),
              ),
            ),
          ),
          el('div', { class: 'set-pane', dataset: { pane: section } }, PANES[section]()),
        ),
      ),
    );
  }

  draw();
  return { model };
}
