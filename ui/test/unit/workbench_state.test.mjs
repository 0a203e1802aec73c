import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import * as L from '../../src/workbench/logic.js';

// A state with two folders: /r holds windows a and b, /q holds c; the scope is /r with a active.
function twoFolders(extra = {}) {
  const win = (id, cwd, more = {}) => ({ ...L.makeWindow(L.newLayout(), 'shell', { cwd }, null, id), ...more });
  const layout = {
    ...L.newLayout(),
    local_dirs: [{ name: 'r', path: '/r' }],
    windows: [win('a', '/r'), win('b', '/r', { last_claude_session_id: 's1' }), win('c', '/q')],
  };
  return {
    ...L.initialState(),
    layout,
    scope: { type: 'cwd', cwd: '/r' },
    activeWindow: 'a',
    activeTab: 'a',
    selection: { cwd: '/r', projectId: null, repoName: null, title: 'r' },
    ...extra,
  };
}

const run = (state, ...actions) => actions.reduce(L.reduce, state);
const ids = (s) => s.layout.windows.map((w) => w.id);
const pick = (s, keys) => Object.fromEntries(keys.map((k) => [k, s[k]]));

describe('workbench state: windows', () => {
  const cases = [
    {
      name: 'selecting a window makes it the active cell and tab and clears its mark',
      start: twoFolders({ attention: new Set(['b']) }),
      actions: [{ type: 'select-window', id: 'b' }],
      want: { activeWindow: 'b', activeTab: 'b', attention: new Set() },
    },
    {
      name: 'an intervention marks the window and leaves scope and selection',
      start: twoFolders(),
      actions: [{ type: 'intervention', windowId: 'c' }],
      want: { attention: new Set(['c']), scope: { type: 'cwd', cwd: '/r' }, activeWindow: 'a' },
    },
    {
      name: 'a focus event moves to the window\'s folder in single view and clears its mark',
      start: twoFolders({ attention: new Set(['c']) }),
      actions: [{ type: 'focus', windowId: 'c' }],
      want: { scope: { type: 'cwd', cwd: '/q' }, view: 'single', activeWindow: 'c', activeTab: 'c', attention: new Set() },
    },
    {
      name: 'a focus event for an unknown window changes nothing',
      start: twoFolders(),
      actions: [{ type: 'focus', windowId: 'zz' }],
      want: { scope: { type: 'cwd', cwd: '/r' }, view: 'grid', activeWindow: 'a' },
    },
    {
      name: 'closing the active window activates the first left in the scope',
      start: twoFolders({ restore: new Set(['a', 'b']) }),
      actions: [{ type: 'close-window', id: 'a' }],
      want: { activeWindow: 'b', activeTab: 'b', restore: new Set(['b']) },
    },
    {
      name: 'closing the last window of the scope leaves nothing active',
      start: twoFolders(),
      actions: [{ type: 'close-window', id: 'a' }, { type: 'close-window', id: 'b' }],
      want: { activeWindow: null, activeTab: null },
    },
    {
      name: 'closing another window keeps the active one',
      start: twoFolders(),
      actions: [{ type: 'close-window', id: 'c' }],
      want: { activeWindow: 'a', activeTab: 'a' },
    },
    {
      name: 'maximizing shows one window in single view',
      start: twoFolders(),
      actions: [{ type: 'maximize', id: 'b' }],
      want: { view: 'single', activeWindow: 'b' },
    },
  ];
  for (const { name, start, actions, want } of cases) {
    test(name, () => assert.deepEqual(pick(run(start, ...actions), Object.keys(want)), want));
  }

  test('a new window takes the next title of its folder and becomes active; "single" also moves the scope', () => {
    const s = run(twoFolders(), { type: 'create-window', id: 'n1', kind: 'claude', selection: { cwd: '/q' }, single: true });
    const w = s.layout.windows.at(-1);
    assert.deepEqual([w.id, w.title, w.launch.kind], ['n1', 'claude · q (2)', 'claude']);
    assert.deepEqual(pick(s, ['activeWindow', 'view', 'scope']), { activeWindow: 'n1', view: 'single', scope: { type: 'cwd', cwd: '/q' } });
    const plain = run(twoFolders(), { type: 'create-window', id: 'n2', kind: 'custom', selection: { cwd: '/q' }, command: 'htop' });
    assert.deepEqual([plain.scope, plain.layout.windows.at(-1).launch.command], [{ type: 'cwd', cwd: '/r' }, 'htop']);
  });

  test('opening a folder reuses its first window, or starts a shell there', () => {
    const again = run(twoFolders({ view: 'single' }), { type: 'open-folder', id: 'x', selection: { cwd: '/q', title: 'q' } });
    assert.deepEqual([ids(again), again.activeWindow, again.view], [['a', 'b', 'c'], 'c', 'grid']);
    const fresh = run(twoFolders(), { type: 'open-folder', id: 'x', selection: { cwd: '/new', title: 'new' } });
    assert.deepEqual([ids(fresh), fresh.activeWindow, fresh.scope, fresh.selection.title], [['a', 'b', 'c', 'x'], 'x', { type: 'cwd', cwd: '/new' }, 'new']);
  });

  test('modes cycle per window, and the global mode flips', () => {
    const s = run(twoFolders(), { type: 'cycle-mode', id: 'b' }, { type: 'cycle-mode', id: 'b' }, { type: 'toggle-global-mode' });
    assert.deepEqual(s.layout.windows.map((w) => w.auto_intervention), ['inherit', 'manual', 'inherit']);
    assert.equal(s.layout.global_auto_intervention, 'manual');
  });
});

