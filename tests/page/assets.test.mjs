// The page's static files: every id the scripts look up exists, and nothing
// in them needs what the window's content security policy forbids.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';

const src = new URL('../../src/', import.meta.url);
const read = (path) => readFileSync(new URL(path, src), 'utf8');
const html = read('index.html');
const css = read('styles.css');

const IDS = [
  'btn-add-job', 'job-list', 'btn-backup-all', 'btn-settings', 'detail-panel', 'detail-empty',
  'detail-empty-title', 'detail-empty-hint', 'cloud-modal', 'cloud-provider', 'cloud-name',
  'cloud-folder', 'cloud-cancel-btn', 'cloud-connect-btn', 'restore-modal', 'restore-job-name',
  'restore-location', 'restore-custom-path', 'restore-custom-path-input', 'btn-browse-restore',
  'restore-conflict', 'restore-progress-section', 'restore-progress-fill', 'restore-progress-text',
  'restore-progress-files', 'restore-progress-file', 'btn-restore-cancel-running',
  'btn-restore-cancel', 'btn-restore-start', 'delete-confirm-overlay', 'delete-confirm-text',
  'delete-confirm-no', 'delete-confirm-yes', 'ransomware-modal', 'ransomware-message',
  'ransomware-reasons', 'ransomware-abort', 'ransomware-proceed', 'status',
];

test('the document holds every element id exactly once', () => {
  for (const id of IDS) {
    const count = html.split(`id="${id}"`).length - 1;
    assert.equal(count, 1, `id ${id}`);
  }
});

test('the document loads only same-origin files and no inline script', () => {
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.equal(scripts.length, 1);
  const [, attrs, body] = scripts[0];
  assert.match(attrs, /type="module"/);
  assert.match(attrs, /src="main\.js"/);
  assert.equal(body.trim(), '');
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i, 'no inline event handler attributes');
  assert.doesNotMatch(html, /<style\b/i);
  assert.doesNotMatch(html, /(src|href)="(https?:)?\/\//i);
  assert.match(html, /<link rel="stylesheet" href="styles\.css">/);
  assert.match(html, /<html lang="en">/);
  assert.match(html, /<title>FerroVane<\/title>/);
});

