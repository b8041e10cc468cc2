import { test } from 'node:test';
import assert from 'node:assert/strict';
import { progressView, MAX_PATH } from '../../src/js/progress.js';

test('progressView computes the percentage from the counts', () => {
  const cases = [
    [{ current: 1, total: 8 }, 13, '13% · 1 of 8 files'],
    [{ current: 12, total: 10 }, 100, '100% · 12 of 10 files'],
    [{ current: 3, total: 3 }, 100, '100% · 3 of 3 files'],
    [{ current: 0, total: 500 }, 0, '0% · 0 of 500 files'],
    [{ current: 29, total: 200 }, 15, '15% · 29 of 200 files'], // 14.5 goes up
    [{ current: '250', total: '1000', percentage: 99 }, 25, '25% · 250 of 1000 files'],
  ];
  for (const [payload, percent, label] of cases) {
    const view = progressView(payload);
    assert.equal(view.percent, percent, JSON.stringify(payload));
    assert.equal(view.label, label, JSON.stringify(payload));
  }
});

test('progressView reports an unknown total as scanning', () => {
  const cases = [
    [{ current: 5, total: 0 }, 'Scanning… 5 files so far'],
    [undefined, 'Scanning… 0 files so far'],
    [null, 'Scanning… 0 files so far'],
    [{}, 'Scanning… 0 files so far'],
    [{ current: 7 }, 'Scanning… 7 files so far'],
    [{ current: 'x', total: Infinity }, 'Scanning… 0 files so far'],
    [{ current: undefined, total: 10 }, 'Scanning… 0 files so far'],
  ];
  for (const [payload, label] of cases) {
    const view = progressView(payload);
    assert.equal(view.percent, null, JSON.stringify(payload));
    assert.equal(view.label, label, JSON.stringify(payload));
  }
});

test('progressView shortens long paths from the front', () => {
  assert.equal(MAX_PATH, 48);
  assert.equal(progressView({ fileName: '' }).detail, '');
  assert.equal(progressView({}).detail, '');
  assert.equal(progressView({ fileName: 'a.txt' }).detail, 'a.txt');

  const exact = 'd/'.repeat(23) + 'ab'; // 48 characters
  assert.equal(exact.length, 48);
  assert.equal(progressView({ fileName: exact }).detail, exact);

  const longer = 'xy' + 'd/'.repeat(23) + 'c'; // 49 characters
  const detail = progressView({ fileName: longer }).detail;
  assert.equal(detail.length, 48);
  assert.equal(detail, '…' + longer.slice(2));

  // The cloud mark is the first thing lost.
  const cloud = '☁ ' + 'photos/2024/'.repeat(4) + 'IMG_0001.jpg';
  const shown = progressView({ fileName: cloud }).detail;
  assert.ok(shown.startsWith('…') && !shown.includes('☁'));
  assert.ok(shown.endsWith('IMG_0001.jpg'));
  assert.equal(shown.length, 48);
});
