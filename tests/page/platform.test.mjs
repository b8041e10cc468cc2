import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connectBridge, errorText, isLinux, isWindows, pickFolder } from '../../src/js/platform.js';

const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const ANDROID_UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36';
const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36';

test('platform tests identify only what they positively recognise', () => {
  assert.equal(isLinux(LINUX_UA), true);
  assert.equal(isLinux(ANDROID_UA), false);
  assert.equal(isLinux(WINDOWS_UA), false);
  assert.equal(isWindows(WINDOWS_UA), true);
  assert.equal(isWindows(LINUX_UA), false);
  assert.equal(isWindows(''), false);
  assert.equal(isLinux(''), false);
});

test('a missing bridge gives the status text and nothing else', () => {
  for (const root of [{}, { ferrovane: null }, { ferrovane: undefined }, null]) {
    assert.deepEqual(connectBridge(root), { ok: false, error: 'Error: FerroVane bridge not found' });
  }
  assert.deepEqual(connectBridge({ ferrovane: { listen() {} } }), {
    ok: false,
    error: 'Error: invoke not available',
  });
});

test('invoke passes command and arguments through and keeps error texts', async () => {
  const calls = [];
  const bridge = {
    invoke(command, args) {
      calls.push([command, args]);
      if (command === 'get_job') return Promise.reject('Job not found');
      if (command === 'boom') throw new Error('bridge broke');
      return Promise.resolve({ echoed: command });
    },
  };
  const link = connectBridge({ ferrovane: bridge });
  assert.equal(link.ok, true);
  assert.equal(link.listen, null);

  assert.deepEqual(await link.invoke('get_jobs'), { echoed: 'get_jobs' });
  await assert.rejects(link.invoke('get_job', { jobId: 'x' }), (err) => err === 'Job not found');
  // A synchronous throw still reaches the caller as a rejection.
  await assert.rejects(link.invoke('boom'), (err) => errorText(err) === 'bridge broke');
  assert.deepEqual(calls, [
    ['get_jobs', {}],
    ['get_job', { jobId: 'x' }],
    ['boom', {}],
  ]);
});

test('listen and the host services are exposed when the bridge has them', async () => {
  const seen = [];
  const bridge = {
    invoke: () => Promise.resolve(null),
    listen(event, handler) {
      seen.push(event);
      handler({ event, payload: 'job-1' });
      return Promise.resolve(() => seen.push(`unlisten ${event}`));
    },
    app: { getVersion: () => Promise.resolve('1.1.0') },
    autostart: {
      isEnabled: () => Promise.resolve(false),
      enable: () => Promise.resolve(),
      disable: () => Promise.resolve(),
    },
    window: { setFocus: () => Promise.reject('not allowed') },
  };
  const link = connectBridge({ ferrovane: bridge });
  const payloads = [];
  const unlisten = await link.listen('trigger-backup', (e) => payloads.push(e.payload));
  unlisten();
  assert.deepEqual(payloads, ['job-1']);
  assert.deepEqual(seen, ['trigger-backup', 'unlisten trigger-backup']);
  assert.equal(await link.getVersion(), '1.1.0');
  assert.equal(await link.autostart.isEnabled(), false);
  await assert.rejects(link.focusWindow(), (err) => err === 'not allowed');
  assert.equal(link.openFolder, null);
});

test('errorText reduces any rejection to its text', () => {
  assert.equal(errorText('Failed to save config: disk full'), 'Failed to save config: disk full');
  assert.equal(errorText(new Error('oops')), 'oops');
  assert.equal(errorText({ message: 'from object' }), 'from object');
  assert.equal(errorText(404), '404');
});

test('pickFolder resolves the path, or null with the right message', async () => {
  const make = (openFolder) => connectBridge({ ferrovane: { invoke() {}, dialog: openFolder && { openFolder } } });
  const quiet = { error() {} };

  let alerts = [];
  let titles = [];
  const chosen = await pickFolder(
    make(({ title }) => {
      titles.push(title);
      return Promise.resolve('/home/u/Pictures');
    }),
    'Choose the folder to back up',
    { alert: (t) => alerts.push(t), log: quiet },
  );
  assert.equal(chosen, '/home/u/Pictures');
  assert.deepEqual(titles, ['Choose the folder to back up']);
  assert.deepEqual(alerts, []);

  // Cancelling resolves null without a message.
  assert.equal(await pickFolder(make(() => Promise.resolve(null)), 't', { alert: (t) => alerts.push(t), log: quiet }), null);
  assert.deepEqual(alerts, []);

  assert.equal(await pickFolder(make(null), 't', { alert: (t) => alerts.push(t), log: quiet }), null);
  assert.deepEqual(alerts, [
    'Could not open the folder picker: this build is missing the dialog plugin. Reinstall or update FerroVane, then try again.',
  ]);

  alerts = [];
  const logged = [];
  const failed = await pickFolder(make(() => Promise.reject('Permission denied')), 't', {
    alert: (t) => alerts.push(t),
    log: { error: (...args) => logged.push(args) },
  });
  assert.equal(failed, null);
  assert.deepEqual(alerts, [
    'Could not open the folder picker: Permission denied\n\nTry again, or check that the folder still exists.',
  ]);
  assert.deepEqual(logged, [['Dialog error:', 'Permission denied']]);
});
