import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bandSummary, buildBand, dayKey } from '../../src/js/runband.js';

// Zones with and without daylight saving; Santiago moves its clocks at
// midnight, so one of its local midnights does not exist.
const ZONES = ['UTC', 'America/New_York', 'Europe/Berlin', 'Pacific/Auckland', 'America/Santiago', 'Asia/Kolkata'];

function inZone(zone, fn) {
  const previous = process.env.TZ;
  process.env.TZ = zone;
  try {
    fn();
  } finally {
    if (previous === undefined) delete process.env.TZ;
    else process.env.TZ = previous;
  }
}

// A local wall-clock time in the current zone, as the native side writes it.
const local = (y, m, d, h = 12, min = 0, s = 0) => new Date(y, m - 1, d, h, min, s).toISOString();
const record = (startedAt, status = 'success', filesCopied = 1) => ({ startedAt, status, filesCopied });

// The calendar day after a YYYY-MM-DD key, computed without any zone.
function nextKey(key) {
  const [y, m, d] = key.split('-').map(Number);
  const next = new Date(Date.UTC(y, m - 1, d + 1));
  return next.toISOString().slice(0, 10);
}

function assertConsecutive(cells, todayKey, label) {
  assert.equal(cells.length, 30, label);
  assert.equal(cells.at(-1).date, todayKey, label);
  for (let i = 1; i < cells.length; i++) {
    assert.equal(cells[i].date, nextKey(cells[i - 1].date), `${label}: cell ${i}`);
  }
}

test('without records every day is unknown, never "did not run"', () => {
  for (const zone of ZONES) {
    inZone(zone, () => {
      const now = new Date(2025, 5, 15, 9, 0);
      const cells = buildBand([], now);
      assertConsecutive(cells, '2025-06-15', zone);
      assert.ok(cells.every((c) => c.state === 'unknown' && c.runs === 0), zone);
      assert.deepEqual(bandSummary(cells), { ran: 0, total: 30, unknown: 30 });
    });
  }
});

test('one run ten days ago: older days unknown, that day ok, later days none', () => {
  for (const zone of ZONES) {
    inZone(zone, () => {
      const now = new Date(2025, 5, 15, 9, 0);
      const cells = buildBand([record(local(2025, 6, 5, 14, 30))], now);
      const states = cells.map((c) => c.state);
      assert.deepEqual(states.slice(0, 19), Array(19).fill('unknown'), zone);
      assert.deepEqual(cells[19], { date: '2025-06-05', state: 'ok', runs: 1 }, zone);
      assert.deepEqual(states.slice(20), Array(10).fill('none'), zone);
      assert.deepEqual(bandSummary(cells), { ran: 1, total: 30, unknown: 19 });
    });
  }
});

test('runs fall on their local calendar day, also around midnight', () => {
  for (const zone of ZONES) {
    inZone(zone, () => {
      const now = new Date(2025, 2, 20, 0, 0, 30); // half a minute into the day
      const cells = buildBand(
        [
          record(local(2025, 3, 20, 0, 0, 10)),
          record(local(2025, 3, 19, 23, 59, 59)),
          record(local(2025, 3, 19, 0, 1)),
          record(local(2025, 3, 18, 23, 59)),
        ],
        now,
      );
      const byDate = Object.fromEntries(cells.map((c) => [c.date, c.runs]));
      assert.equal(byDate['2025-03-20'], 1, zone);
      assert.equal(byDate['2025-03-19'], 2, zone);
      assert.equal(byDate['2025-03-18'], 1, zone);
      assert.equal(cells.at(-1).date, '2025-03-20', zone);
    });
  }
});

test('thirty distinct consecutive days across daylight-saving changes', () => {
  // [zone, today, local hour and minute of "now"]; each 30-day window holds a change.
  const cases = [
    ['America/New_York', '2025-03-12', 8, 0], // clocks forward 9 March
    ['America/New_York', '2025-11-04', 23, 30], // clocks back 2 November
    ['Europe/Berlin', '2025-04-02', 0, 30], // forward 30 March
    ['Europe/Berlin', '2025-10-28', 1, 0], // back 26 October
    ['America/Santiago', '2025-09-10', 0, 30], // midnight skipped 7 September
    ['America/Santiago', '2025-04-07', 12, 0], // midnight repeated 6 April
    ['Pacific/Auckland', '2025-04-08', 23, 59], // back 6 April
  ];
  for (const [zone, today, hour, minute] of cases) {
    inZone(zone, () => {
      const [y, m, d] = today.split('-').map(Number);
      const now = new Date(y, m - 1, d, hour, minute);
      const records = [record(local(y, m, d - 20, 0, 30)), record(local(y, m, d - 3, 23, 30), 'failed')];
      const cells = buildBand(records, now);
      assertConsecutive(cells, today, `${zone} ${today}`);
      assert.equal(cells.filter((c) => c.runs > 0).length, 2, `${zone} ${today}`);
    });
  }
});

test('the most severe run of a day decides its state; a stopped run ranks lowest', () => {
  const day = (hour) => local(2025, 6, 14, hour);
  const cases = [
    ['failed then success', [record(day(9), 'failed'), record(day(10), 'success', 4)], 'fail'],
    ['success then failed', [record(day(9), 'success', 4), record(day(10), 'failed')], 'fail'],
    ['errors then success', [record(day(9), 'partial_failure', 2), record(day(10), 'success', 3)], 'warn'],
    ['stopped then copied', [record(day(9), 'cancelled', 5), record(day(10), 'success', 3)], 'ok'],
    ['only stopped', [record(day(9), 'cancelled', 5)], 'quiet'],
    ['nothing copied', [record(day(9), 'success', 0)], 'quiet'],
    ['copied', [record(day(9), 'success', 2)], 'ok'],
    ['count missing', [{ startedAt: day(9), status: 'success' }], 'quiet'],
  ];
  inZone('Europe/Berlin', () => {
    for (const [label, records, expected] of cases) {
      const cells = buildBand(records, new Date(2025, 5, 15, 12));
      const cell = cells.find((c) => c.date === '2025-06-14');
      assert.equal(cell.state, expected, label);
      assert.equal(cell.runs, records.length, label);
    }
  });
});

test('unreadable and future start times have no cell', () => {
  inZone('UTC', () => {
    const now = new Date(2025, 5, 15, 12);
    const future = buildBand([record('2025-07-01T10:00:00Z')], now);
    assert.ok(future.every((c) => c.state === 'unknown'));

    const unreadable = [{ status: 'success', filesCopied: 1 }, record('not a time'), record(null), record(42)];
    assert.ok(buildBand(unreadable, now).every((c) => c.state === 'unknown'));

    const mixed = buildBand([record('garbage'), record(local(2025, 6, 15, 8))], now);
    assert.deepEqual(mixed.at(-1), { date: '2025-06-15', state: 'ok', runs: 1 });
    assert.deepEqual(bandSummary(mixed), { ran: 1, total: 30, unknown: 29 });
  });
});

test('dayKey pads every part and the day count can change', () => {
  inZone('UTC', () => {
    assert.equal(dayKey(new Date(987, 0, 5)), '0987-01-05');
    assert.equal(buildBand([], Date.UTC(2025, 0, 3, 12), 5).map((c) => c.date).join(' '),
      '2024-12-30 2024-12-31 2025-01-01 2025-01-02 2025-01-03');
  });
});
