import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as api from '../../src/workbench/api.js';
import { createOutputRouter, createSession } from '../../src/workbench/session.js';
import { createAsk } from '../../src/workbench/ask.js';
import * as L from '../../src/workbench/logic.js';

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

// A bridge of our own: `send(id, action, data)` delivers one "pty" envelope to whoever listens.
function fakeBridge() {
  const listeners = [];
  const listen = (deliver) => { listeners.push(deliver); };
  const send = (ptyId, action = 'data', data) => {
    for (const deliver of listeners) deliver({ topic: 'pty', action, payload: { ptyId, ...(data === undefined ? {} : { data }) } });
  };
  return { listen, send, listeners };
}

describe('terminal output', () => {
  const collect = () => {
    const seen = [];
    return { seen, handler: (env) => seen.push(env.payload.data ?? env.action) };
  };

  test('each terminal\'s output reaches its own handler only; output for an unknown id is dropped', () => {
    const bridge = fakeBridge();
    const router = createOutputRouter(bridge.listen);
    assert.equal(bridge.listeners.length, 0, 'nothing listens before the first spawn');
    const a = collect();
    const b = collect();
    router.expect().claim('a', a.handler);
    router.expect().claim('b', b.handler);
    bridge.send('a', 'data', 'A1');
    bridge.send('b', 'data', 'B1');
    bridge.send('nobody', 'data', 'N1');
    bridge.send('a', 'exit');
    router.release('b');
    bridge.send('b', 'data', 'B2');
    // A later terminal with the unknown id gets nothing of what came before it was expected.
    const late = collect();
    router.expect().claim('nobody', late.handler);
    assert.deepEqual([a.seen, b.seen, late.seen], [['A1', 'exit'], ['B1'], []]);
    assert.equal(bridge.listeners.length, 1, 'one listener for the whole page');
  });

  test('output that comes before the spawn answers is held for it, and what nobody claims goes', () => {
    const bridge = fakeBridge();
    const router = createOutputRouter(bridge.listen);
    const first = router.expect();
    const second = router.expect();
    bridge.send('x', 'data', 'X1');
    bridge.send('y', 'data', 'Y1');
    bridge.send('x', 'data', 'X2');
    const x = collect();
    first.claim('x', x.handler);
    bridge.send('x', 'data', 'X3');
    assert.deepEqual(x.seen, ['X1', 'X2', 'X3'], 'held output first, in order');
    // The second spawn fails: nothing is under way any more, so what was held for "y" goes.
    second.cancel();
    const y = collect();
    router.expect().claim('y', y.handler);
    assert.deepEqual(y.seen, []);
    // A claim counts once.
    first.cancel();
    bridge.send('z', 'data', 'Z1');
    const z = collect();
    router.expect().claim('z', z.handler);
    assert.deepEqual(z.seen, []);
  });
});

