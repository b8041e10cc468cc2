import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isJobRunning, latestRun, resetState, selectedJob, state } from '../../src/js/state.js';

test('state helpers read the shared state and reset restores it', () => {
  assert.deepEqual(state.jobs, []);
  assert.equal(state.currentBackupType, 'manual');
  assert.equal(selectedJob(), null);

  state.jobs = [{ id: 'a' }, { id: 'b' }];
  state.selectedJobId = 'b';
  state.historyByJob.set('a', [{ id: 'r2' }, { id: 'r1' }]);
  state.currentBackupJobId = 'a';
  state.isBackupRunning = true;
  assert.deepEqual(selectedJob(), { id: 'b' });
  assert.deepEqual(latestRun('a'), { id: 'r2' });
  assert.equal(latestRun('b'), null);
  assert.equal(isJobRunning('a'), true);
  assert.equal(isJobRunning('b'), false);
  assert.equal(isJobRunning(null), false);

  resetState();
  assert.deepEqual(state.jobs, []);
  assert.equal(state.selectedJobId, null);
  assert.equal(state.currentBackupJobId, null);
  assert.equal(state.isBackupRunning, false);
  assert.equal(state.historyByJob.size, 0);
  assert.equal(isJobRunning('a'), false);
});
