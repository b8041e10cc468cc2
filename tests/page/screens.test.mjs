// The sidebar list and the job detail pane, rendered into a real document.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { installDocument } from './dom-env.mjs';

let env;
let renderSidebarList;
let renderJobDetail;
let renderProgress;

before(async () => {
  process.env.TZ = 'UTC';
  env = installDocument();
  ({ renderSidebarList } = await import('../../src/js/screens/sidebar.js'));
  ({ renderJobDetail, renderProgress } = await import('../../src/js/screens/detail.js'));
});

after(() => env.restore());

const NOW = Date.parse('2025-06-15T12:00:00Z');
const HOSTILE = '<img src=x onerror="alert(1)">';
const job = (fields = {}) => ({
  id: 'j1',
  name: 'Documents',
  source_path: '/home/u/Documents',
  destination_path: '/media/usb/docs',
  versioning: { enabled: true, max_versions: 5 },
  ...fields,
});
const rec = (hoursAgo, fields = {}) => ({
  id: `r${hoursAgo}`,
  jobId: 'j1',
  startedAt: new Date(NOW - hoursAgo * 3600_000).toISOString(),
  status: 'success',
  backupType: 'manual',
  filesCopied: 3,
  filesSkipped: 0,
  errorsCount: 0,
  durationSecs: 4,
  bytesCopied: 1536,
  ...fields,
});

const host = () => env.document.createElement('div');
const texts = (root, selector) => [...root.querySelectorAll(selector)].map((n) => n.textContent);
const kpis = (root) =>
  Object.fromEntries([...root.querySelectorAll('.dp-kpi')].map((k) => [k.querySelector('.dp-kpi-v').dataset.kpi, [
    k.querySelector('.dp-kpi-k').textContent,
    k.querySelector('.dp-kpi-v').textContent,
  ]]));

test('the sidebar shows its empty state without jobs', () => {
  const list = host();
  list.append(env.document.createElement('p'));
  renderSidebarList(list, [], new Map(), null, NOW, {});
  assert.equal(list.children.length, 1);
  assert.equal(list.querySelector('.sb-empty > .sb-empty-t').textContent, 'Nothing is protected yet');
  assert.equal(list.querySelector('.sb-empty > .sb-empty-h').textContent, 'Add a folder to start backing it up.');
});

test('each sidebar row has its name, newest run time, band and selection', () => {
  const list = host();
  const picked = [];
  const jobs = [job(), job({ id: 'j2', name: HOSTILE })];
  const history = new Map([['j1', [rec(2), rec(10 * 24, { status: 'failed' })]]]);
  renderSidebarList(list, jobs, history, 'j2', NOW, { onSelect: (id) => picked.push(id) });

  const rows = [...list.querySelectorAll('.sb-row')];
  assert.deepEqual(rows.map((r) => r.dataset.job), ['j1', 'j2']);
  assert.deepEqual(rows.map((r) => r.classList.contains('on')), [false, true]);
  assert.deepEqual(texts(list, '.sb-top > .sb-name'), ['Documents', HOSTILE]);
  assert.equal(list.querySelector('img'), null, 'a name is text, never markup');
  assert.deepEqual(texts(list, '.sb-top > .sb-ago'), ['2h ago', 'never']);
  assert.equal(rows[1].querySelector('.sb-ago').className, 'sb-ago never');

  const cells = [...rows[0].querySelectorAll('.sb-band > .sb-day')];
  assert.equal(cells.length, 30);
  assert.deepEqual(
    cells.slice(-11).map((c) => [c.dataset.day, c.dataset.state]),
    [['2025-06-05', 'fail'], ...Array.from({ length: 9 }, (_, i) => [`2025-06-${String(6 + i).padStart(2, '0')}`, 'none']), ['2025-06-15', 'ok']],
  );
  assert.equal(cells[0].getAttribute('title'), '2025-05-17: no record kept');
  assert.equal(cells[20].getAttribute('title'), '2025-06-06: did not run');
  assert.equal(cells[29].getAttribute('title'), '2025-06-15: 1 run');
  const twoRuns = host();
  renderSidebarList(twoRuns, [job()], new Map([['j1', [rec(1), rec(2)]]]), null, NOW, {});
  assert.equal(twoRuns.querySelectorAll('.sb-day')[29].getAttribute('title'), '2025-06-15: 2 runs');
  assert.ok([...rows[1].querySelectorAll('.sb-day')].every((c) => c.dataset.state === 'unknown'));

  rows[0].querySelector('.sb-band').click();
  rows[1].dispatchEvent(new env.window.KeyboardEvent('keydown', { key: 'Enter' }));
  assert.deepEqual(picked, ['j1', 'j2']);
});

