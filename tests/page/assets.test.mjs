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
