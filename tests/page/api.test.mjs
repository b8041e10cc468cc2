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
  const cases = [
    [() => api.getJobs(), ['get_jobs']],
    [() => api.createJob('Docs', '/src', ''), ['create_job', { name: 'Docs', sourcePath: '/src', destinationPath: null }]],
    [() => api.createJob('Docs', '/src', '/dst'), ['create_job', { name: 'Docs', sourcePath: '/src', destinationPath: '/dst' }]],
    [() => api.updateJob(job), ['update_job', { job }]],
    [() => api.deleteJob('j1'), ['delete_job', { jobId: 'j1' }]],
    [() => api.getBackupHistory('j1', 500), ['get_backup_history', { jobId: 'j1', limit: 500 }]],
    [() => api.getBackupHistory(), ['get_backup_history', { jobId: null, limit: null }]],
    [() => api.getHealthSummary(), ['get_health_summary']],
    [() => api.estimateBackup('j1'), ['estimate_backup', { jobId: 'j1' }]],
    [() => api.startBackup('j1', ''), ['start_backup', { jobId: 'j1', backupType: null }]],
    [() => api.startBackup('j1', 'auto'), ['start_backup', { jobId: 'j1', backupType: 'auto' }]],
    [() => api.cancelBackup('j1'), ['cancel_backup', { jobId: 'j1' }]],
    [() => api.startAllBackups(), ['start_all_backups']],
    [() => api.verifyBackup('j1'), ['verify_backup', { jobId: 'j1' }]],
    [() => api.ransomwareAcknowledge('j1', 'proceed'), ['ransomware_acknowledge', { jobId: 'j1', action: 'proceed' }]],
    [
      () => api.startRestore('j1', null, 'keep_both', null),
      ['start_restore', { jobId: 'j1', restoreTo: null, conflictResolution: 'keep_both', encryptionPassword: null }],
    ],
    [
      () => api.startRestore('j1', '/tmp/out', 'skip_newer', ''),
      ['start_restore', { jobId: 'j1', restoreTo: '/tmp/out', conflictResolution: 'skip_newer', encryptionPassword: '' }],
    ],
    [() => api.cancelRestore('j1'), ['cancel_restore', { jobId: 'j1' }]],
    [() => api.startWatchingJob('j1'), ['start_watching_job', { jobId: 'j1' }]],
    [() => api.stopWatchingJob('j1'), ['stop_watching_job', { jobId: 'j1' }]],
    [() => api.startScheduler('j1'), ['start_scheduler', { jobId: 'j1' }]],
    [() => api.stopScheduler('j1'), ['stop_scheduler', { jobId: 'j1' }]],
    [() => api.connectCloudProvider('google_drive'), ['connect_cloud_provider', { provider: 'google_drive' }]],
    [
      () => api.addCloudDestination('j1', 'google_drive', 'Drive', '/FerroVane', 'tok'),
      [
        'add_cloud_destination',
        { jobId: 'j1', provider: 'google_drive', name: 'Drive', folderPath: '/FerroVane', refreshToken: 'tok' },
      ],
    ],
    [() => api.getDesktopNotifications(), ['get_desktop_notifications']],
    [() => api.toggleDesktopNotifications(false), ['toggle_desktop_notifications', { enabled: false }]],
    [() => api.getRansomwareProtection(), ['get_ransomware_protection']],
    [() => api.toggleRansomwareProtection(true), ['toggle_ransomware_protection', { enabled: true }]],
    [() => api.resetSettings(), ['reset_settings']],
    [() => api.getStartupWarnings(), ['get_startup_warnings']],
    [() => api.checkForUpdate(), ['check_for_update']],
    [() => api.installUpdate(), ['install_update']],
  ];
  for (const [call, expected] of cases) {
    calls.length = 0;
    await call();
    assert.deepEqual(calls, [expected]);
  }
});
