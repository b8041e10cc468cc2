// The start-up recovery banner and the update banner with its install
// button, in a real browser with the app's style sheet and policy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { deferred, openPage, useBrowser } from './harness.mjs';
import { JOBS, library } from './fixtures.mjs';

const browser = useBrowser();
const ARTIFACTS = new URL('../../artifacts/', import.meta.url).pathname;

const CURRENT = { available: false, currentVersion: '1.1.0', newVersion: '1.1.0', notes: '' };
const NEWER = { available: true, currentVersion: '1.1.0', newVersion: '1.2.0', notes: 'Faster copies' };
const RESTORED =
  'Your settings were corrupted and automatically restored from backup. ' +
  'The damaged file was preserved as config.json.corrupt-*.';
const DEGRADED =
  'Your settings file was corrupted and no backup was available. Running with defaults — ' +
  'the damaged file was preserved as config.json.corrupt-*.';

async function page(commands = {}) {
  const app = await openPage(browser, { commands: { ...library(), ...commands } });
  await app.statusIs('Ready');
  await app.settle();
  return app;
}

// The look the banners share and the parts that tell them apart.
function bannerStyle(selector) {
  return (sel) => {
    const node = document.querySelector(sel);
    if (!node) return null;
    const s = getComputedStyle(node);
    const rect = node.getBoundingClientRect();
    return {
      top: rect.top,
      left: rect.left,
      fullWidth: Math.round(rect.width) === document.documentElement.clientWidth,
      zIndex: s.zIndex,
      border: `${s.borderBottomWidth} ${s.borderBottomStyle} ${s.borderBottomColor}`,
      padding: s.padding,
      fontSize: s.fontSize,
      background: s.backgroundColor,
      display: s.display,
      gap: s.gap,
    };
  };
}

const styleOf = (app, selector) => app.page.evaluate(bannerStyle(selector), selector);

test('a clean start shows no banner', async () => {
  const app = await page();
  assert.equal(await app.page.locator('.recovery-banner, #update-banner').count(), 0);
  await app.close();
});

test('a restored configuration gets the green banner with only the dismiss button', async () => {
  const app = await page({ get_startup_warnings: () => ({ configRecovery: 'recovered' }) });
  await app.until(() => app.page.isVisible('.recovery-banner'), { message: 'banner' });
  assert.equal(await app.text('.recovery-banner .app-banner-message'), RESTORED);
  assert.deepEqual(await app.texts('.recovery-banner button'), ['\u2715']);
  const style = await styleOf(app, '.recovery-banner');
  assert.deepEqual(
    { ...style, background: undefined },
    {
      top: 0,
      left: 0,
      fullWidth: true,
      zIndex: '9999',
      border: '2px solid rgb(143, 184, 112)',
      padding: '10px 16px',
      fontSize: '13px',
      background: undefined,
      display: 'flex',
      gap: '12px',
    },
  );
  assert.equal(style.background, 'rgb(34, 34, 30)');
  await app.click('.recovery-banner [data-action="dismiss"]');
  assert.equal(await app.page.locator('.recovery-banner').count(), 0);
  await app.close();
});

test('a degraded configuration offers Reset settings, which resets, reloads and removes the banner', async () => {
  let jobs = JOBS;
  const app = await page({
    get_startup_warnings: () => ({ configRecovery: 'degraded' }),
    get_jobs: () => jobs,
    reset_settings: () => {
      jobs = [];
      return null;
    },
  });
  await app.until(() => app.page.isVisible('.recovery-banner'), { message: 'banner' });
  assert.equal(await app.text('.recovery-banner .app-banner-message'), DEGRADED);
  assert.deepEqual(await app.texts('.recovery-banner button'), ['Reset settings', '\u2715']);
  assert.equal((await styleOf(app, '.recovery-banner')).border, '2px solid rgb(204, 110, 91)');

  const loadsBefore = app.callsOf('get_jobs').length;
  await app.click('.recovery-banner [data-action="reset"]');
  await app.until(async () => (await app.page.locator('.recovery-banner').count()) === 0, {
    message: 'banner gone',
  });
  assert.equal(app.callsOf('reset_settings').length, 1);
  await app.until(() => app.callsOf('get_jobs').length === loadsBefore + 1, { message: 'reload' });
  await app.until(async () => (await app.text('#detail-empty-title')) === 'No backup jobs yet', {
    message: 'empty pane',
  });
  await app.close();
});

test('a failed reset is logged and the banner still goes', async () => {
  const app = await page({
    get_startup_warnings: () => ({ configRecovery: 'degraded' }),
    reset_settings: () => {
      throw 'Failed to save config: disk full';
    },
  });
  app.expectConsoleError(/^reset failed: Failed to save config: disk full$/);
  await app.until(() => app.page.isVisible('.recovery-banner'), { message: 'banner' });
  await app.click('.recovery-banner [data-action="reset"]');
  await app.until(async () => (await app.page.locator('.recovery-banner').count()) === 0, {
    message: 'banner gone',
  });
  assert.ok(app.console.some((m) => m.text === 'reset failed: Failed to save config: disk full'));
  await app.close();
});

