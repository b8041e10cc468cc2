// The font files the style sheet loads are in place (scripts/fonts.sh puts
// them there at set-up) and ship with their licence text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const fonts = new URL('../../src/fonts/', import.meta.url);

test('the four fonts are WOFF2 files', () => {
  for (const name of ['archivo.woff2', 'plex-mono.woff2', 'plex-mono-600.woff2', 'instrument-serif.woff2']) {
    const bytes = readFileSync(new URL(name, fonts));
    assert.equal(bytes.subarray(0, 4).toString('latin1'), 'wOF2', name);
    assert.ok(bytes.length > 4096, name);
  }
});

test('the licence text names each typeface and carries the full licence', () => {
  const text = readFileSync(new URL('OFL.txt', fonts), 'utf8');
  for (const family of ['Archivo', 'IBM Plex Mono', 'Instrument Serif']) {
    assert.match(text, new RegExp(`== ${family}\\n.*Copyright`), family);
  }
  assert.match(text, /SIL OPEN FONT LICENSE Version 1\.1 - 26 February 2007/);
  assert.match(text, /PREAMBLE/);
  assert.match(text, /5\) The Font Software, modified or unmodified/);
  assert.match(text, /OTHER DEALINGS IN THE FONT SOFTWARE\.\s*$/);
});
