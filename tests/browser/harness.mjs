// Runs the page from src/ in Debian's Chromium (driven by playwright-core;
// no browser is ever downloaded), served by a small static server that sends
// the app's own content security policy, with a fake native bridge and a
// fake clock. Any console error, uncaught exception or policy violation
// fails the test that caused it.
//
//   const browser = useBrowser();                     // once per test file
//   const app = await openPage(browser, {
//     commands: { get_jobs: () => JOBS, get_backup_history: ({ jobId }) => HISTORY[jobId] },
//   });
//   await app.click('[data-action="run"]');
//   await app.emit('backup-progress', { jobId: 'j1', current: 500, total: 1000 });
//   await app.statusIs('Ready');
//   await app.close();                                // asserts a clean console
//
// Commands. Each entry of `commands` answers one command (get_startup_warnings
// and check_for_update have quiet defaults, STARTUP_ANSWERS): a function of the
// arguments whose value (or promise) is the answer; a thrown or rejected
// value becomes the rejection text, as the real bridge rejects with the
// command's error text. A command without an entry rejects the way the
// bridge refuses an unknown command. `deferred()` gives a promise the test
// settles itself, for answers that must wait: `app.answer(cmd, fn)` swaps
// an entry while the page runs. `app.calls` lists every invocation as
// {cmd, args}, in order; `app.callsOf(cmd)` the arguments of one command.
//
// Bridge. `bridge` true gives the whole fake bridge, false none at all, and
// {invoke, listen} (booleans) a bridge without one of the two.
//
// Events. `app.emit(name, payload)` delivers an event to every handler the
// page subscribed, as {event, payload}; `app.listened` lists the event names
// in subscription order.
//
// Clock. The page's Date and timers are fake from the first script on and
// stand at `time` (default 2025-03-14T12:00:00Z) until `app.advance(ms)`
// moves them on, running every timer due within ms. The browser's time zone
// is `timezoneId`.
//
// Desktop services. window.alert records its text (`app.alerts`) and returns
// at once, like the app's native message box; Notification is a fake whose
// permission is `notificationPermission` (default "granted"; a request
// turns it into `notificationAnswer`, default "granted"); constructed
// notifications land in `app.notifications`. The folder dialog answers from
// `folders` (a list consumed in order; null when empty).
//
// Console. `app.console` holds every console message as {type, text};
// `app.expectConsoleError(regex)` allows matching errors. close() throws on
// any other error, page exception or policy violation.

import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { readFile, readdir } from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const REPO = resolve(fileURLToPath(new URL('../..', import.meta.url)));
export const PAGE_ROOT = join(REPO, 'src');
export const CHROMIUM = process.env.FV_CHROMIUM || '/usr/bin/chromium';
export const DEFAULT_TIME = Date.parse('2025-03-14T12:00:00Z');

const TYPES = {
  '.html': 'text/html',
  '.css': 'text/css',
  '.js': 'text/javascript',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// The policy as the program builds it: the base policy from the built-in
// application configuration, with a hash of every script added to
// script-src.
function basePolicy() {
  const header = readFileSync(join(REPO, 'native/src/platform/app_config.hpp'), 'utf8');
  const match = header.match(/CONTENT_SECURITY_POLICY\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/);
  if (!match) throw new Error('content security policy not found in app_config.hpp');
  return [...match[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join('');
}

async function scriptFiles(dir, prefix = '') {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const key = prefix + entry.name;
    if (entry.isDirectory()) out.push(...(await scriptFiles(join(dir, entry.name), `${key}/`)));
    else if (entry.name.endsWith('.js')) out.push(key);
  }
  return out;
}

export async function documentPolicy(root = PAGE_ROOT) {
  const keys = (await scriptFiles(root)).sort();
  const hashes = [];
  for (const key of keys) {
    const digest = createHash('sha256').update(await readFile(join(root, key))).digest('base64');
    hashes.push(`'sha256-${digest}'`);
  }
  const base = basePolicy();
  const directive = "script-src 'self'";
  const at = base.indexOf(directive);
  if (at < 0) return base;
  const end = at + directive.length;
  return `${base.slice(0, end)}${hashes.map((h) => ` ${h}`).join('')}${base.slice(end)}`;
}

// Serves `root` on 127.0.0.1 with the document policy on HTML answers.
export async function startServer(root = PAGE_ROOT) {
  const policy = await documentPolicy(root);
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    if (path === '/favicon.ico') {
      // Chromium asks for one on its own; the page has none.
      res.writeHead(204).end();
      return;
    }
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      const type = TYPES[extname(file)] ?? 'application/octet-stream';
      const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
      if (type === 'text/html') headers['Content-Security-Policy'] = policy;
      res.writeHead(200, headers).end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('Not found');
    }
  });
  await new Promise((ready) => server.listen(0, '127.0.0.1', ready));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, policy, close: () => new Promise((done) => server.close(done)) };
}

