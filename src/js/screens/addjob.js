// The add-job flow: three questions (what, where, when) instead of every
// field. It edits a draft and hands the create_job arguments and the draft
// to its caller, which creates the job and applies the rest.

import { el, clear, pathBox } from '../dom.js';
import { STEPS, DEFAULTS, newDraft, nameFromPath, stepValid, createPayload } from '../addjobmodel.js';

const MODES = [
  [
    'watch',
    'Whenever files change',
    'FerroVane watches the folder and backs up shortly after you stop editing.',
    'Recommended',
  ],
  [
    'schedule',
    'On a schedule',
    'Runs at a fixed time. Best for large folders you would rather not copy during the day.',
    'Daily, weekly or monthly',
  ],
  ['manual', 'Only when I ask', 'Nothing happens until you press Back up now.', 'Manual'],
];
const CADENCES = [
  ['daily', 'Daily'],
  ['weekly', 'Weekly'],
  ['monthly', 'Monthly'],
];
const DAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
const LAST_STEP = STEPS.length - 1;

// An integer when the box holds one, else its raw text (empty included).
function numberFromBox(text) {
  return /^\s*[+-]?\d+\s*$/.test(text) ? Number.parseInt(text, 10) : text;
}

const boxText = (value) => (value === null || value === undefined ? '' : String(value));

function focusKey(container) {
  const active = container.ownerDocument?.activeElement;
  if (!active || !container.contains(active)) return null;
  for (const key of ['field', 'mode', 'day', 'action']) {
    if (active.dataset?.[key] !== undefined) return `[data-${key}="${active.dataset[key]}"]`;
  }
  return null;
}

