import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as api from '../../src/workbench/api.js';

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

describe('the page\'s commands', () => {
  let calls;
  beforeEach(() => {
    calls = [];
    globalThis.__VELMORA__ = { invoke: async (cmd, args) => { calls.push([cmd, args]); return { answered: cmd }; } };
  });
  afterEach(() => { delete globalThis.__VELMORA__; });

  // The argument records as the native side reads them: most under "args", some as top-level keys.
  const policy = { version: 1, system_prompt_override: null };
  const repos = [{ name: 'web', path: '/p/web', is_primary: true }];
  const cases = [
    [() => api.ptySpawn('/w'), 'pty_spawn', { args: { cwd: '/w' } }],
    [() => api.ptyWrite('p1', 'ls é\r'), 'pty_write', { args: { pty_id: 'p1', data: b64('ls é\r') } }],
    [() => api.ptyResize('p1', 24, 80), 'pty_resize', { args: { pty_id: 'p1', rows: 24, cols: 80 } }],
    [() => api.ptyKill('p1'), 'pty_kill', { args: { pty_id: 'p1' } }],
    [() => api.terminalRegisterTab({ windowId: 'w_1', ptyId: 'p1', cwd: '/w', auto: 'manual', projectId: null }),
      'terminal_register_tab', { args: { window_id: 'w_1', pty_id: 'p1', cwd: '/w', auto: 'manual', project_id: null } }],
    [() => api.terminalUnregisterTab('w_1'), 'terminal_unregister_tab', { args: { window_id: 'w_1' } }],
    [() => api.terminalWorkbenchLoad(), 'terminal_workbench_load', {}],
    [() => api.terminalWorkbenchSave({ version: 1 }), 'terminal_workbench_save', { workbench: { version: 1 } }],
    [() => api.terminalListWorkspaces(), 'terminal_list_workspaces', {}],
    [() => api.terminalPickDirectory(), 'terminal_pick_directory', {}],
    [() => api.terminalBindLocalPath('p2', null, repos), 'terminal_bind_local_path', { args: { project_id: 'p2', root_path: null, repos } }],
    [() => api.ideDetect(), 'ide_detect', {}],
    [() => api.getDefaultIde(), 'get_default_ide', {}],
    [() => api.setDefaultIde('zed'), 'set_default_ide', { ideId: 'zed' }],
    [() => api.ideOpen('zed', '/w'), 'ide_open', { ideId: 'zed', path: '/w' }],
    [() => api.gitRepoStatus('/w'), 'git_repo_status', { args: { workspace_path: '/w' } }],
    [() => api.gitFileStatuses('/w'), 'git_file_statuses', { args: { workspace_path: '/w' } }],
    [() => api.fsReadDir('/w'), 'fs_read_dir', { args: { path: '/w' } }],
    [() => api.fsReadFile('/w/a'), 'fs_read_file', { args: { path: '/w/a' } }],
    [() => api.fsWriteFile('/w/a', 'text'), 'fs_write_file', { args: { path: '/w/a', content: 'text' } }],
    [() => api.fsCreateEntry('/w', 'n', true), 'fs_create_entry', { args: { parent: '/w', name: 'n', is_dir: true } }],
    [() => api.fsRenameEntry('/w/a', 'b'), 'fs_rename_entry', { args: { path: '/w/a', new_name: 'b' } }],
    [() => api.fsDeleteEntry('/w/d', true), 'fs_delete_entry', { args: { path: '/w/d', recursive: true } }],
    [() => api.fsRevealInFinder('/w/a'), 'fs_reveal_in_finder', { args: { path: '/w/a' } }],
    [() => api.hookPolicyGet(), 'hook_policy_get', {}],
    [() => api.hookPolicySave(policy), 'hook_policy_save', { config: policy }],
    [() => api.claudePermissionsGet(), 'claude_permissions_get', {}],
    [() => api.claudePermissionsSave({ allow: ['Read'], deny: [], ask: [] }), 'claude_permissions_save',
      { permissions: { allow: ['Read'], deny: [], ask: [] } }],
    [() => api.aiPolicyGet('/w'), 'ai_policy_get', { repoPath: '/w' }],
    [() => api.aiPolicySave('/w', policy), 'ai_policy_save', { repoPath: '/w', config: policy }],
    [() => api.listProjectMemory('p1'), 'list_project_memory', { projectId: 'p1' }],
    [() => api.setNotificationPreferences(90), 'set_notification_preferences', { tier2Minutes: 90 }],
  ];
  for (const [call, cmd, args] of cases) {
    test(`${cmd} sends ${JSON.stringify(args)} and answers what the command answered`, async () => {
      assert.deepEqual(await call(), { answered: cmd });
      assert.deepEqual(calls, [[cmd, args]]);
    });
  }

  test('every function of the module is in the table above', () => {
    assert.equal(Object.keys(api).length, new Set(cases.map(([, cmd]) => cmd)).size);
  });
});
