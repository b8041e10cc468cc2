// House rules of the page, read from its sources: one door to the native
// side, one owner of the page state, no markup built from text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';

const ROOT = new URL('../../src/', import.meta.url).pathname;

function sources() {
  const files = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.name.endsWith('.js')) files.push(path);
    }
  };
  walk(ROOT);
  return files.map((path) => ({ name: relative(ROOT, path), text: readFileSync(path, 'utf8') }));
}

// platform.js finds the bridge and main.js hands its invocation to api.js;
// no other module reaches the bridge or calls an invocation it holds.
test('only api.js calls the bridge invocation', () => {
  const offenders = sources()
    .filter(({ name }) => name !== 'js/api.js' && name !== 'js/platform.js')
    .filter(({ text }) => /\.invoke\s*\(|\b(window|globalThis|self)\.ferrovane\b|\bwindow\.webkit\b/.test(text))
    .map(({ name }) => name);
  assert.deepEqual(offenders, []);
});

test('only the controller imports the page state', () => {
  const offenders = sources()
    .filter(({ name }) => name !== 'main.js')
    .filter(({ text }) => /from\s+['"][./]*(js\/)?state\.js['"]/.test(text))
    .map(({ name }) => name);
  assert.deepEqual(offenders, []);
});

test('no module writes markup from text', () => {
  const offenders = sources()
    .filter(({ text }) => /\b(innerHTML|outerHTML|insertAdjacentHTML|document\.write)\b/.test(text))
    .map(({ name }) => name);
  assert.deepEqual(offenders, []);
});