describe('workbench state: what changes the layout', () => {
  // Each action either leaves the layout object as it is (nothing to save) or gives a new one.
  const cases = [
    ['select-window', { type: 'select-window', id: 'b' }, false],
    ['intervention', { type: 'intervention', windowId: 'b' }, false],
    ['an unchanged session id', { type: 'session', payload: { windowId: 'b', sessionId: 's1' } }, false],
    ['a new session id', { type: 'session', payload: { cwd: '/r', sessionId: 's2' } }, true],
    ['a folder already listed', { type: 'add-dir', path: '/r' }, false],
    ['a new folder', { type: 'add-dir', path: '/z' }, true],
    ['removing a folder', { type: 'remove-dir', path: '/r' }, true],
    ['close-window', { type: 'close-window', id: 'c' }, true],
    ['cycle-mode', { type: 'cycle-mode', id: 'a' }, true],
    ['toggle-view', { type: 'toggle-view' }, false],
    ['open-file', { type: 'open-file', path: '/r/x.txt' }, false],
  ];
  for (const [name, action, changes] of cases) {
    test(name, () => {
      const start = twoFolders();
      assert.equal(L.reduce(start, action).layout !== start.layout, changes);
    });
  }
  test('an unknown action is a programming error', () => {
    assert.throws(() => L.reduce(twoFolders(), { type: 'nope' }), /unknown action nope/);
  });
});

