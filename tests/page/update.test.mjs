// The start-up recovery banner, the update check and the update banner with
// its install button, against a fake document and scripted bridge calls.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { FakeDocument, installGlobals } from './fake-dom.mjs';

let env;
let update;

before(async () => {
  env = installGlobals({ document: new FakeDocument() });
  update = await import('../../src/js/update.js');
});

after(() => env.restore());

beforeEach(() => {
  globalThis.document = new FakeDocument();
});

async function settle() {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setImmediate(resolve));
}

function find(root, predicate) {
  for (const node of root.descendants()) if (predicate(node)) return node;
  return null;
}

const byAction = (action) => find(document.body, (node) => node.dataset.action === action);
const banners = (cls) => [...document.body.descendants()].filter((n) => n.classList.contains(cls));

// A flow whose commands answer from `answers` (a value, or a function of
// the arguments; an Error or a text thrown is a rejection).
function flow(answers = {}, { withListen = true } = {}) {
  const calls = [];
  const toasts = [];
  const logged = [];
  const progressHandlers = [];
  let unlistened = 0;
  const checked = [];
  let reloads = 0;
  const call = (command, args) => {
    calls.push(command);
    if (!(command in answers)) return Promise.reject(`unexpected ${command}`);
    const answer = answers[command];
    try {
      return Promise.resolve(typeof answer === 'function' ? answer(args) : answer);
    } catch (err) {
      return Promise.reject(err);
    }
  };
  const listen = (event, handler) => {
    calls.push(`listen ${event}`);
    progressHandlers.push(handler);
    return Promise.resolve(() => {
      unlistened += 1;
    });
  };
  const api = update.createUpdateFlow({
    api: {
      getStartupWarnings: () => call('get_startup_warnings'),
      resetSettings: () => call('reset_settings'),
      checkForUpdate: () => call('check_for_update'),
      installUpdate: () => call('install_update'),
    },
    listen: withListen ? listen : null,
    showToast: (title, message, type) => toasts.push([title, message, type]),
    loadJobs: async () => {
      reloads += 1;
      return true;
    },
    onChecked: (at) => checked.push(at),
    log: { error: (...args) => logged.push(args.join(' ')) },
    now: () => new Date(1000),
  });
  return {
    api,
    calls,
    toasts,
    logged,
    checked,
    progress: (payload) => progressHandlers.at(-1)({ payload }),
    reloads: () => reloads,
    unlistened: () => unlistened,
  };
}

test('no recovery banner when the configuration loaded cleanly or the answer is empty', async () => {
  for (const answer of [{ configRecovery: 'ok' }, null]) {
    const f = flow({ get_startup_warnings: answer });
    await f.api.checkStartupWarnings();
    assert.equal(banners('recovery-banner').length, 0);
  }
});

test('a restored configuration gets the green banner with only the dismiss button', async () => {
  const f = flow({ get_startup_warnings: { configRecovery: 'recovered' } });
  await f.api.checkStartupWarnings();
  const [banner] = banners('recovery-banner');
  assert.ok(banner);
  assert.ok(!banner.classList.contains('recovery-banner-degraded'));
  assert.equal(
    banner.textContent,
    'Your settings were corrupted and automatically restored from backup. ' +
      'The damaged file was preserved as config.json.corrupt-*.' +
      '\u2715',
  );
  assert.equal(byAction('reset'), null);
  byAction('dismiss').dispatch('click');
  assert.equal(banners('recovery-banner').length, 0);
});

test('a degraded configuration gets the red banner whose reset reloads the jobs', async () => {
  for (const resetAnswer of [null, () => Promise.reject('Failed to save config: disk full')]) {
    globalThis.document = new FakeDocument();
    const f = flow({ get_startup_warnings: { configRecovery: 'degraded' }, reset_settings: resetAnswer });
    await f.api.checkStartupWarnings();
    const [banner] = banners('recovery-banner');
    assert.ok(banner.classList.contains('recovery-banner-degraded'));
    assert.ok(
      banner.textContent.startsWith(
        'Your settings file was corrupted and no backup was available. Running with defaults — ' +
          'the damaged file was preserved as config.json.corrupt-*.',
      ),
    );
    assert.equal(byAction('reset').textContent, 'Reset settings');
    assert.equal(byAction('dismiss').textContent, '\u2715');
    byAction('reset').dispatch('click');
    await settle();
    assert.deepEqual(f.calls, ['get_startup_warnings', 'reset_settings']);
    assert.equal(banners('recovery-banner').length, 0);
    assert.equal(f.reloads(), 1);
    assert.deepEqual(f.logged, resetAnswer ? ['reset failed: Failed to save config: disk full'] : []);
  }
});

test('a failed recovery check is logged, shows nothing and is asked once', async () => {
  const f = flow({ get_startup_warnings: () => Promise.reject('bridge gone') });
  await f.api.checkStartupWarnings();
  await f.api.checkStartupWarnings();
  assert.deepEqual(f.logged, ['startup warnings check failed: bridge gone']);
  assert.deepEqual(f.calls, ['get_startup_warnings']);
  assert.equal(banners('recovery-banner').length, 0);
});