test('silent checks that fail or find nothing show nothing', async () => {
  for (const answer of [() => CURRENT, () => Promise.reject('Could not reach the update server: x')]) {
    const app = await page({ check_for_update: answer });
    app.expectConsoleError(/^update check failed: Could not reach the update server: x$/);
    assert.equal(await app.page.locator('#update-banner, .toast').count(), 0);
    await app.close();
  }
});

test('an offered update shows one banner; Later removes it', async () => {
  const app = await page({ check_for_update: () => NEWER });
  await app.until(() => app.page.isVisible('#update-banner'), { message: 'banner' });
  assert.equal(
    await app.text('#update-banner .app-banner-message'),
    'Update available: v1.2.0 (you have v1.1.0).',
  );
  assert.deepEqual(await app.texts('#update-banner button'), ['Install & Restart', 'Later']);
  const style = await styleOf(app, '#update-banner');
  assert.equal(style.zIndex, '9998');
  assert.equal(style.border, '1px solid rgb(66, 63, 54)');
  assert.equal(style.top, 0);
  assert.ok(style.fullWidth);
  await app.click('#update-banner [data-action="later"]');
  assert.equal(await app.page.locator('#update-banner').count(), 0);
  await app.close();
});

test('installing follows the download and a refusal gives the button back', async () => {
  const install = deferred();
  const app = await page({ check_for_update: () => NEWER, install_update: () => install.promise });
  await app.until(() => app.page.isVisible('#update-banner'), { message: 'banner' });
  const button = '#update-banner [data-action="install"]';
  await app.click(button);
  await app.until(() => app.callsOf('install_update').length === 1, { message: 'install asked' });
  // The progress subscription was made before the install was asked for.
  assert.ok(app.listened.includes('update-download-progress'));
  assert.equal(await app.page.isDisabled(button), true);
  assert.equal(await app.text(button), 'Downloading\u2026');

  await app.emit('update-download-progress', { downloaded: 42, total: 100 });
  assert.equal(await app.text(button), 'Downloading 42%');
  await app.emit('update-download-progress', { downloaded: 3565158, total: null });
  assert.equal(await app.text(button), 'Downloading 3.4 MB\u2026');

  const busy = 'A backup is running. Wait for it to finish, or cancel it, then update.';
  install.reject(busy);
  await app.until(async () => (await app.text(button)) === 'Install & Restart', { message: 'button back' });
  assert.equal(await app.page.isDisabled(button), false);
  assert.deepEqual(await app.texts('.toast .toast-title'), ['Update failed']);
  assert.deepEqual(await app.texts('.toast .toast-message'), [busy]);
  // The subscription ended with the install request.
  assert.equal(await app.emit('update-download-progress', { downloaded: 1, total: 2 }), 0);
  await app.close();
});

test('both banners at once: the recovery banner sits above the update banner', async () => {
  const app = await page({
    get_startup_warnings: () => ({ configRecovery: 'degraded' }),
    check_for_update: () => NEWER,
  });
  await app.until(() => app.page.isVisible('#update-banner'), { message: 'update banner' });
  await app.until(() => app.page.isVisible('.recovery-banner'), { message: 'recovery banner' });
  const topmost = await app.page.evaluate(() => {
    const hit = document.elementFromPoint(200, 10);
    return hit?.closest('.app-banner')?.className ?? null;
  });
  assert.match(topmost, /recovery-banner/);
  mkdirSync(ARTIFACTS, { recursive: true });
  await app.page.screenshot({ path: `${ARTIFACTS}update-banners.png` });
  await app.click('.recovery-banner [data-action="dismiss"]');
  await app.page.screenshot({ path: `${ARTIFACTS}update-banner.png` });
  await app.close();
});

// What the banners leave of the window: the element at the centre of the Add
// job button, where the layout starts, whether the page scrolls, and whether
// the run band of the first job and the Backup All button are in view.
function layoutAround() {
  const box = (node) => node.getBoundingClientRect();
  const add = box(document.getElementById('btn-add-job'));
  const hit = document.elementFromPoint(add.left + add.width / 2, add.top + add.height / 2);
  const list = box(document.getElementById('job-list'));
  const band = box(document.querySelector('.sb-row .sb-band'));
  const status = box(document.querySelector('.status-bar'));
  const root = document.documentElement;
  return {
    addJobHit: hit?.closest('#btn-add-job') ? 'btn-add-job' : (hit?.className ?? null),
    bannersBottom: Math.max(0, ...[...document.querySelectorAll('.app-banner')].map((b) => box(b).bottom)),
    layoutTop: box(document.querySelector('.app-layout')).top,
    statusBottom: status.bottom,
    height: innerHeight,
    pageScrolls: root.scrollHeight > root.clientHeight || root.scrollWidth > root.clientWidth,
    bandInView: band.top >= list.top && band.bottom <= list.bottom,
    backupAllInView: box(document.getElementById('btn-backup-all')).bottom <= status.top,
  };
}