test('a job without records: dashes, the never-backed-up verdict and note', () => {
  const pane = host();
  renderJobDetail(pane, job(), [], NOW, { isRunning: false });
  assert.equal(pane.querySelector('.dp > .dp-plate h1.dp-title[data-role="title"]').textContent, 'Documents');
  assert.equal(pane.querySelector('.dp-status').className, 'dp-status');
  assert.equal(pane.querySelector('.dp-status').textContent, 'Never backed up');
  assert.deepEqual(kpis(pane), {
    files: ['Copied last run', '—'],
    stored: ['Stored', '—'],
    last: ['Last backup', '—'],
    ran: ['Days run', '—'],
  });
  assert.equal(pane.querySelector('.dp-none > .dp-none-t').textContent, 'Never backed up');
  assert.equal(pane.querySelector('.dp-none > .dp-none-h').textContent, 'Press Back up now to make the first copy.');
  assert.equal(pane.querySelector('.dp-stack'), null);
  assert.equal(pane.querySelector('[data-role="progress"]'), null);
  assert.deepEqual(texts(pane, '.dp-stack-wrap > .dp-sect > *'), ['Version stack', 'keeping 5']);
});

test('the plate, figures and version stack follow the records', () => {
  const pane = host();
  const records = [
    rec(1, { status: 'cancelled', filesCopied: 12, backupType: 'auto', durationSecs: 9 }),
    rec(30, { status: 'partial_failure', errorsCount: 2, backupType: 'scheduled' }),
    rec(50, { status: 'failed', backupType: 'restore?', durationSecs: undefined }),
    rec(70, { filesCopied: 0 }),
    ...Array.from({ length: 7 }, (_, i) => rec(100 + i)),
  ];
  renderJobDetail(pane, job({ versioning: { enabled: false, max_versions: 5 } }), records, NOW, {});
  assert.deepEqual(texts(pane, '.dp-route > *'), ['/home/u/Documents', '→', '/media/usb/docs']);
  assert.equal(pane.querySelector('.dp-route').dataset.role, 'route');
  assert.equal(pane.querySelector('.dp-arrow').textContent, '→');
  assert.equal(pane.querySelector('.dp-status').className, 'dp-status is-warn');
  assert.equal(pane.querySelector('.dp-status').textContent, 'Stopped before it finished · 1h ago');
  assert.deepEqual(kpis(pane), {
    files: ['Copied last run', '12'],
    stored: ['Stored', '1.5 KB'],
    last: ['Last backup', '1h ago'],
    ran: ['Days run', '5 of 5'],
  });
  assert.equal(pane.querySelector('.dp-sect-r').textContent, 'versioning off');

  const layers = [...pane.querySelectorAll('.dp-stack > .dp-layer')];
  assert.equal(layers.length, 8, 'the newest 8 of 11');
  assert.deepEqual(layers.map((l) => l.dataset.layer), ['0', '1', '2', '3', '4', '5', '6', '7']);
  assert.equal(layers[0].className, 'dp-layer top');
  const row = (l) => [...l.children].map((c) => [c.className, c.textContent]);
  assert.deepEqual(row(layers[0]), [
    ['dp-layer-t', '1h ago'],
    ['dp-layer-m warn', 'Stopped after 12 files'],
    ['dp-layer-s', 'Auto-sync'],
    ['dp-layer-d', '9s'],
  ]);
  assert.deepEqual(row(layers[1]).slice(1, 3), [['dp-layer-m warn', '2 problems'], ['dp-layer-s', 'Scheduled']]);
  assert.deepEqual(row(layers[2]).slice(1), [['dp-layer-m bad', 'Failed'], ['dp-layer-s', '—'], ['dp-layer-d', '0s']]);
  assert.deepEqual(row(layers[3]).slice(1, 3), [['dp-layer-m', 'Nothing had changed'], ['dp-layer-s', 'Manual']]);
  assert.equal(layers[4].querySelector('.dp-layer-m').textContent, '3 files copied');
  assert.equal(pane.textContent.includes('KB', pane.textContent.indexOf('Version stack')), false, 'layers show no size');
});

