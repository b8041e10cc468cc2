// How the page looks: the colours of its regions, the 900-pixel break point,
// texts from outside shown as typed, and screenshots of every screen at both
// window widths (written to artifacts/ for a person to look at).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { openPage, useBrowser } from './harness.mjs';
import { job, library, record } from './fixtures.mjs';
import { decodePng } from './pixels.mjs';

const ARTIFACTS = fileURLToPath(new URL('../../artifacts/page/', import.meta.url));
const WIDTHS = [1080, 820];

const browser = useBrowser();
before(() => {
  mkdirSync(ARTIFACTS, { recursive: true });
});

const ready = (app) => app.statusIs('Ready');
const OK = () => null;
const viewport = (width) => ({ width, height: 704 });

test('the page, sidebar and status bar are drawn in their colours', async () => {
  const app = await openPage(browser, { commands: library([]), storage: { 'ferrovane.onboarded': '1' } });
  await ready(app);
  await app.page.evaluate(() => document.fonts.ready);
  const shot = decodePng(await app.page.screenshot());
  assert.equal(shot.at(1000, 600), '#131311', 'page');
  assert.equal(shot.at(100, 400), '#1a1a17', 'sidebar');
  assert.equal(shot.at(1060, 700), '#1a1a17', 'status bar');
  await app.close();
});

test('at 900 pixels and below, rows stack, figures pair up and layers lose their trigger', async () => {
  const stored = job('j1', 'Documents');
  for (const width of WIDTHS) {
    const app = await openPage(browser, {
      viewport: viewport(width),
      commands: library([stored], { j1: [record('j1', 2), record('j1', 30)] }),
    });
    await ready(app);
    const columns = (selector) =>
      app.page.$eval(selector, (node) => getComputedStyle(node).gridTemplateColumns.split(' ').length);
    assert.equal(await columns('.dp-kpis'), width > 900 ? 4 : 2, `${width}: figures`);
    assert.equal(await app.page.isVisible('.dp-layer-s'), width > 900, `${width}: trigger column`);
    await app.click('[data-action="edit"]');
    assert.equal(await columns('.set-row'), width > 900 ? 2 : 1, `${width}: setting rows`);
    await app.click('#btn-add-job');
    await app.page.evaluate(() => {
      document.querySelector('[data-field="name"]').value = 'x';
    });
    await app.close();
  }
});

const HOSTILE = '<img src=x onerror="window.__pwned=1">"\'&amp;';

test('names and paths from outside are shown as typed, never as markup', async () => {
  const stored = job('j1', HOSTILE, {
    source_path: `/home/${HOSTILE}`,
    destination_path: `/media/${HOSTILE}`,
  });
  const app = await openPage(browser, {
    folders: [`/tmp/${HOSTILE}`],
    commands: {
      ...library([stored]),
      update_job: () => Promise.reject(HOSTILE),
      create_job: () => Promise.reject(HOSTILE),
    },
  });
  await ready(app);
  const images = () => app.page.locator('img').count();

  await app.click('[data-action="delete"]');
  assert.equal(await app.text('#delete-confirm-text'), `Delete "${HOSTILE}"?`);
  await app.click('#delete-confirm-no');

  await app.click('[data-action="restore"]');
  assert.equal(await app.text('#restore-job-name'), HOSTILE);
  await app.click('#btn-restore-cancel');

  await app.emit('ransomware-warning', { jobId: 'j1', reasons: [HOSTILE], riskLevel: 'medium' });
  assert.deepEqual(await app.texts('.risk-reasons-list li'), [HOSTILE]);
  await app.click('#ransomware-abort');

  await app.click('[data-action="edit"]');
  assert.equal(await app.text('.set-title'), HOSTILE);
  assert.equal(await app.text('.set-sub'), `/home/${HOSTILE}`);
  await app.click('[data-section="Destinations"]');
  assert.equal(await app.text('[data-row="localDest"] .set-row-n'), `/media/${HOSTILE}`);
  await app.click('[data-action="save"]');
  await app.until(async () => (await app.texts('.toast-message')).includes(HOSTILE));

  await app.click('#btn-add-job');
  await app.click('[data-action="browse-source"]');
  await app.until(async () => (await app.page.inputValue('[data-field="name"]')) !== '');
  assert.equal(await app.page.inputValue('[data-field="sourcePath"]'), `/tmp/${HOSTILE}`);

  assert.equal(await images(), 0);
  assert.equal(await app.page.evaluate(() => window.__pwned), undefined);
  await app.close();
});