describe('a terminal session', () => {
  // Command functions that record each call and answer from `answers` (a function is called with the args).
  function fakeCalls(answers = {}) {
    const log = [];
    const make = (name) => async (...args) => {
      log.push([name, ...args]);
      const a = answers[name];
      return typeof a === 'function' ? a(...args) : a ?? null;
    };
    const calls = Object.fromEntries(['ptySpawn', 'ptyWrite', 'ptyResize', 'ptyKill', 'terminalRegisterTab', 'terminalUnregisterTab'].map((n) => [n, make(n)]));
    return { calls, log };
  }
  const tab = { windowId: 'w_1', cwd: '/w', auto: 'auto', projectId: null };

  function session(answers, size = { rows: 24, cols: 80 }) {
    const bridge = fakeBridge();
    const { calls, log } = fakeCalls(answers);
    const out = [];
    const s = createSession({
      cwd: '/w', size: () => size, calls, output: createOutputRouter(bridge.listen),
      onData: (bytes) => out.push(Buffer.from(bytes).toString('utf8')), onExit: () => out.push('<exit>'),
    });
    return { s, log, out, bridge, size };
  }

  test('it spawns, shows the output that came first, sizes, registers, and ends unregistered and killed', async () => {
    let bridge;
    const t = session({ ptySpawn: () => { bridge.send('p1', 'data', b64('$ ')); return { pty_id: 'p1' }; } });
    bridge = t.bridge;
    t.s.register(tab);
    await t.s.write('too early');
    assert.equal(await t.s.start(), 'p1');
    t.bridge.send('p1', 'data', b64('é'));
    t.bridge.send('p2', 'data', b64('other'));
    t.bridge.send('p1', 'exit');
    await t.s.write('ls\r');
    t.s.register({ ...tab, auto: 'manual' });
    t.s.close();
    t.bridge.send('p1', 'data', b64('after'));
    await t.s.write('after');
    assert.deepEqual(t.out, ['$ ', 'é', '<exit>']);
    assert.deepEqual(t.log, [
      ['ptySpawn', '/w'],
      ['ptyResize', 'p1', 24, 80],
      ['terminalRegisterTab', { ...tab, ptyId: 'p1' }],
      ['ptyWrite', 'p1', 'ls\r'],
      ['terminalRegisterTab', { ...tab, auto: 'manual', ptyId: 'p1' }],
      ['terminalUnregisterTab', 'w_1'],
      ['ptyKill', 'p1'],
    ]);
  });

  test('closed while its spawn is under way, it kills the late terminal and registers nothing', async () => {
    let answer;
    const spawned = new Promise((r) => { answer = r; });
    const t = session({ ptySpawn: () => spawned });
    t.s.register(tab);
    const started = t.s.start();
    t.s.close();
    answer({ pty_id: 'late' });
    assert.equal(await started, null);
    t.bridge.send('late', 'data', b64('x'));
    assert.deepEqual(t.out, []);
    assert.deepEqual(t.log, [['ptySpawn', '/w'], ['ptyKill', 'late']]);
  });

  test('a failed spawn rejects, and a failed first resize too unless the session was closed meanwhile', async () => {
    const spawnFails = session({ ptySpawn: () => { throw 'no shell'; } });
    await assert.rejects(spawnFails.s.start(), (e) => e === 'no shell');
    const resizeFails = session({ ptySpawn: { pty_id: 'p1' }, ptyResize: () => { throw 'gone'; } });
    resizeFails.s.register(tab);
    await assert.rejects(resizeFails.s.start(), (e) => e === 'gone');
    assert.ok(!resizeFails.log.some(([n]) => n === 'terminalRegisterTab'), 'not registered without its size');

    let fail;
    const closedMeanwhile = session({ ptySpawn: { pty_id: 'p1' }, ptyResize: () => new Promise((_, reject) => { fail = reject; }) });
    const started = closedMeanwhile.s.start();
    await new Promise((r) => setImmediate(r));
    closedMeanwhile.s.close();
    fail('gone');
    assert.equal(await started, null);
  });
});

describe('dialog answers', () => {
  test('the page\'s state holds the dialog as data; the asker gets the answer', async () => {
    let state = L.initialState();
    const shown = [];
    const { ask, answer } = createAsk((dialog) => { shown.push(dialog); state = L.reduce(state, { type: 'dialog', dialog }); });
    const name = ask({ kind: 'prompt', title: '重命名', value: 'a.txt' });
    assert.deepEqual(structuredClone(state.dialog), state.dialog, 'nothing but data in the state');
    assert.deepEqual(state.dialog, { kind: 'prompt', title: '重命名', value: 'a.txt', id: 1 });
    answer('b.txt');
    assert.equal(await name, 'b.txt');
    assert.equal(state.dialog, null);
    answer('again');
    assert.equal(shown.length, 2, 'an answer with no dialog open changes nothing');
  });

  test('a dialog asked for while another is open takes its place; the earlier counts as cancelled', async () => {
    const shown = [];
    const { ask, answer } = createAsk((dialog) => shown.push(dialog));
    const first = ask({ kind: 'confirm', message: 'one' });
    const second = ask({ kind: 'confirm', message: 'two' });
    assert.equal(await first, null);
    answer(true);
    assert.equal(await second, true);
    assert.deepEqual(shown.map((d) => d && [d.message, d.id]), [['one', 1], ['two', 2], null]);
  });
});
