import { test } from 'node:test';
import assert from 'node:assert/strict';
import { escapeHtml, formatBytes, timeAgo } from '../../src/js/format.js';

test('escapeHtml makes markup and quotes literal', () => {
  const cases = [
    ['<b>bold</b>', '&lt;b&gt;bold&lt;/b&gt;'],
    [`say "hi" & 'bye'`, 'say &quot;hi&quot; &amp; &#39;bye&#39;'],
    ['a\u00a0b', 'a&nbsp;b'],
    [null, ''],
    [undefined, ''],
    [42, '42'],
    ['&amp;', '&amp;amp;'],
  ];
  for (const [input, expected] of cases) {
    assert.equal(escapeHtml(input), expected, `escapeHtml(${JSON.stringify(input)})`);
  }
  // Inside an attribute value neither quote kind can close it.
  const attr = escapeHtml(`x" onclick='y'`);
  assert.ok(!attr.includes('"') && !attr.includes("'"));
});

test('formatBytes uses units of 1024 with one decimal from KB on', () => {
  const TB = 1024 ** 4;
  const cases = [
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1_048_575, '1024.0 KB'],
    [1_048_576, '1.0 MB'],
    [1_073_741_824, '1.0 GB'],
    [5 * TB, '5.0 TB'],
    [2048 * TB, '2048.0 TB'],
    [1024 * 1.25, '1.3 KB'], // exactly halfway goes up
    [1024 * 1.75, '1.8 KB'],
    [0.5, '1 B'],
  ];
  for (const [bytes, expected] of cases) {
    assert.equal(formatBytes(bytes), expected, `formatBytes(${bytes})`);
  }
});

test('timeAgo buckets seconds into relative texts', () => {
  const now = Date.UTC(2025, 5, 15, 12, 0, 0);
  const ago = (s) => new Date(now - s * 1000).toISOString();
  const cases = [
    [0, 'just now'],
    [59, 'just now'],
    [60, '1m ago'],
    [3599, '59m ago'],
    [3600, '1h ago'],
    [86399, '23h ago'],
    [86400, 'Yesterday'],
    [172799, 'Yesterday'],
    [172800, '2d ago'],
    [604799, '6d ago'],
    [-60, 'just now'],
  ];
  for (const [seconds, expected] of cases) {
    assert.equal(timeAgo(ago(seconds), now), expected, `${seconds}s ago`);
  }
  const weekOld = new Date(now - 604800 * 1000);
  assert.equal(timeAgo(weekOld.toISOString(), now), weekOld.toLocaleDateString());
});

test('timeAgo rounds partial seconds down and accepts RFC 3339 offsets', () => {
  const now = Date.UTC(2025, 0, 2, 0, 0, 0);
  assert.equal(timeAgo('2025-01-01T23:59:00.500+00:00', now), 'just now'); // 59.5 s
  assert.equal(timeAgo('2025-01-01T23:00:00+00:00', now), '1h ago');
  assert.equal(timeAgo(new Date(now - 120_000), new Date(now)), '2m ago');
});