test('a long job name is cut in the sidebar and whole in its tooltip', async () => {
  const name =
    'Quarterly reports, invoices and signed contracts of the regional office archive, ' +
    'scanned and sorted, 2019 to 2024';
  assert.equal(name.length, 113);
  for (const width of WIDTHS) {
    const app = await openPage(browser, {
      viewport: viewport(width),
      commands: library([job('j1', name), job('j2', 'Photos')]),
    });
    await ready(app);
    const names = await app.page.$$eval('.sb-row .sb-name', (nodes) =>
      nodes.map((n) => ({ text: n.textContent, title: n.title, cut: n.scrollWidth > n.clientWidth })),
    );
    assert.deepEqual(names, [
      { text: name, title: name, cut: true },
      { text: 'Photos', title: 'Photos', cut: false },
    ]);
    await app.page.hover('.sb-row[data-job="j1"] .sb-name');
    await app.page.screenshot({ path: `${ARTIFACTS}long-name-${width}.png` });
    await app.close();
  }
});

// About 300 characters, ending in the folder's own name.
const longPath = (name) => `/media/backup-drive/${'projects/2024/'.repeat(19)}${name}`;

// What each path box matching `selector` holds and whether its view lies at
// the end of its text.
const pathBoxes = (app, selector) =>
  app.page.$$eval(selector, (boxes) =>
    boxes.map((box) => ({
      value: box.value,
      title: box.title,
      overflows: box.scrollWidth > box.clientWidth,
      atEnd: box.scrollLeft + box.clientWidth >= box.scrollWidth - 1,
    })),
  );
const showsEnd = (path) => ({ value: path, title: path, overflows: true, atEnd: true });

test('a long path shows its end in every path box, and the whole path as value and tooltip', async () => {
  const source = longPath('Documents');
  const destination = longPath('Documents backup');
  const symbols = longPath('▶✓⏹⚠☁');
  const app = await openPage(browser, {
    folders: [longPath('Letters'), symbols, longPath('Drive'), longPath('Restored here')],
    commands: library([job('j1', 'Documents', { source_path: source, destination_path: destination })]),
  });
  await ready(app);
  const editorBoxes = '[data-field="sourcePath"], [data-field="destinationPath"]';
  await app.click('[data-action="edit"]');
  assert.deepEqual(await pathBoxes(app, editorBoxes), [showsEnd(source), showsEnd(destination)]);
  // A narrower window (narrower boxes), a box that had the focus, a newly
  // chosen folder.
  await app.page.setViewportSize(viewport(960));
  await app.until(async () => (await pathBoxes(app, editorBoxes)).every((box) => box.atEnd), { message: 'resize' });
  await app.page.focus('[data-field="destinationPath"]');
  await app.page.focus('[data-field="name"]');
  assert.deepEqual(await pathBoxes(app, editorBoxes), [showsEnd(source), showsEnd(destination)]);
  await app.click('[data-action="browse-source"]');
  await app.until(async () => (await pathBoxes(app, editorBoxes))[0].value !== source);
  assert.deepEqual(await pathBoxes(app, editorBoxes), [showsEnd(longPath('Letters')), showsEnd(destination)]);

  // The add-job steps; a folder named only with symbols names the job so.
  await app.click('#btn-add-job');
  await app.click('[data-action="browse-source"]');
  await app.until(async () => (await app.page.inputValue('[data-field="name"]')) === '▶✓⏹⚠☁');
  assert.deepEqual(await pathBoxes(app, '[data-field="sourcePath"]'), [showsEnd(symbols)]);
  await app.click('[data-action="next"]');
  await app.click('[data-action="browse-destination"]');
  await app.until(async () => (await app.page.inputValue('[data-field="destinationPath"]')) !== '');
  assert.deepEqual(await pathBoxes(app, '[data-field="destinationPath"]'), [showsEnd(longPath('Drive'))]);
  await app.click('[data-action="cancel"]');

  // The restore dialog's custom location, also after it was hidden a while.
  await app.click('[data-action="restore"]');
  await app.page.selectOption('#restore-location', 'custom');
  await app.click('#btn-browse-restore');
  await app.until(async () => (await app.page.inputValue('#restore-custom-path-input')) !== '');
  assert.deepEqual(await pathBoxes(app, '#restore-custom-path-input'), [showsEnd(longPath('Restored here'))]);
  await app.page.selectOption('#restore-location', 'original');
  await app.page.selectOption('#restore-location', 'custom');
  assert.deepEqual(await pathBoxes(app, '#restore-custom-path-input'), [showsEnd(longPath('Restored here'))]);
  await app.close();
});

