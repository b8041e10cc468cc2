// Where the page meets its host: user-agent tests, and the one place that
// knows the shape of the native bridge object injected before the page's
// scripts run. Everything else reaches the native side through connectBridge.

const BRIDGE_NAME = 'FerroVane bridge';

function userAgent(text) {
  if (typeof text === 'string') return text;
  return globalThis.navigator?.userAgent ?? '';
}

// A control meant for one platform is offered only where that platform is
// positively identified, so anything unrecognised answers false.
export function isWindows(ua) {
  return userAgent(ua).includes('Windows NT');
}

export function isLinux(ua) {
  const text = userAgent(ua);
  return text.includes('Linux') && !text.includes('Android');
}

// The text to show for a rejected bridge call. The bridge rejects with the
// command's plain error text; anything else (a thrown Error) is reduced to
// its message so callers can prefix it uniformly.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Calls fn and always hands back a promise, so a bridge method that throws
// synchronously still reaches the caller as a rejection.
function promised(fn) {
  return new Promise((resolve) => resolve(fn()));
}

function method(owner, name) {
  return owner && typeof owner[name] === 'function' ? owner[name].bind(owner) : null;
}

// Looks the bridge up on `root` (the page's global object). Answers
// {ok: false, error} with the status-line text when the page cannot run,
// otherwise {ok: true, ...} with each host service, or null where the host
// lacks it.
export function connectBridge(root = globalThis) {
  const bridge = root ? root.ferrovane : undefined;
  if (bridge === undefined || bridge === null) {
    return { ok: false, error: `Error: ${BRIDGE_NAME} not found` };
  }
  const rawInvoke = method(bridge, 'invoke');
  if (!rawInvoke) return { ok: false, error: 'Error: invoke not available' };
  const rawListen = method(bridge, 'listen');
  const rawOpenFolder = method(bridge.dialog, 'openFolder');
  const rawVersion = method(bridge.app, 'getVersion');
  const autostart = bridge.autostart;
  const hasAutostart = ['isEnabled', 'enable', 'disable'].every((name) => method(autostart, name));
  const rawFocus = method(bridge.window, 'setFocus');

  return {
    ok: true,
    invoke: (command, args) => promised(() => rawInvoke(command, args ?? {})),
    listen: rawListen ? (event, handler) => promised(() => rawListen(event, handler)) : null,
    openFolder: rawOpenFolder ? (title) => promised(() => rawOpenFolder({ title })) : null,
    getVersion: rawVersion ? () => promised(rawVersion) : null,
    autostart: hasAutostart
      ? {
          isEnabled: () => promised(() => autostart.isEnabled()),
          enable: () => promised(() => autostart.enable()),
          disable: () => promised(() => autostart.disable()),
        }
      : null,
    focusWindow: rawFocus ? () => promised(rawFocus) : null,
  };
}

// The folder picker. Never rejects: a missing or failing dialog is explained
// in a message box and the caller gets null, as for a cancelled choice.
export async function pickFolder(link, title, { alert = globalThis.alert, log = console } = {}) {
  if (!link || !link.openFolder) {
    alert(
      'Could not open the folder picker: this build is missing the dialog plugin. ' +
        'Reinstall or update FerroVane, then try again.',
    );
    return null;
  }
  try {
    const chosen = await link.openFolder(title);
    return typeof chosen === 'string' ? chosen : null;
  } catch (err) {
    log.error('Dialog error:', err);
    alert(
      `Could not open the folder picker: ${errorText(err)}\n\n` +
        'Try again, or check that the folder still exists.',
    );
    return null;
  }
}
