// First-run cards: what the application does, where it goes when its window
// closes, and why its copies can be trusted. Shown once, before the first job.

import { el, clear } from '../dom.js';

const CARDS = [
  [
    'It copies folders you choose',
    'Pick a folder and where it should go. FerroVane copies what changed, not everything, so later backups are quick.',
  ],
  [
    'It keeps running in the tray',
    'Closing the window does not stop it. FerroVane sits in the system tray so scheduled and automatic backups still run.',
  ],
  [
    'Your backup is just files',
    'No archive, no database. Open the destination in your file manager and your files are there, exactly as they were.',
  ],
];

// Only a genuine first run: the jobs really loaded, there are none, and the
// cards were never left through one of their buttons. A failed load leaves
// the page's list empty, which must not pass for a first run.
export function shouldShowOnboarding(jobCount, seenFlag, jobsLoadedOk = true) {
  return Boolean(jobsLoadedOk) && jobCount === 0 && !seenFlag;
}

export function renderOnboarding(container, handlers = {}) {
  clear(container);
  const call = (name) => () => handlers[name]?.();
  container.appendChild(
    el(
      'div',
      { class: 'ob' },
      el('h1', { class: 'ob-title', text: 'Welcome to FerroVane' }),
      el('p', {
        class: 'ob-sub',
        text: 'Three things worth knowing, then we will set up your first backup.',
      }),
      el(
        'div',
        { class: 'ob-cards' },
        CARDS.map(([title, body], index) =>
          el(
            'section',
            { class: 'ob-card', dataset: { card: String(index) } },
            el('h2', { class: 'ob-card-t', text: title }),
            el('p', { class: 'ob-card-b', text: body }),
          ),
        ),
      ),
      el(
        'div',
        { class: 'ob-foot' },
        el(
          'button',
          { type: 'button', class: 'ob-skip', dataset: { action: 'skip' }, onClick: call('onSkip') },
          'Skip',
        ),
        el(
          'button',
          { type: 'button', class: 'btn-primary', dataset: { action: 'start' }, onClick: call('onStart') },
          'Set up my first backup',
        ),
      ),
    ),
  );
}
