// The font files the style sheet loads are in place (scripts/fonts.sh puts
// them there at set-up), ship with their licence text, and between them draw
// every character the page can show, so no text depends on the desktop's own
// fonts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { brotliDecompressSync } from 'node:zlib';

const src = new URL('../../src/', import.meta.url);
const fonts = new URL('fonts/', src);
const TEXT_FACES = ['archivo.woff2', 'plex-mono.woff2', 'plex-mono-600.woff2', 'instrument-serif.woff2'];

// Symbols the native side puts into texts the page shows: the icons of its
// run notices (started by hand, automatically, on schedule; complete; with
// errors; cancelled) and the mark of a cloud upload's file name.
const NATIVE_SYMBOLS = ['\u25b6', '\u{1f504}', '\u23f0', '\u2713', '\u26a0', '\u23f9', '\u2601'];

function uintBase128(bytes, at) {
  let value = 0;
  for (let i = 0; i < 5; i++) {
    const byte = bytes[at.offset++];
    value = value * 128 + (byte & 0x7f);
    if ((byte & 0x80) === 0) return value;
  }
  throw new Error('bad UIntBase128');
}

// The code points of a WOFF2 file's character map (formats 4 and 12).
function codePoints(name) {
  const file = readFileSync(new URL(name, fonts));
  assert.equal(file.toString('latin1', 0, 4), 'wOF2', name);
  const count = file.readUInt16BE(12);
  const compressed = file.readUInt32BE(20);
  const at = { offset: 48 };
  const tables = [];
  for (let i = 0; i < count; i++) {
    const flags = file[at.offset++];
    const tagIndex = flags & 0x3f;
    if (tagIndex === 63) at.offset += 4;
    const transform = flags >> 6;
    const length = uintBase128(file, at);
    // glyf (10) and loca (11) are transformed unless marked 3; the rest only
    // when marked other than 0.
    const transformed = tagIndex === 10 || tagIndex === 11 ? transform !== 3 : transform !== 0;
    tables.push({ tagIndex, length: transformed ? uintBase128(file, at) : length });
  }
  const data = brotliDecompressSync(file.subarray(at.offset, at.offset + compressed));
  let offset = 0;
  let cmap = null;
  for (const table of tables) {
    if (table.tagIndex === 0) cmap = data.subarray(offset, offset + table.length);
    offset += table.length;
  }
  assert.ok(cmap, `${name} has a character map`);
  const points = new Set();
  for (let i = 0; i < cmap.readUInt16BE(2); i++) {
    const sub = cmap.subarray(cmap.readUInt32BE(4 + i * 8 + 4));
    const format = sub.readUInt16BE(0);
    if (format === 4) {
      const segments = sub.readUInt16BE(6) / 2;
      for (let s = 0; s < segments; s++) {
        const end = sub.readUInt16BE(14 + s * 2);
        const start = sub.readUInt16BE(16 + segments * 2 + s * 2);
        const delta = sub.readInt16BE(16 + segments * 4 + s * 2);
        const rangeAt = 16 + segments * 6 + s * 2;
        const range = sub.readUInt16BE(rangeAt);
        for (let c = start; c <= end && c !== 0xffff; c++) {
          const glyph = range === 0 ? (c + delta) & 0xffff : sub.readUInt16BE(rangeAt + range + (c - start) * 2);
          if (glyph !== 0) points.add(c);
        }
      }
    } else if (format === 12) {
      for (let g = 0; g < sub.readUInt32BE(12); g++) {
        for (let c = sub.readUInt32BE(16 + g * 12); c <= sub.readUInt32BE(20 + g * 12); c++) points.add(c);
      }
    }
  }
  return points;
}

// Every character beyond ASCII in the page's own files (comments left out),
// written out or as a \u escape in a script.
function pageCharacters() {
  const files = ['index.html', 'styles.css', 'main.js'];
  const walk = (dir) => {
    for (const entry of readdirSync(new URL(dir, src), { withFileTypes: true })) {
      if (entry.isDirectory()) walk(`${dir}${entry.name}/`);
      else if (entry.name.endsWith('.js')) files.push(`${dir}${entry.name}`);
    }
  };
  walk('js/');
  const found = new Set();
  for (const file of files) {
    const text = readFileSync(new URL(file, src), 'utf8')
      .replace(/\/\*[\s\S]*?\*\//g, '')
      .replace(/<!--[\s\S]*?-->/g, '')
      .replace(/^\s*\/\/.*$/gm, '')
      .replace(/\\u\{([0-9a-fA-F]+)\}|\\u([0-9a-fA-F]{4})/g, (_, long, short) =>
        String.fromCodePoint(Number.parseInt(long ?? short, 16)),
      );
    for (const char of text) if (char.codePointAt(0) > 0x7e) found.add(char);
  }
  return found;
}

const hex = (c) => `U+${c.toString(16).toUpperCase().padStart(4, '0')}`;

test('the font files are WOFF2 files', () => {
  for (const name of [...TEXT_FACES, 'symbols.woff2']) {
    const bytes = readFileSync(new URL(name, fonts));
    assert.equal(bytes.subarray(0, 4).toString('latin1'), 'wOF2', name);
  }
});

test('each face with the symbol font draws every character the page can show', () => {
  const symbols = codePoints('symbols.woff2');
  const wanted = [...pageCharacters(), ...NATIVE_SYMBOLS].map((char) => char.codePointAt(0));
  assert.ok(wanted.includes(0x2014) && wanted.includes(0x2192), 'the scan finds the page texts');
  for (const face of TEXT_FACES) {
    const own = codePoints(face);
    const missing = wanted.filter((c) => !own.has(c) && !symbols.has(c));
    assert.deepEqual(missing.map(hex), [], face);
  }
});

test('the symbol font is asked for exactly the characters it has', () => {
  const css = readFileSync(new URL('styles.css', src), 'utf8');
  const rule = css.match(/@font-face\s*{[^}]*'FerroVaneSymbols'[^}]*}/);
  assert.ok(rule, 'the symbol font has its @font-face rule');
  const range = rule[0].match(/unicode-range:\s*([^;]+);/)[1];
  const listed = range.split(',').map((part) => Number.parseInt(part.trim().replace(/^U\+/, ''), 16));
  const has = [...codePoints('symbols.woff2')].filter((c) => c > 0x20);
  assert.deepEqual(listed.map(hex).sort(), has.map(hex).sort());
  // Every family list of the page falls back on it before the desktop's fonts.
  for (const list of css.matchAll(/font-family:\s*([^;]+);|--font-[a-z]+:\s*([^;]+);/g)) {
    const families = (list[1] ?? list[2]).split(',').map((f) => f.trim());
    if (families.length > 1) assert.ok(families.includes("'FerroVaneSymbols'"), families.join(', '));
  }
});

test('the licence text names each typeface and carries the full licence', () => {
  const text = readFileSync(new URL('OFL.txt', fonts), 'utf8');
  for (const family of [
    'Archivo',
    'IBM Plex Mono',
    'Instrument Serif',
    'Noto Sans Symbols 2',
    'Noto Emoji',
    'Noto Sans Math',
  ]) {
    assert.match(text, new RegExp(`== ${family}\\n.*Copyright`), family);
  }
  assert.match(text, /fonts\/symbols\.woff2/);
  assert.match(text, /SIL OPEN FONT LICENSE Version 1\.1 - 26 February 2007/);
  assert.match(text, /PREAMBLE/);
  assert.match(text, /5\) The Font Software, modified or unmodified/);
  assert.match(text, /OTHER DEALINGS IN THE FONT SOFTWARE\.\s*$/);
});