// Every screen and state a person should look at, at both widths.
const SCENES = [
  ['jobs', {}, async () => {}],
  [
    'running',
    {
      start_backup: () => new Promise(() => {}),
      estimate_backup: () => ({ totalFiles: 1200, totalBytes: 1, filesToCopy: 480, bytesToCopy: 73400320 }),
    },
    async (app) => {
      await app.click('[data-action="run"]');
      await app.emit('backup-progress', {
        jobId: 'j1',
        current: 480,
        total: 1200,
        fileName: '/home/u/Documents/reports/2025/q1/summary-final.pdf',
        filesCopied: 210,
      });
    },
  ],
  ['finished', {}, async (app) => app.click('[data-job="j2"]')],
  ['failed', {}, async (app) => app.click('[data-job="j3"]')],
  ['delete', {}, async (app) => app.click('[data-action="delete"]')],
  [
    'ransomware',
    {},
    async (app) =>
      app.emit('ransomware-warning', {
        jobId: 'j1',
        riskLevel: 'high',
        reasons: [
          '214 files renamed to .locked within a minute',
          'A note named README_RESTORE_FILES.txt appeared',
        ],
      }),
  ],
  ['restore', {}, async (app) => app.click('[data-action="restore"]')],
  [
    'restore-running',
    { start_restore: () => new Promise(() => {}) },
    async (app) => {
      await app.click('[data-action="restore"]');
      await app.click('#btn-restore-start');
      await app.emit('restore-progress', {
        jobId: 'j1',
        current: 412,
        total: 1000,
        percentage: 41,
        fileName: 'holiday-2024-0412.jpg',
      });
    },
  ],
  [
    'password',
    {},
    async (app) => {
      await app.click('[data-job="j2"]');
      await app.click('[data-action="restore"]');
      await app.click('#btn-restore-start');
    },
  ],
  [
    'cloud',
    {},
    async (app) => app.page.evaluate(() => document.getElementById('cloud-modal').classList.remove('hidden')),
  ],
  ['editor-general', {}, async (app) => app.click('[data-action="edit"]')],
  ...['Schedule', 'Versions', 'Exclusions', 'Safety', 'Destinations'].map((section) => [
    `editor-${section.toLowerCase()}`,
    {},
    async (app) => {
      await app.click('[data-action="edit"]');
      await app.click(`[data-section="${section}"]`);
    },
  ]),
  [
    'editor-errors',
    {},
    async (app) => {
      await app.click('[data-action="edit"]');
      await app.page.fill('[data-field="name"]', '');
      await app.click('[data-section="Schedule"]');
      await app.click('label:has([data-field="autoSync"])');
      await app.page.fill('[data-field="syncDelaySecs"]', '0');
      await app.click('[data-action="save"]');
    },
  ],
  ['add-1', {}, async (app) => app.click('#btn-add-job')],
  [
    'add-2',
    {},
    async (app) => {
      await app.click('#btn-add-job');
      await app.click('[data-action="browse-source"]');
      await app.until(async () => (await app.page.inputValue('[data-field="name"]')) !== '');
      await app.click('[data-action="next"]');
    },
  ],
  ...[
    ['add-3-watch', async () => {}],
    [
      'add-3-weekly',
      async (app) => {
        await app.click('[data-mode="schedule"]');
        await app.page.selectOption('[data-field="scheduleType"]', 'weekly');
        await app.click('[data-day="0"]');
        await app.click('[data-day="4"]');
      },
    ],
    [
      'add-3-monthly',
      async (app) => {
        await app.click('[data-mode="schedule"]');
        await app.page.selectOption('[data-field="scheduleType"]', 'monthly');
      },
    ],
    [
      'add-3-error',
      async (app) => {
        await app.click('[data-mode="schedule"]');
        await app.page.selectOption('[data-field="scheduleType"]', 'weekly');
        await app.click('[data-action="create"]');
      },
    ],
  ].map(([name, act]) => [
    name,
    {},
    async (app) => {
      await app.click('#btn-add-job');
      await app.click('[data-action="browse-source"]');
      await app.until(async () => (await app.page.inputValue('[data-field="name"]')) !== '');
      await app.click('[data-action="next"]');
      await app.click('[data-action="next"]');
      await act(app);
    },
  ]),
  ['settings', {}, async (app) => app.click('#btn-settings')],
  [
    'toasts',
    {
      verify_backup: () => ({
        total: 12,
        verifiedOk: 12,
        mismatched: 0,
        missing: 0,
        skipped: 0,
        durationSecs: 2,
      }),
    },
    async (app) => {
      await app.click('[data-action="verify"]');
      await app.emit('backup-warning', {
        jobId: 'j1',
        message: 'Encryption is not available yet; plain copies were made.',
      });
    },
  ],
];