export async function launchBrowser() {
  const server = await startServer();
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  return {
    browser,
    server,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// One browser for the tests of a file: launched before the first, closed
// after the last. openPage() takes the returned holder.
export function useBrowser() {
  const holder = {};
  before(async () => {
    Object.assign(holder, await launchBrowser());
  });
  after(async () => {
    await holder.close?.();
  });
  return holder;
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Installed before the page's own scripts: the bridge, alert, Notification
// and a record of policy violations. Talks to the test through bindings.
function pageFakes({ bridge, notificationPermission, notificationAnswer }) {
  const violations = [];
  Object.defineProperty(window, '__fvViolations', { value: violations });
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  window.alert = (message) => {
    window.__fvAlert(String(message));
  };

  class FakeNotification {
    static permission = notificationPermission;
    static requestPermission() {
      window.__fvNotify({ request: true });
      // The user answers later: the permission changes once this resolves.
      return Promise.resolve().then(() => {
        FakeNotification.permission = notificationAnswer;
        return notificationAnswer;
      });
    }
    constructor(title, options = {}) {
      window.__fvNotify({ title, body: options.body, tag: options.tag });
    }
  }
  Object.defineProperty(window, 'Notification', { value: FakeNotification, configurable: true, writable: true });

  if (!bridge) return;
  const listeners = new Map();
  Object.defineProperty(window, '__fvEmit', {
    value: (event, payload) => {
      for (const handler of Array.from(listeners.get(event) ?? [])) {
        try {
          handler({ event, payload });
        } catch (err) {
          console.error(err);
        }
      }
      return (listeners.get(event) ?? new Set()).size;
    },
  });
  const answer = (reply) => ('error' in reply ? Promise.reject(reply.error) : reply.ok);
  const listen = (event, handler) => {
    window.__fvListen(event);
    if (!listeners.has(event)) listeners.set(event, new Set());
    const wrapped = (e) => handler(e);
    listeners.get(event).add(wrapped);
    return Promise.resolve(() => listeners.get(event)?.delete(wrapped));
  };
  const service = (name) => window.__fvService(name).then(answer);
  const parts = bridge === true ? { invoke: true, listen: true } : bridge;
  const ferrovane = {
    invoke: parts.invoke ? (cmd, args) => window.__fvInvoke(String(cmd), args ?? {}).then(answer) : undefined,
    listen: parts.listen ? listen : undefined,
    event: parts.listen ? { listen } : undefined,
    dialog: { openFolder: (options) => window.__fvService('dialog', options?.title ?? null).then(answer) },
    app: { getVersion: () => service('version') },
    autostart: {
      isEnabled: () => service('autostart.isEnabled'),
      enable: () => service('autostart.enable'),
      disable: () => service('autostart.disable'),
    },
    window: { setFocus: () => service('window.setFocus') },
  };
  Object.defineProperty(window, 'ferrovane', { value: Object.freeze(ferrovane), enumerable: true });
}

// Every boot asks these two once the jobs are painted, and the native side
// always answers them: a clean start and nothing newer to install. A test
// that is about them gives its own entries.
export const STARTUP_ANSWERS = {
  get_startup_warnings: () => ({ configRecovery: 'ok' }),
  check_for_update: () => ({ available: false, currentVersion: '1.1.0', newVersion: '1.1.0', notes: '' }),
};

const textOf = (err) => (typeof err === 'string' ? err : err instanceof Error ? err.message : String(err));

export async function openPage(
  launched,
  {
    commands = {},
    bridge = true,
    time = DEFAULT_TIME,
    timezoneId = 'UTC',
    notificationPermission = 'granted',
    notificationAnswer = 'granted',
    folders = [],
    storage = {},
    viewport = { width: 1080, height: 704 },
  } = {},
) {
  const context = await launched.browser.newContext({ timezoneId, viewport, locale: 'en-US' });
  const page = await context.newPage();
  const handlers = { ...STARTUP_ANSWERS, ...commands };
  const app = {
    page,
    calls: [],
    listened: [],
    alerts: [],
    notifications: [],
    console: [],
    pageErrors: [],
    allowed: [],
    folders: [...folders],
  };

  page.on('console', (msg) => app.console.push({ type: msg.type(), text: msg.text() }));
  page.on('pageerror', (err) => app.pageErrors.push(textOf(err)));
  page.on('response', (res) => {
    if (res.status() >= 400) app.console.push({ type: 'error', text: `${res.status()} ${res.url()}` });
  });

  await page.exposeBinding('__fvInvoke', async (_source, cmd, args) => {
    app.calls.push({ cmd, args });
    const handler = handlers[cmd];
    if (!handler) return { error: `Command ${cmd} not found` };
    try {
      const value = await handler(args);
      return { ok: value === undefined ? null : value };
    } catch (err) {
      return { error: textOf(err) };
    }
  });
  await page.exposeBinding('__fvService', async (_source, name, title) => {
    app.calls.push({ cmd: `service:${name}`, args: title === undefined ? {} : { title } });
    if (name === 'dialog') return { ok: app.folders.length > 0 ? app.folders.shift() : null };
    if (name === 'version') return { ok: '1.1.0' };
    if (name === 'window.setFocus') return { error: 'window.set_focus not allowed' };
    if (name === 'autostart.isEnabled') return { ok: false };
    return { ok: null };
  });
  await page.exposeBinding('__fvListen', (_source, event) => {
    app.listened.push(event);
  });
  await page.exposeBinding('__fvAlert', (_source, message) => {
    app.alerts.push(message);
  });
  await page.exposeBinding('__fvNotify', (_source, notice) => {
    app.notifications.push(notice);
  });
  await page.addInitScript(pageFakes, { bridge, notificationPermission, notificationAnswer });
  if (Object.keys(storage).length > 0) {
    await page.addInitScript((entries) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
  }
  // Time stands still until the test moves it. The clock ticks from the
  // moment it is installed, so it starts a minute early and is stopped at
  // `time` (it cannot be sent back).
  await page.clock.install({ time: time - 60_000 });
  await page.clock.pauseAt(time);
  await page.goto(launched.server.url);

  Object.assign(app, {
    answer(cmd, handler) {
      handlers[cmd] = handler;
    },
    callsOf(cmd) {
      return app.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
    },
    async emit(event, payload = null) {
      const delivered = await page.evaluate(([e, p]) => window.__fvEmit(e, p), [event, payload]);
      await app.settle();
      return delivered;
    },
    // Lets pending bridge answers and promise chains run.
    async settle(rounds = 3) {
      for (let i = 0; i < rounds; i++) {
        await page.evaluate(() => new Promise((done) => queueMicrotask(done)));
        await new Promise((done) => setImmediate(done));
      }
    },
    async advance(ms) {
      await page.clock.runFor(ms);
      await app.settle();
    },
    async until(predicate, { timeout = 5000, message = 'condition' } = {}) {
      const deadline = Date.now() + timeout;
      let last;
      while (Date.now() < deadline) {
        last = await predicate();
        if (last) return last;
        await new Promise((done) => setTimeout(done, 10));
      }
      throw new Error(`timed out waiting for ${message} (last: ${JSON.stringify(last)})`);
    },
    status: () => page.textContent('#status'),
    statusIs: (text) => app.until(async () => (await app.status()) === text, { message: `status "${text}"` }),
    statusClass: () => page.getAttribute('#status', 'class'),
    text: (selector) => page.textContent(selector),
    texts: (selector) => page.locator(selector).allTextContents(),
    click: (selector) => page.click(selector),
    expectConsoleError(pattern) {
      app.allowed.push(pattern);
    },
    problems() {
      const errors = app.console
        .filter((m) => m.type === 'error')
        .map((m) => m.text)
        .filter((text) => !app.allowed.some((pattern) => pattern.test(text)));
      return [...errors, ...app.pageErrors.map((e) => `page error: ${e}`)];
    },
    async close() {
      let violations = [];
      try {
        violations = await page.evaluate(() => window.__fvViolations.slice());
      } catch {
        // The page is gone; its console was still recorded.
      }
      await context.close();
      const problems = [...app.problems(), ...violations.map((v) => `policy violation: ${v}`)];
      if (problems.length > 0) throw new Error(`the page reported problems:\n  ${problems.join('\n  ')}`);
    },
  });
  await app.settle();
  return app;
}