test('the style sheet loads nothing from outside the page', () => {
  assert.doesNotMatch(css, /@import/);
  const urls = [...css.matchAll(/url\(\s*['"]?([^'")]+)/g)].map((m) => m[1]);
  assert.deepEqual(urls.sort(), [
    'fonts/archivo.woff2',
    'fonts/instrument-serif.woff2',
    'fonts/plex-mono-600.woff2',
    'fonts/plex-mono.woff2',
    'fonts/symbols.woff2',
  ]);
});

test('the scripts import only relative modules and never inject markup from data', () => {
  const files = ['main.js', ...readdirSync(new URL('js/', src)).map((f) => `js/${f}`)];
  for (const file of files.filter((f) => f.endsWith('.js'))) {
    const text = read(file);
    for (const m of text.matchAll(/^import .* from '([^']+)';$/gm)) {
      assert.match(m[1], /^\.\.?\//, `${file} imports ${m[1]}`);
    }
    assert.doesNotMatch(text, /\beval\(|new Function\(/, file);
    // The one place that builds markup escapes what goes into it.
    for (const m of text.matchAll(/innerHTML\s*=([^;]+);/g)) {
      for (const part of m[1].matchAll(/\$\{([^}]+)\}/g)) {
        assert.match(part[1], /^escapeHtml\(/, `${file}: ${part[1]}`);
      }
    }
  }
});

// Every class the scripts put on elements has a rule in the style sheet.
const CLASSES = [
  'add-b-plain', 'add-def', 'add-defaults', 'add-defaults-h', 'add-defaults-note',
  'add-defaults-row', 'add-detail', 'add-error', 'add-foot', 'add-panel', 'add-pick', 'add-pick-d',
  'add-pick-t', 'add-pick-tag', 'add-picks', 'add-q', 'add-row', 'add-row-c', 'add-row-h',
  'add-row-n', 'add-stage', 'add-step', 'add-steps', 'add-sub', 'app-layout', 'bad', 'btn-add',
  'btn-backup-all', 'btn-browse', 'btn-cancel', 'btn-danger', 'btn-primary', 'btn-secondary',
  'btn-settings-icon', 'delete-confirm-msg', 'detail-content', 'detail-empty', 'detail-empty-hint',
  'detail-empty-title', 'detail-panel', 'done', 'dp', 'dp-acts', 'dp-arrow', 'dp-b', 'dp-b-cancel',
  'dp-b-quiet', 'dp-b-run', 'dp-bar', 'dp-bar-fill', 'dp-kpi', 'dp-kpi-k', 'dp-kpi-v', 'dp-kpis',
  'dp-layer', 'dp-layer-d', 'dp-layer-m', 'dp-layer-s', 'dp-layer-t', 'dp-none', 'dp-none-h',
  'dp-none-t', 'dp-pill', 'dp-plate', 'dp-progress', 'dp-progress-f', 'dp-progress-l', 'dp-route',
  'dp-sect', 'dp-sect-r', 'dp-stack', 'dp-status', 'dp-title', 'form-group', 'grow', 'hidden',
  'indeterminate', 'is-fail', 'is-off', 'is-ok', 'is-warn', 'job-list', 'logo', 'logo-icon',
  'logo-text', 'modal', 'modal-actions', 'modal-overlay', 'modal-sm', 'never', 'ob', 'ob-card',
  'ob-card-b', 'ob-card-t', 'ob-cards', 'ob-foot', 'ob-skip', 'ob-sub', 'ob-title', 'on',
  'path-input', 'progress-bar', 'progress-current', 'progress-files-text', 'progress-fill',
  'progress-percent', 'progress-stats', 'risk-reasons', 'risk-reasons-list', 'sb-ago', 'sb-band',
  'sb-day', 'sb-empty', 'sb-empty-h', 'sb-empty-t', 'sb-name', 'sb-row', 'sb-top', 'set-acts',
  'set-area', 'set-b-cancel', 'set-b-danger', 'set-b-save', 'set-body', 'set-browse', 'set-danger',
  'set-danger-d', 'set-danger-t', 'set-day', 'set-days', 'set-errors', 'set-head', 'set-hint',
  'set-in', 'set-in-num', 'set-in-time', 'set-pane', 'set-panel', 'set-rail', 'set-rail-a',
  'set-rail-n', 'set-rail-w', 'set-row', 'set-row-c', 'set-row-h', 'set-row-l', 'set-row-n',
  'set-row-off', 'set-sect-h', 'set-sel', 'set-sub', 'set-tag', 'set-tag-plat', 'set-tag-soon',
  'set-title', 'set-toggle', 'set-toggle-track', 'set-toggle-txt', 'set-unit', 'set-warn',
  'sidebar', 'sidebar-footer', 'sidebar-header', 'status-bar', 'status-error', 'status-warning',
  'toast', 'toast-container', 'toast-error', 'toast-info', 'toast-message', 'toast-show',
  'toast-success', 'toast-title', 'toast-warning', 'top', 'warn',
];

test('the style sheet styles every class the page uses', () => {
  for (const name of CLASSES) {
    assert.match(css, new RegExp(`\\.${name}([^a-zA-Z0-9_-]|$)`, 'm'), name);
  }
  for (const state of ['fail', 'warn', 'ok', 'quiet', 'none', 'unknown']) {
    assert.ok(css.includes(`.sb-day[data-state='${state}']`), state);
  }
});

test('the style sheet declares its design tokens once on the root', () => {
  const root = css.match(/:root\s*{([^}]*)}/)[1];
  const tokens = [...root.matchAll(/(--[a-z-]+):/g)].map((m) => m[1]);
  assert.equal(new Set(tokens).size, tokens.length);
  for (const [token, value] of [
    ['--bg-base', '#131311'], ['--accent', '#d9a441'], ['--error', '#cc6e5b'],
    ['--sidebar-width', '254px'], ['--transition', '0.15s ease'],
  ]) {
    assert.match(root, new RegExp(`${token}: ${value};`), token);
  }
  const used = new Set([...css.matchAll(/var\((--[a-z-]+)\)/g)].map((m) => m[1]));
  for (const name of used) assert.ok(tokens.includes(name), `undefined token ${name}`);
});