function sceneLibrary() {
  const jobs = [
    job('j1', 'Documents', { versioning: { enabled: true, max_versions: 5 } }),
    job('j2', 'Photos', { encryption_enabled: true }),
    job('j3', 'Music'),
  ];
  const history = {
    j1: [
      record('j1', 3),
      record('j1', 27, { backupType: 'auto', filesCopied: 0 }),
      record('j1', 50, { status: 'partial_failure', errorsCount: 2 }),
      ...Array.from({ length: 12 }, (_, i) =>
        record('j1', 72 + i * 24, { backupType: i % 3 === 0 ? 'scheduled' : 'auto' }),
      ),
    ],
    j2: [record('j2', 1, { filesCopied: 1843, bytesCopied: 4_831_838_208, durationSecs: 96 })],
    j3: [record('j3', 5, { status: 'failed', errorsCount: 3, filesCopied: 0 }), record('j3', 29)],
  };
  return library(jobs, history);
}

test('screenshots of every screen at both widths', async () => {
  for (const width of WIDTHS) {
    for (const [name, commands, act] of SCENES) {
      const app = await openPage(browser, {
        viewport: viewport(width),
        folders: ['/home/u/Pictures/Holidays'],
        commands: { ...sceneLibrary(), ...commands },
      });
      await ready(app);
      await act(app);
      await app.page.evaluate(() => document.fonts.ready);
      await app.advance(400);
      await app.page.screenshot({ path: `${ARTIFACTS}${name}-${width}.png`, animations: 'disabled' });
      await app.close();
    }
  }
  const app = await openPage(browser, { commands: library([]) });
  await ready(app);
  for (const width of WIDTHS) {
    await app.page.setViewportSize(viewport(width));
    await app.page.screenshot({ path: `${ARTIFACTS}onboarding-${width}.png` });
  }
  await app.close();
});