test('a banner takes its own room above the layout: every control stays reachable', async () => {
  const sizes = [
    [1080, 704],
    [820, 560],
  ];
  const scenes = [
    ['recovery-banner', { get_startup_warnings: () => ({ configRecovery: 'recovered' }) }, ['.recovery-banner']],
    [
      'both-banners',
      { get_startup_warnings: () => ({ configRecovery: 'degraded' }), check_for_update: () => NEWER },
      ['.recovery-banner', '#update-banner'],
    ],
  ];
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const [width, height] of sizes) {
    for (const [name, commands, shown] of scenes) {
      const app = await openPage(browser, {
        viewport: { width, height },
        commands: { ...library(), ...commands },
      });
      await app.statusIs('Ready');
      for (const selector of shown) await app.until(() => app.page.isVisible(selector), { message: selector });
      await app.page.evaluate(() => document.fonts.ready);
      await app.page.screenshot({ path: `${ARTIFACTS}${name}-${width}.png` });
      const label = `${name} at ${width}x${height}`;
      const layout = await app.page.evaluate(layoutAround);
      assert.equal(layout.addJobHit, 'btn-add-job', label);
      assert.ok(layout.bannersBottom > 0, label);
      assert.ok(layout.layoutTop >= layout.bannersBottom, `${label}: the layout starts below the banners`);
      assert.equal(layout.statusBottom, height, `${label}: the status bar ends at the window's edge`);
      assert.equal(layout.pageScrolls, false, label);
      assert.equal(layout.bandInView, true, `${label}: run band`);
      assert.equal(layout.backupAllInView, true, `${label}: Backup All`);
      // The banners keep their texts and stay on top.
      const message = await app.text('.recovery-banner .app-banner-message');
      assert.equal(message, name === 'both-banners' ? DEGRADED : RESTORED);
      const topmost = await app.page.evaluate(
        () => document.elementFromPoint(200, 10)?.closest('.app-banner')?.className,
      );
      assert.match(topmost, /recovery-banner/, label);

      await app.click('#btn-add-job');
      await app.page.waitForSelector('.add-panel');
      for (const selector of shown) await app.click(`${selector} .app-banner-dismiss, ${selector} .app-banner-later`);
      const after = await app.page.evaluate(layoutAround);
      assert.equal(after.layoutTop, 0, `${label}: the layout takes the room back`);
      assert.equal(after.statusBottom, height, label);
      await app.close();
    }
  }
});

test('the settings screen check: "Up to date", the reason of a failure, or the banner', async () => {
  let answer = () => CURRENT;
  const app = await page({
    get_desktop_notifications: () => true,
    get_ransomware_protection: () => true,
    check_for_update: () => answer(),
  });
  await app.click('#btn-settings');
  await app.page.waitForSelector('.set-panel');
  const check = async () => {
    const before = app.callsOf('check_for_update').length;
    await app.click('[data-action="check-updates"]');
    await app.until(() => app.callsOf('check_for_update').length === before + 1, { message: 'check' });
    await app.until(async () => (await app.text('[data-action="check-updates"]')) === 'Check for updates', {
      message: 'button back',
    });
  };

  await check();
  await app.until(async () => (await app.texts('.toast-title')).includes('Up to date'), { message: 'toast' });
  assert.deepEqual(await app.texts('.toast-message'), ['You have the latest version (v1.1.0).']);
  assert.equal(await app.text('[data-role="last-checked"]'), 'Last checked just now');

  answer = () => Promise.reject('Could not reach the update server: Timeout was reached');
  await check();
  await app.until(async () => (await app.texts('.toast-title')).includes('Update check failed'), {
    message: 'failure toast',
  });
  assert.ok(
    (await app.texts('.toast-message')).includes('Could not reach the update server: Timeout was reached'),
  );

  // An update found by hand shows the banner and no further toast; a second
  // check that finds it again leaves the one banner alone.
  answer = () => NEWER;
  const toasts = (await app.texts('.toast-title')).length;
  await check();
  await app.until(() => app.page.isVisible('#update-banner'), { message: 'banner' });
  await check();
  assert.equal(await app.page.locator('#update-banner').count(), 1);
  assert.equal((await app.texts('.toast-title')).length, toasts);
  await app.close();
});