export function renderAddJob(container, handlers = {}) {
  const draft = newDraft();
  let step = 0;
  let message = null;
  let nameIsAutomatic = true;
  let creating = false;
  let messageLine = null;

  function redraw() {
    const focused = focusKey(container);
    draw();
    if (focused) container.querySelector(focused)?.focus();
  }

  function showMessage(text) {
    message = text;
    if (messageLine) messageLine.textContent = text ?? '';
  }

  // Typing never redraws: it would destroy the box being typed into.
  function typed(apply) {
    return (event) => {
      apply(event.target.value);
      showMessage(null);
    };
  }

  function change(apply) {
    return () => {
      apply();
      message = null;
      redraw();
    };
  }

  // ---- Pieces ------------------------------------------------------------

  function row(label, hint, controls, key) {
    return el(
      'div',
      { class: 'add-row', dataset: key ? { row: key } : null },
      el(
        'div',
        null,
        el('div', { class: 'add-row-n', text: label }),
        hint ? el('div', { class: 'add-row-h', text: hint }) : null,
      ),
      el('div', { class: 'add-row-c' }, controls),
    );
  }

  function folderRow(label, field, which) {
    return row(label, null, [
      pathBox(draft[field], { class: 'set-in grow', dataset: { field } }),
      el(
        'button',
        {
          type: 'button',
          class: 'set-browse',
          dataset: { action: `browse-${which}` },
          onClick: async () => {
            const chosen = await handlers.onBrowse?.(which);
            // A cancelled or failed dialog changes nothing, message included.
            if (typeof chosen !== 'string' || chosen === '') return;
            draft[field] = chosen;
            if (which === 'source' && nameIsAutomatic) draft.name = nameFromPath(chosen);
            message = null;
            redraw();
          },
        },
        'Choose',
      ),
    ]);
  }

  function numberBox(field, bounds) {
    return el('input', {
      type: 'number',
      class: 'set-in set-in-num',
      inputmode: 'numeric',
      step: '1',
      ...bounds,
      value: boxText(draft[field]),
      dataset: { field },
      onInput: typed((text) => {
        draft[field] = numberFromBox(text);
      }),
    });
  }

  function heading(question, line) {
    return [el('h2', { class: 'add-q', text: question }), el('p', { class: 'add-sub', text: line })];
  }

  // ---- Steps -------------------------------------------------------------

  function whatStep() {
    return [
      heading('What should FerroVane protect?', 'Pick the folder you would be sorry to lose.'),
      folderRow('Folder to back up', 'sourcePath', 'source'),
      row(
        'Name',
        'What this job is called in the sidebar.',
        el('input', {
          type: 'text',
          class: 'set-in grow',
          value: draft.name,
          dataset: { field: 'name' },
          onInput: typed((text) => {
            draft.name = text;
            nameIsAutomatic = false;
          }),
        }),
      ),
    ];
  }

  function whereStep() {
    return [
      heading(
        'Where should the copy go?',
        'An external drive is the usual answer. You can leave this empty and set it later.',
      ),
      folderRow('Backup destination', 'destinationPath', 'destination'),
    ];
  }

  function modeDetail() {
    if (draft.runMode === 'watch') {
      return row(
        'Wait for quiet',
        'How long to wait after the last change, so a burst of edits becomes one backup.',
        [
          numberBox('syncDelaySecs', { min: '1', max: '3600' }),
          el('span', { class: 'set-unit', text: 'seconds' }),
        ],
      );
    }
    if (draft.runMode !== 'schedule') return null;
    const rows = [
      row('How often', null, [
        el(
          'select',
          {
            class: 'set-sel',
            dataset: { field: 'scheduleType' },
            onChange: (event) => change(() => (draft.scheduleType = event.target.value))(),
          },
          CADENCES.map(([value, label]) =>
            el('option', { value, selected: draft.scheduleType === value }, label),
          ),
        ),
        el('input', {
          type: 'time',
          class: 'set-in set-in-time',
          value: boxText(draft.scheduleTime),
          dataset: { field: 'scheduleTime' },
          onInput: typed((text) => {
            draft.scheduleTime = text;
          }),
        }),
      ]),
    ];
    if (draft.scheduleType === 'weekly') {
      rows.push(
        row(
          'On these days',
          null,
          el(
            'div',
            { class: 'set-days' },
            DAYS.map((label, day) => {
              const on = draft.scheduleDays.includes(day);
              return el(
                'button',
                {
                  type: 'button',
                  class: on ? 'set-day on' : 'set-day',
                  'aria-pressed': String(on),
                  dataset: { day: String(day) },
                  onClick: change(() => {
                    const at = draft.scheduleDays.indexOf(day);
                    if (at >= 0) draft.scheduleDays.splice(at, 1);
                    else draft.scheduleDays.push(day);
                  }),
                },
                label,
              );
            }),
          ),
        ),
      );
    }
    if (draft.scheduleType === 'monthly') {
      rows.push(
        row(
          'Day of the month',
          'Some months are shorter than 31 days, so a high number is skipped in those months.',
          numberBox('dayOfMonth', { min: '1', max: '31' }),
          'dayOfMonth',
        ),
      );
    }
    return rows;
  }

  function defaultsBlock() {
    return el(
      'div',
      { class: 'add-defaults', dataset: { role: 'defaults' } },
      el('div', { class: 'add-defaults-h', text: 'Everything else starts here' }),
      el(
        'div',
        { class: 'add-defaults-row' },
        [
          `Keeps ${DEFAULTS.maxVersions} versions`,
          `Skips ${DEFAULTS.exclusionPatterns.join(', ')}`,
          'Checks the copy afterwards',
          'No compression',
        ].map((text) => el('span', { class: 'add-def', text })),
      ),
      el('div', {
        class: 'add-defaults-note',
        text: 'Change any of it later in the job\u2019s settings. Nothing here is permanent.',
      }),
    );
  }

  function whenStep() {
    return [
      heading(
        'When should it run?',
        'You can change this at any time, and you can always back up by hand as well.',
      ),
      el(
        'div',
        { class: 'add-picks', role: 'radiogroup' },
        MODES.map(([mode, title, text, tagText]) =>
          el(
            'button',
            {
              type: 'button',
              class: draft.runMode === mode ? 'add-pick on' : 'add-pick',
              role: 'radio',
              'aria-checked': String(draft.runMode === mode),
              dataset: { mode },
              onClick: change(() => (draft.runMode = mode)),
            },
            el('div', { class: 'add-pick-t', text: title }),
            el('div', { class: 'add-pick-d', text: text }),
            el('span', { class: 'add-pick-tag', text: tagText }),
          ),
        ),
      ),
      el('div', { class: 'add-detail' }, modeDetail()),
      defaultsBlock(),
    ];
  }

  const PANES = [whatStep, whereStep, whenStep];

  // ---- Actions -----------------------------------------------------------

  function next() {
    const result = stepValid(draft, step);
    if (!result.ok) {
      showMessage(result.message);
      return;
    }
    step = Math.min(step + 1, LAST_STEP);
    message = null;
    redraw();
  }

  function back() {
    step = Math.max(step - 1, 0);
    message = null;
    redraw();
  }

  async function create(event) {
    if (creating) return;
    for (let index = 0; index <= LAST_STEP; index++) {
      const result = stepValid(draft, index);
      if (!result.ok) {
        step = index;
        message = result.message;
        redraw();
        return;
      }
    }
    const button = event.currentTarget;
    button.disabled = true;
    creating = true;
    try {
      await handlers.onCreate?.(createPayload(draft), draft);
    } catch (err) {
      // The caller reports its own failures; the flow stays for a retry.
      console.error('Creating the job failed:', err);
    } finally {
      creating = false;
      if (container.contains(button)) button.disabled = false;
    }
  }

  function draw() {
    clear(container);
    messageLine = el('div', {
      class: 'add-error',
      role: 'alert',
      dataset: { role: 'step-error' },
      text: message ?? '',
    });
    const last = step === LAST_STEP;
    container.appendChild(
      el(
        'div',
        { class: 'add-panel' },
        el(
          'ol',
          { class: 'add-steps' },
          STEPS.map((title, index) => {
            let state = '';
            if (index === step) state = ' on';
            else if (index < step) state = ' done';
            return el(
              'li',
              {
                class: `add-step${state}`,
                'aria-current': index === step ? 'step' : null,
                dataset: { step: String(index) },
              },
              el('b', { text: String(index + 1) }),
              title,
            );
          }),
        ),
        el('div', { class: 'add-stage' }, PANES[step]()),
        // Outside the scrolling stage, so a refusal is seen at once.
        messageLine,
        el(
          'div',
          { class: 'add-foot' },
          el(
            'button',
            {
              type: 'button',
              class: 'add-b-plain',
              disabled: step === 0,
              dataset: { action: 'back' },
              onClick: back,
            },
            'Back',
          ),
          el(
            'button',
            {
              type: 'button',
              class: 'add-b-plain',
              dataset: { action: 'cancel' },
              onClick: () => handlers.onCancel?.(),
            },
            'Cancel',
          ),
          last
            ? el(
                'button',
                { type: 'button', class: 'set-b-save', dataset: { action: 'create' }, onClick: create },
                'Create and back up now',
              )
            : el(
                'button',
                { type: 'button', class: 'set-b-save', dataset: { action: 'next' }, onClick: next },
                'Continue',
              ),
        ),
      ),
    );
  }

  draw();
  return { draft };
}
