import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as api from '../../src/js/api.js';

test('wrappers refuse until an invoke function is set', async () => {
  await assert.rejects(api.getJobs(), {
    message: 'invoke is not configured — call setInvoke() first',
  });
  await assert.rejects(api.installUpdate(), /setInvoke\(\) first/);
});

test('wrappers name their command and arguments', async () => {
  const calls = [];
  api.setInvoke((command, args) => {
    calls.push(args === undefined ? [command] : [command, args]);
    return Promise.resolve(null);
  });
  const job = { id: 'j1', name: 'Docs' };
  await api.getJobs();
  await api.createJob('Docs', '/src', '');
  await api.createJob('Docs', '/src', '/dst');
  await api.updateJob(job);
  await api.deleteJob('j1');
  await api.getBackupHistory('j1', 500);
  await api.getHealthSummary();
  await api.startBackup('j1', '');
  await api.startBackup('j1', 'manual');
  await api.cancelBackup('j1');
  await api.checkForUpdate();
  await api.installUpdate();
  assert.deepEqual(calls, [
    ['get_jobs'],
    ['create_job', { name: 'Docs', sourcePath: '/src', destinationPath: null }],
    ['create_job', { name: 'Docs', sourcePath: '/src', destinationPath: '/dst' }],
    ['update_job', { job }],
    ['delete_job', { jobId: 'j1' }],
    ['get_backup_history', { jobId: 'j1', limit: 500 }],
    ['get_health_summary'],
    ['start_backup', { jobId: 'j1', backupType: null }],
    ['start_backup', { jobId: 'j1', backupType: 'manual' }],
    ['cancel_backup', { jobId: 'j1' }],
    ['check_for_update'],
    ['install_update'],
  ]);
});
