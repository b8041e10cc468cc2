// Boots the real main.js against a document built from index.html and a
// fake bridge, and checks what the user would see.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { FakeTimers, documentFromIndexHtml, installGlobals } from './fake-dom.mjs';

let env = null;
let bootCount = 0;

afterEach(() => {
  env?.restore();
  env = null;
});

// Runs main.js afresh (a new module instance per boot) and lets its
// promise chains settle.
async function boot({ bridge, storage } = {}) {
  const document = documentFromIndexHtml();
  const timers = new FakeTimers();
  const alerts = [];
  env = installGlobals({ document, timers, bridge, alerts, storage });
  bootCount += 1;
  await import(`../../src/main.js?boot=${bootCount}`);
  await settle();
  return { document, timers, alerts, status: () => document.getElementById('status') };
}

async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
}

function fakeBridge(handlers = {}) {
  const calls = [];
  const subscriptions = [];
  const bridge = {
    calls,
    subscriptions,
    invoke(command, args) {
      calls.push([command, args]);
      const handler = handlers[command];
      if (!handler) return Promise.reject(`unknown command ${command}`);
      try {
        return Promise.resolve(handler(args));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(event, handler) {
      subscriptions.push(event);
      return Promise.resolve(() => {});
    },
  };
  return bridge;
}

const JOBS = [
  { id: 'j1', name: 'Documents', source_path: '/home/u/Documents', destination_path: '/media/usb/docs' },
  { id: 'j2', name: 'Photos', source_path: '/home/u/Photos', destination_path: '/media/usb/photos' },
  { id: 'j3', name: 'Music', source_path: '/home/u/Music', destination_path: null },
];

test('without the bridge only the not-found text shows and nothing is live', async () => {
  const { document, status } = await boot({ bridge: undefined });
  assert.equal(status().textContent, 'Error: FerroVane bridge not found');
  assert.equal(document.getElementById('btn-backup-all').disabled, true);
  assert.equal(env.windowListeners.size, 0);
});

test('a bridge without command invocation stops the page', async () => {
  const { status, document } = await boot({ bridge: { listen: () => Promise.resolve(() => {}) } });
  assert.equal(status().textContent, 'Error: invoke not available');
  assert.equal(document.getElementById('btn-backup-all').disabled, true);
});

test('start-up loads jobs and every history, then reads Ready', async () => {
  const bridge = fakeBridge({
    get_jobs: () => JOBS,
    get_backup_history: ({ jobId }) => [{ id: `${jobId}-r1`, jobId, status: 'success' }],
  });
  const { status, document } = await boot({ bridge });
  assert.equal(status().textContent, 'Ready');
  assert.deepEqual(bridge.calls, [
    ['get_jobs', {}],
    ['get_backup_history', { jobId: 'j1', limit: 500 }],
    ['get_backup_history', { jobId: 'j2', limit: 500 }],
    ['get_backup_history', { jobId: 'j3', limit: 500 }],
  ]);
  assert.equal(document.getElementById('btn-backup-all').disabled, false);
  // The first job is selected: its detail host replaces the empty state.
  const panel = document.getElementById('detail-panel');
  assert.equal(document.getElementById('detail-empty').style.display, 'none');
  assert.equal(panel.children.filter((c) => c.classList.contains('detail-content')).length, 1);
  assert.ok(env.windowListeners.has('beforeunload'));
});

test('with no jobs the pane shows the zero-job texts and Backup All stays off', async () => {
  const bridge = fakeBridge({ get_jobs: () => [] });
  const { status, document } = await boot({ bridge });
  assert.equal(status().textContent, 'Ready');
  assert.equal(document.getElementById('detail-empty-title').textContent, 'No backup jobs yet');
  assert.equal(
    document.getElementById('detail-empty-hint').textContent,
    'Press Add job to pick a folder and say where its copies should go.',
  );
  assert.equal(document.getElementById('detail-empty').style.display, 'flex');
  assert.equal(document.getElementById('btn-backup-all').disabled, true);
});

test('a failed job load is logged and the status line still ends on Ready', async () => {
  const errors = [];
  const original = console.error;
  console.error = (...args) => errors.push(args);
  try {
    const bridge = fakeBridge({ get_jobs: () => Promise.reject('bridge refused get_jobs') });
    const { status, document } = await boot({ bridge });
    assert.equal(status().textContent, 'Ready');
    assert.deepEqual(errors, [['Failed to load jobs:', 'bridge refused get_jobs']]);
    assert.equal(document.getElementById('btn-backup-all').disabled, true);
  } finally {
    console.error = original;
  }
});

test('one failing history request does not stop the others', async () => {
  const bridge = fakeBridge({
    get_jobs: () => JOBS,
    get_backup_history: ({ jobId }) => {
      if (jobId === 'j2') throw 'Failed to get config directory';
      return [{ id: `${jobId}-r1`, jobId }];
    },
  });
  const { status, document } = await boot({ bridge });
  assert.equal(status().textContent, 'Ready');
  assert.equal(document.getElementById('btn-backup-all').disabled, false);
});