test('the actions follow the running state and the destination', () => {
  const cases = [
    ['idle', job(), false, ['run', 'restore', 'verify', 'edit', 'delete'], false],
    ['running', job(), true, ['cancel', 'restore', 'verify', 'edit', 'delete'], false],
    ['no destination', job({ destination_path: '  ' }), false, ['run', 'restore', 'verify', 'edit', 'delete'], true],
  ];
  for (const [label, j, running, actions, unset] of cases) {
    const pane = host();
    const called = [];
    const handlers = { isRunning: running };
    for (const name of ['onRun', 'onCancel', 'onRestore', 'onVerify', 'onEdit', 'onDelete']) {
      handlers[name] = () => called.push(name);
    }
    renderJobDetail(pane, j, [], NOW, handlers);
    const buttons = [...pane.querySelectorAll('.dp-acts > button')];
    assert.deepEqual(buttons.map((b) => b.dataset.action), actions, label);
    assert.ok(buttons.every((b) => b.type === 'button'), label);
    assert.deepEqual(buttons.map((b) => b.className), [running ? 'dp-b-cancel' : 'dp-b-run', 'dp-b', 'dp-b', 'dp-b', 'dp-b-quiet'], label);
    assert.deepEqual(
      buttons.map((b) => b.textContent),
      [running ? 'Cancel' : 'Back up now', 'Restore files', 'Check integrity', 'Edit', 'Delete'],
      label,
    );
    assert.deepEqual(buttons.map((b) => b.disabled), [false, unset, unset, false, false], label);
    assert.deepEqual(
      [buttons[1].getAttribute('title'), buttons[2].getAttribute('title')],
      unset
        ? ['There is no backup to restore from yet', 'There is no backup to check yet']
        : ['Restore from this backup', 'Verify every copied file'],
      label,
    );
    assert.equal(buttons[0].hasAttribute('title'), false, label);
    for (const b of buttons) b.click();
    const expected = [running ? 'onCancel' : 'onRun', ...(unset ? [] : ['onRestore', 'onVerify']), 'onEdit', 'onDelete'];
    assert.deepEqual(called, expected, label);
    assert.equal(pane.querySelector('.dp-pill.warn')?.textContent ?? null, unset ? 'Not set' : null, label);
    assert.equal(pane.querySelector('.dp-route').children[2].textContent, unset ? 'No destination set' : '/media/usb/docs');
  }
});

test('the progress block starts at "Starting…" and updates in place', () => {
  const pane = host();
  renderJobDetail(pane, job(), [], NOW, { isRunning: true });
  const block = pane.querySelector('.dp-progress[data-role="progress"]');
  const fill = block.querySelector('.dp-bar > .dp-bar-fill[data-role="bar"]');
  const label = block.querySelector('.dp-progress-l[data-role="progress-label"]');
  const file = block.querySelector('.dp-progress-f[data-role="progress-file"]');
  assert.equal(label.textContent, 'Starting…');
  assert.equal(file.textContent, '');
  // The block sits between the actions and the version stack.
  assert.deepEqual([...pane.querySelector('.dp').children].map((c) => c.className), [
    'dp-plate', 'dp-acts', 'dp-progress', 'dp-stack-wrap',
  ]);

  assert.equal(renderProgress(pane, { percent: null, label: 'Scanning… 5 files so far', detail: '' }), true);
  assert.equal(fill.className, 'dp-bar-fill indeterminate');
  assert.equal(fill.style.width, '100%');
  assert.equal(renderProgress(pane, { percent: 40, label: '40% · 400 of 1000 files', detail: HOSTILE }), true);
  assert.equal(fill.className, 'dp-bar-fill');
  assert.equal(fill.style.width, '40%');
  assert.equal(label.textContent, '40% · 400 of 1000 files');
  assert.equal(file.textContent, HOSTILE);
  assert.equal(pane.querySelector('img'), null);
  assert.equal(pane.querySelector('[data-role="bar"]'), fill, 'the same node, not a rebuilt one');

  const idle = host();
  renderJobDetail(idle, job(), [], NOW, { isRunning: false });
  const before = idle.innerHTML;
  assert.equal(renderProgress(idle, { percent: 10, label: 'x', detail: 'y' }), false);
  assert.equal(idle.innerHTML, before);
});

test('names and paths with markup render as typed', () => {
  const pane = host();
  renderJobDetail(pane, job({ name: HOSTILE, source_path: `/home/${HOSTILE}`, destination_path: `/media/${HOSTILE}` }), [rec(1)], NOW, {});
  assert.equal(pane.querySelector('.dp-title').textContent, HOSTILE);
  assert.deepEqual(texts(pane, '.dp-route > *').slice(0, 3), [`/home/${HOSTILE}`, '→', `/media/${HOSTILE}`]);
  assert.equal(pane.querySelector('img'), null);
  assert.equal(pane.querySelector('[onerror]'), null);
});