const CURRENT = { available: false, currentVersion: '1.1.0', newVersion: '1.1.0', notes: '' };
const NEWER = { available: true, currentVersion: '1.1.0', newVersion: '1.2.0', notes: 'n' };

test('a silent check shows nothing unless an update is offered', async () => {
  const f = flow({ check_for_update: CURRENT });
  await f.api.checkForUpdates(false);
  assert.deepEqual(f.toasts, []);
  assert.equal(document.getElementById('update-banner'), null);
  assert.deepEqual(f.checked, [new Date(1000)]);

  const failing = flow({ check_for_update: () => Promise.reject('Could not reach the update server') });
  await failing.api.checkForUpdates(false);
  assert.deepEqual(failing.toasts, []);
  assert.deepEqual(failing.logged, ['update check failed: Could not reach the update server']);
  assert.deepEqual(failing.checked, []);
});

test('a manual check says "Up to date" or why it failed', async () => {
  const f = flow({ check_for_update: CURRENT });
  await f.api.checkForUpdates(true);
  assert.deepEqual(f.toasts, [['Up to date', 'You have the latest version (v1.1.0).', 'success']]);

  const failing = flow({ check_for_update: () => Promise.reject('Invalid update manifest: x') });
  await failing.api.checkForUpdates(true);
  assert.deepEqual(failing.toasts, [['Update check failed', 'Invalid update manifest: x', 'error']]);
  assert.deepEqual(failing.checked, []);
  assert.equal(f.checked.length, 1);
});

test('two checks that find an update show one banner; "Later" removes it until the next', async () => {
  const f = flow({ check_for_update: NEWER });
  await f.api.checkForUpdates(false);
  await f.api.checkForUpdates(true);
  assert.deepEqual(f.toasts, []);
  const shown = banners('update-banner');
  assert.equal(shown.length, 1);
  assert.equal(shown[0].id, 'update-banner');
  assert.equal(
    shown[0].children[0].textContent,
    'Update available: v1.2.0 (you have v1.1.0).',
  );
  assert.equal(byAction('install').textContent, 'Install & Restart');
  byAction('later').dispatch('click');
  assert.equal(document.getElementById('update-banner'), null);
  await f.api.checkForUpdates(false);
  assert.equal(banners('update-banner').length, 1);
});

test('installing follows the download in the button and subscribes before asking', async () => {
  const f = flow({ check_for_update: NEWER, install_update: () => new Promise(() => {}) });
  await f.api.checkForUpdates(false);
  const button = byAction('install');
  button.dispatch('click');
  assert.equal(button.disabled, true);
  assert.equal(button.textContent, 'Downloading\u2026');
  await settle();
  assert.deepEqual(f.calls, ['check_for_update', 'listen update-download-progress', 'install_update']);

  const cases = [
    [{ downloaded: 42, total: 100 }, 'Downloading 42%'],
    [{ downloaded: 1, total: 3 }, 'Downloading 33%'],
    [{ downloaded: 3565158, total: null }, 'Downloading 3.4 MB\u2026'],
    [{ downloaded: 512, total: 0 }, 'Downloading 512 B\u2026'],
    [undefined, 'Downloading 0 B\u2026'],
  ];
  for (const [payload, label] of cases) {
    f.progress(payload);
    assert.equal(button.textContent, label, JSON.stringify(payload));
  }
});

test('a failed install gives the button back, says why and ends the subscription', async () => {
  const busy = 'A backup is running. Wait for it to finish, or cancel it, then update.';
  const f = flow({ check_for_update: NEWER, install_update: () => Promise.reject(busy) });
  await f.api.checkForUpdates(false);
  const button = byAction('install');
  button.dispatch('click');
  await settle();
  assert.equal(button.disabled, false);
  assert.equal(button.textContent, 'Install & Restart');
  assert.deepEqual(f.toasts, [['Update failed', busy, 'error']]);
  assert.equal(f.unlistened(), 1);
  assert.ok(document.getElementById('update-banner'), 'the banner stays for another try');
});

test('without event subscription the install still runs', async () => {
  const f = flow(
    { check_for_update: NEWER, install_update: () => Promise.reject('No update is available.') },
    { withListen: false },
  );
  await f.api.checkForUpdates(false);
  byAction('install').dispatch('click');
  await settle();
  assert.deepEqual(f.calls, ['check_for_update', 'install_update']);
  assert.deepEqual(f.toasts, [['Update failed', 'No update is available.', 'error']]);
});

test('"Later" during a download removes the banner; a failure still reports', async () => {
  let fail;
  const f = flow({
    check_for_update: NEWER,
    install_update: () => new Promise((_, reject) => (fail = reject)),
  });
  await f.api.checkForUpdates(false);
  byAction('install').dispatch('click');
  await settle();
  byAction('later').dispatch('click');
  assert.equal(document.getElementById('update-banner'), null);
  fail('`Download request failed with status: 404 Not Found`');
  await settle();
  assert.deepEqual(f.toasts, [
    ['Update failed', '`Download request failed with status: 404 Not Found`', 'error'],
  ]);
});