describe('workbench state: load, workspaces, files', () => {
  test('a stored layout is restored with its first window active; an unreadable one is ignored', () => {
    const stored = twoFolders().layout;
    const s = L.reduce(L.initialState(), { type: 'layout-loaded', layout: stored });
    assert.deepEqual(pick(s, ['restore', 'activeWindow', 'activeTab', 'scope']),
      { restore: new Set(['a', 'b', 'c']), activeWindow: 'a', activeTab: 'a', scope: { type: 'cwd', cwd: '/r' } });
    assert.equal(s.selection.cwd, '/r');
    for (const bad of [null, {}, { windows: 'x' }]) {
      const start = L.initialState();
      const keys = ['layout', 'restore', 'scope', 'activeWindow', 'selection'];
      assert.deepEqual(pick(L.reduce(start, { type: 'layout-loaded', layout: bad }), keys), pick(start, keys));
    }
    const empty = L.reduce(L.initialState(), { type: 'layout-loaded', layout: L.newLayout() });
    assert.deepEqual([empty.scope, empty.activeWindow], [null, null]);
  });

  test('what the user changed before the stored layout came stays, on top of it; a second answer changes nothing', () => {
    const stored = twoFolders().layout;
    const early = run(L.initialState(),
      { type: 'add-dir', path: '/new' },
      { type: 'create-window', kind: 'shell', selection: { cwd: '/new', title: 'new' }, id: 'w1' },
      { type: 'toggle-global-mode' });
    const s = L.reduce(early, { type: 'layout-loaded', layout: stored });
    assert.deepEqual(s.layout.local_dirs.map((d) => d.path), ['/r', '/new']);
    assert.deepEqual(ids(s), ['a', 'b', 'c', 'w1']);
    assert.equal(s.layout.global_auto_intervention, stored.global_auto_intervention === 'auto' ? 'manual' : 'auto');
    assert.equal(s.activeWindow, 'w1', 'the window the user opened stays the active one');
    assert.equal(L.reduce(s, { type: 'layout-loaded', layout: L.newLayout() }), s);
    const later = L.reduce(s, { type: 'add-dir', path: '/later' });
    assert.equal(L.reduce(later, { type: 'layout-loaded', layout: stored }), later);
    const unreadable = L.reduce(early, { type: 'layout-loaded', layout: null });
    assert.deepEqual(unreadable.layout.local_dirs.map((d) => d.path), ['/new']);
    assert.deepEqual(ids(unreadable), ['w1']);
  });

  describe('a focus that comes before the stored layout waits for it', () => {
    const stored = twoFolders().layout;
    const loaded = { type: 'layout-loaded', layout: stored };
    const cases = [
      {
        name: 'a window of the stored layout is shown alone once it is read',
        actions: [{ type: 'focus', windowId: 'c' }, loaded],
        want: { activeWindow: 'c', view: 'single', scope: { type: 'cwd', cwd: '/q' }, pendingFocus: null },
      },
      {
        name: 'the last of two focuses wins',
        actions: [{ type: 'focus', windowId: 'c' }, { type: 'focus', windowId: 'b' }, loaded],
        want: { activeWindow: 'b', view: 'single', scope: { type: 'cwd', cwd: '/r' }, pendingFocus: null },
      },
      {
        name: 'a window the stored layout lacks leaves the first one active',
        actions: [{ type: 'focus', windowId: 'zz' }, loaded],
        want: { activeWindow: 'a', view: 'grid', pendingFocus: null },
      },
      {
        name: 'nothing stored: the focus is dropped with the wait',
        actions: [{ type: 'focus', windowId: 'c' }, { type: 'layout-loaded', layout: null }],
        want: { activeWindow: null, view: 'grid', pendingFocus: null },
      },
      {
        name: 'after the layout is read an unknown window is not waited for',
        actions: [loaded, { type: 'focus', windowId: 'zz' }],
        want: { activeWindow: 'a', view: 'grid', pendingFocus: null },
      },
    ];
    for (const { name, actions, want } of cases) {
      test(name, () => assert.deepEqual(pick(run(L.initialState(), ...actions), Object.keys(want)), want));
    }
  });

  test('a failed sync keeps the list it had and says why; a later sync clears the error', () => {
    const listed = run(L.initialState(), { type: 'workspaces-loading' }, { type: 'workspaces-loaded', list: [{ project_id: 'p' }] });
    const failed = run(listed, { type: 'workspaces-loading' }, { type: 'workspaces-failed', error: 'offline' });
    assert.deepEqual(failed.workspaces, { list: [{ project_id: 'p' }], loading: false, error: 'offline' });
    assert.deepEqual(run(failed, { type: 'workspaces-loading' }).workspaces, { list: [{ project_id: 'p' }], loading: true, error: null });
    assert.deepEqual(run(failed, { type: 'workspaces-loaded', list: null }).workspaces, { list: [], loading: false, error: null });
    const bound = run(listed, { type: 'repos-bound', projectId: 'p', repos: [{ path: '/r' }] });
    assert.deepEqual(bound.workspaces.list, [{ project_id: 'p', repos: [{ path: '/r' }] }]);
  });

  test('a layout that could not be read stays told until dismissed; a failed save until a save succeeds', () => {
    const load = { kind: 'load', text: 'set aside' };
    const unread = run(L.initialState(), { type: 'layout-notice', notice: load }, { type: 'layout-saved' });
    assert.deepEqual(unread.layoutNotice, load);
    assert.equal(run(unread, { type: 'layout-notice', notice: null }).layoutNotice, null);
    const failed = run(unread, { type: 'layout-notice', notice: { kind: 'save', text: 'not saved' } });
    assert.deepEqual(failed.layoutNotice, { kind: 'save', text: 'not saved' });
    assert.equal(run(failed, { type: 'layout-saved' }).layoutNotice, null);
  });

  test('file tabs belong to the folder in scope, open once, and closing the active one leaves no tab active', () => {
    const open = run(twoFolders(), { type: 'open-file', path: '/r/a.txt' }, { type: 'open-file', path: '/r/a.txt' });
    assert.deepEqual(open.fileTabs.map((t) => [t.cwd, t.title, t.dirty]), [['/r', 'a.txt', false]]);
    assert.equal(open.activeTab, L.fileTabId('/r', '/r/a.txt'));
    const dirty = L.reduce(open, { type: 'file-dirty', id: open.activeTab, dirty: true });
    assert.equal(dirty.fileTabs[0].dirty, true);
    assert.equal(L.reduce(dirty, { type: 'file-dirty', id: open.activeTab, dirty: true }), dirty);
    const closed = L.reduce(dirty, { type: 'close-file', id: open.activeTab });
    assert.deepEqual([closed.fileTabs, closed.activeTab], [[], null]);
    const all = L.reduce(twoFolders(), { type: 'scope-all' });
    assert.equal(L.reduce(all, { type: 'open-file', path: '/r/a.txt' }), all, 'no folder, no file tab');
  });
});

describe('workbench state: what the screen shows', () => {
  const cases = [
    ['grid of the folder', {}, ['a', 'b'], 2],
    ['single view shows the active window', { view: 'single' }, ['a'], 1],
    ['single view with the active window elsewhere shows none', { view: 'single', activeWindow: 'c' }, [], 1],
    ['all folders', { scope: { type: 'all' } }, ['a', 'b', 'c'], 3],
    ['no scope', { scope: null }, [], 1],
    ['settings hide every terminal', { settingsOpen: true }, [], 2],
    ['an active file tab hides the terminals', { fileTabs: [{ id: 'f', cwd: '/r' }], activeTab: 'f' }, [], 2],
    ['a file tab of another folder does not', { fileTabs: [{ id: 'f', cwd: '/q' }], activeTab: 'f' }, ['a', 'b'], 2],
  ];
  for (const [name, extra, shown, columns] of cases) {
    test(name, () => {
      const v = L.viewOf(twoFolders(extra));
      assert.deepEqual([[...v.shownIds], v.columns], [shown, columns]);
    });
  }
});
