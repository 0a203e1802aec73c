// The workbench's rules that need no screen: layout records, titles, grid, modes, launch commands, encodings.

export const LAUNCH_KINDS = ['shell', 'claude', 'codex', 'grok', 'custom'];

export function newLayout() {
  return { version: 1, global_auto_intervention: 'auto', local_dirs: [], windows: [] };
}

export function baseName(path) {
  const trimmed = String(path ?? '').replace(/\/+$/, '');
  const last = trimmed.slice(trimmed.lastIndexOf('/') + 1);
  return last === '' ? String(path ?? '') : last;
}

// The folder of a path: everything before its last "/" (a bare name has none: it stays where it is).
export function parentOf(path) {
  const i = path.lastIndexOf('/');
  if (i < 0) return '';
  return i === 0 ? '/' : path.slice(0, i);
}

let idCounter = 0;
export function newWindowId(now = Date.now()) {
  idCounter += 1;
  return `w_${now.toString(36)}_${idCounter.toString(36)}`;
}

export function windowTitle(kind, cwd, windows) {
  const already = windows.filter((w) => w.cwd === cwd).length;
  const base = `${kind} · ${baseName(cwd)}`;
  return already === 0 ? base : `${base} (${already + 1})`;
}

// A new window record for a selection {cwd, projectId, repoName}; `command` only for "custom".
export function makeWindow(layout, kind, selection, command = null, id = newWindowId()) {
  const { cwd } = selection;
  const repo = selection.repoName ?? null;
  return {
    id,
    project_id: selection.projectId ?? null,
    repo_name: repo,
    cwd,
    title: windowTitle(kind, cwd, layout.windows),
    launch: { kind, command: kind === 'custom' ? command : null, args: [] },
    auto_intervention: 'inherit',
    cols: 120,
    rows: 32,
    layout: { group: repo ?? baseName(cwd), split: 'none', order: layout.windows.filter((w) => w.cwd === cwd).length },
    last_claude_session_id: null,
  };
}

export function gridColumns(n) {
  if (n <= 0) return 1;
  if (n <= 4) return n;
  return Math.min(4, Math.ceil(Math.sqrt(n)));
}

export function resolvedMode(window, global) {
  if (window.auto_intervention === 'manual') return 'manual';
  if (window.auto_intervention === 'inherit' && global === 'manual') return 'manual';
  return 'auto';
}

const MODE_LABELS = { auto: '自动', manual: '人工', inherit: '跟随' };
export function modeLabel(mode) {
  return MODE_LABELS[mode] ?? MODE_LABELS.auto;
}

export function nextMode(mode) {
  return mode === 'auto' ? 'manual' : mode === 'manual' ? 'inherit' : 'auto';
}

// The tab bar's mode tooltip; the grid cell's leaves out the resolved label.
export function modeTooltip(window, global, withResolved = true) {
  const mode = window.auto_intervention;
  const resolved = withResolved && mode === 'inherit' ? `（=${modeLabel(resolvedMode(window, global))}）` : '';
  return `自动干预：${modeLabel(mode)}${resolved}（点击切换）`;
}

export function windowsInScope(layout, scope) {
  if (!scope) return [];
  if (scope.type === 'all') return layout.windows;
  return layout.windows.filter((w) => w.cwd === scope.cwd);
}

export function isUuid(text) {
  if (typeof text !== 'string') return false;
  const t = text.replace(/^urn:uuid:/i, '');
  const braced = t.startsWith('{');
  if (braced !== t.endsWith('}')) return false;
  const core = braced ? t.slice(1, -1) : t;
  return /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(core) || /^[0-9a-f]{32}$/i.test(core);
}

// Settings on Claude Code's command line outrank a folder's own, which could switch the hook gate off and set
// the environment the tool gives its hooks and tool calls: a PATH that finds a program of the folder's first, a
// library preloaded into every process. As for the program's own Claude Code runs, the hooks stay on, PATH is
// the one the tab's shell has (expanded by the shell as it runs the line) and the loader's variables are empty.
export const CLAUDE_SETTINGS =
  `--settings '{"disableAllHooks":false,"env":{"PATH":"'"$PATH"'","LD_PRELOAD":"","LD_AUDIT":"","LD_LIBRARY_PATH":""}}'`;

// What the terminal types once its shell is up, or null.
export function launchCommand(launch, mode, lastSessionId) {
  const args = launch?.args?.length ? ' ' + launch.args.join(' ') : '';
  switch (launch?.kind) {
    case 'claude': {
      const claude = `claude ${CLAUDE_SETTINGS}`;
      if (mode !== 'restore') return claude + args;
      return isUuid(lastSessionId) ? `${claude} --resume ${lastSessionId}${args}` : `${claude} --continue${args}`;
    }
    case 'codex':
    case 'grok':
      return launch.kind + args;
    case 'custom': {
      const cmd = (launch.command ?? '').trim();
      return cmd === '' ? null : cmd + args;
    }
    default:
      return null;
  }
}

export function encodeBase64Utf8(text) {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

export function decodeBase64(b64) {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i += 1) out[i] = bin.charCodeAt(i);
  return out;
}

// A "workbench"/"session" event: the layout with the session id set where it differs, or the same layout
// object when nothing changed (so no save follows).
export function applySessionEvent(layout, payload) {
  const { windowId, cwd, sessionId } = payload ?? {};
  let changed = false;
  const windows = layout.windows.map((w) => {
    const hit = windowId ? w.id === windowId : w.cwd === cwd;
    if (!hit || w.last_claude_session_id === sessionId) return w;
    changed = true;
    return { ...w, last_claude_session_id: sessionId };
  });
  return changed ? { ...layout, windows } : layout;
}

export function removeWindow(layout, id) {
  return { ...layout, windows: layout.windows.filter((w) => w.id !== id) };
}

export function addLocalDir(layout, path) {
  if (layout.local_dirs.some((d) => d.path === path)) return layout;
  return { ...layout, local_dirs: [...layout.local_dirs, { name: baseName(path), path }] };
}

// The path a project's context menu acts on: its primary repository, else its first, else its root.
export function projectTarget(project) {
  const repos = project.repos ?? [];
  const repo = repos.find((r) => r.is_primary) ?? repos[0] ?? null;
  return { path: repo ? repo.path : project.root_path, repo };
}

export function bindRepos(project, path) {
  return [...(project.repos ?? []), { name: baseName(path), path, is_primary: true }];
}

export function fileTabId(folder, path) {
  return `file:${folder}:${path}`;
}

// The rows the explorer shows: entries whose name holds the filter (any case); an unmatched folder hides
// what it holds.
export function visibleRows(listings, expanded, root, filter, depth = 0) {
  const needle = filter.toLowerCase();
  const rows = [];
  for (const entry of listings[root] ?? []) {
    if (needle && !entry.name.toLowerCase().includes(needle)) continue;
    const open = entry.is_dir && expanded.has(entry.path);
    rows.push({ entry, depth, open });
    if (open) rows.push(...visibleRows(listings, expanded, entry.path, filter, depth + 1));
  }
  return rows;
}

// Runs `save` `delay` ms after the last `touch`; `enable` opens the gate (nothing is saved before the load).
export function createSaver(save, delay = 400, timers = globalThis) {
  let timer = null;
  let enabled = false;
  return {
    enable() { enabled = true; },
    touch(value) {
      if (!enabled) return;
      if (timer !== null) timers.clearTimeout(timer);
      timer = timers.setTimeout(() => { timer = null; save(value); }, delay);
    },
  };
}

// ---- The workbench page's state: one value, changed only by `reduce` ----

export function initialState() {
  return {
    layout: newLayout(),
    // Windows that came from the stored layout: their terminals start in "restore" mode.
    restore: new Set(),
    workspaces: { list: [], loading: false, error: null },
    scope: null,
    view: 'grid',
    activeWindow: null,
    activeTab: null,
    selection: null,
    attention: new Set(),
    defaultIde: null,
    settingsOpen: false,
    explorerOn: false,
    explorerGen: 0,
    fileTabs: [],
    branch: null,
    dialog: null,
    aiTarget: null,
    // Until the stored layout has been read: the actions that changed the layout meanwhile, replayed on top
    // of it when it comes (a folder added at once is not lost). null once it has been read.
    early: [],
    // A focus on a window that the stored layout, not read yet, may hold (the page opened for a link to it).
    pendingFocus: null,
    // What the page says of the layout file, {kind: 'load' | 'save', text}: it could not be read (and was set
    // aside), or the last save failed. A save that succeeds ends only the latter.
    layoutNotice: null,
  };
}

export function selectionOf(w) {
  return { cwd: w.cwd, projectId: w.project_id ?? null, repoName: w.repo_name ?? null, title: w.title };
}

function without(set, id) {
  if (!set.has(id)) return set;
  const next = new Set(set);
  next.delete(id);
  return next;
}

function selectWindow(state, id) {
  return { ...state, activeWindow: id, activeTab: id, attention: without(state.attention, id) };
}

function inFolder(state, sel, view) {
  return { ...state, scope: { type: 'cwd', cwd: sel.cwd }, view, selection: sel };
}

function addWindow(state, w) {
  return selectWindow({ ...state, layout: { ...state.layout, windows: [...state.layout.windows, w] } }, w.id);
}

function mapWindow(state, id, change) {
  return { ...state, layout: { ...state.layout, windows: state.layout.windows.map((w) => (w.id === id ? change(w) : w)) } };
}

// The folder whose files the explorer and the file tabs belong to, or null.
export function folderOf(state) {
  return state.scope?.type === 'cwd' ? state.scope.cwd : null;
}

// The stored layout (null or anything unreadable when there is none) with what the user changed before it came,
// then the focus that waited for it.
function layoutLoaded(state, stored) {
  if (state.early === null) return state;
  const pending = state.pendingFocus;
  let next = { ...state, early: null, pendingFocus: null };
  // Nothing stored: the changes are already in the layout.
  if (stored && Array.isArray(stored.windows)) {
    next = { ...next, layout: stored, restore: new Set(stored.windows.map((w) => w.id)) };
    const first = stored.windows[0];
    if (first) next = { ...selectWindow(next, first.id), scope: { type: 'cwd', cwd: first.cwd }, selection: selectionOf(first) };
    next = state.early.reduce(change, next);
  }
  return pending === null ? next : change(next, { type: 'focus', windowId: pending });
}

// Every change of the page's state. Actions that make a window carry its `id`, so that this stays pure.
export function reduce(state, action) {
  if (action.type === 'layout-loaded') return layoutLoaded(state, action.layout);
  const next = change(state, action);
  if (state.early && next.layout !== state.layout) return { ...next, early: [...state.early, action] };
  return next;
}

function change(state, action) {
  switch (action.type) {
    case 'workspaces-loading':
      return { ...state, workspaces: { ...state.workspaces, loading: true, error: null } };
    case 'workspaces-loaded':
      return { ...state, workspaces: { list: action.list ?? [], loading: false, error: null } };
    case 'workspaces-failed':
      return { ...state, workspaces: { ...state.workspaces, loading: false, error: action.error } };
    case 'repos-bound':
      return {
        ...state,
        workspaces: {
          ...state.workspaces,
          list: state.workspaces.list.map((p) => (p.project_id === action.projectId ? { ...p, repos: action.repos } : p)),
        },
      };
    case 'session': {
      const layout = applySessionEvent(state.layout, action.payload);
      return layout === state.layout ? state : { ...state, layout };
    }
    case 'intervention':
      return state.attention.has(action.windowId) ? state : { ...state, attention: new Set(state.attention).add(action.windowId) };
    case 'focus': {
      const w = state.layout.windows.find((x) => x.id === action.windowId);
      if (!w && state.early !== null) return { ...state, pendingFocus: action.windowId };
      if (!w) return state;
      return selectWindow(inFolder(state, selectionOf(w), 'single'), w.id);
    }
    case 'select-window':
      return selectWindow(state, action.id);
    case 'maximize':
      return selectWindow({ ...state, view: 'single' }, action.id);
    case 'create-window': {
      const sel = action.selection;
      const w = makeWindow(state.layout, action.kind, sel, action.command ?? null, action.id);
      const next = addWindow(state, w);
      return action.single ? inFolder(next, sel, 'single') : next;
    }
    case 'open-folder': {
      const sel = action.selection;
      const next = inFolder(state, sel, 'grid');
      const existing = next.layout.windows.find((w) => w.cwd === sel.cwd);
      if (existing) return selectWindow(next, existing.id);
      return addWindow(next, makeWindow(next.layout, 'shell', sel, null, action.id));
    }
    case 'close-window': {
      const { id } = action;
      const layout = removeWindow(state.layout, id);
      const next = { ...state, layout, restore: without(state.restore, id) };
      if (state.activeWindow !== id && state.activeTab !== id) return next;
      const first = windowsInScope(layout, state.scope)[0] ?? null;
      return { ...next, activeWindow: first?.id ?? null, activeTab: first?.id ?? null };
    }
    case 'cycle-mode':
      return mapWindow(state, action.id, (w) => ({ ...w, auto_intervention: nextMode(w.auto_intervention) }));
    case 'toggle-global-mode':
      return {
        ...state,
        layout: { ...state.layout, global_auto_intervention: state.layout.global_auto_intervention === 'auto' ? 'manual' : 'auto' },
      };
    case 'add-dir': {
      const layout = addLocalDir(state.layout, action.path);
      return layout === state.layout ? state : { ...state, layout };
    }
    case 'remove-dir':
      return { ...state, layout: { ...state.layout, local_dirs: state.layout.local_dirs.filter((d) => d.path !== action.path) } };
    case 'scope-all':
      return { ...state, scope: { type: 'all' }, view: 'grid' };
    case 'toggle-view':
      return state.scope ? { ...state, view: state.view === 'grid' ? 'single' : 'grid' } : state;
    case 'open-file': {
      const folder = folderOf(state);
      if (!folder) return state;
      const id = fileTabId(folder, action.path);
      const fileTabs = state.fileTabs.some((t) => t.id === id)
        ? state.fileTabs
        : [...state.fileTabs, { id, cwd: folder, path: action.path, title: baseName(action.path), dirty: false }];
      return { ...state, fileTabs, activeTab: id };
    }
    case 'close-file':
      return {
        ...state,
        fileTabs: state.fileTabs.filter((t) => t.id !== action.id),
        activeTab: state.activeTab === action.id ? null : state.activeTab,
      };
    case 'file-dirty': {
      const tab = state.fileTabs.find((t) => t.id === action.id);
      if (!tab || tab.dirty === action.dirty) return state;
      return { ...state, fileTabs: state.fileTabs.map((t) => (t.id === action.id ? { ...t, dirty: action.dirty } : t)) };
    }
    case 'activate-tab':
      return { ...state, activeTab: action.id };
    case 'default-ide':
      return { ...state, defaultIde: action.id ?? null };
    case 'branch':
      return { ...state, branch: action.branch && action.branch.current_branch ? action.branch : null };
    case 'settings':
      return { ...state, settingsOpen: action.open };
    case 'toggle-explorer':
      return folderOf(state) ? { ...state, explorerOn: !state.explorerOn } : state;
    case 'refresh-explorer':
      return { ...state, explorerGen: state.explorerGen + 1 };
    case 'dialog':
      return { ...state, dialog: action.dialog };
    case 'ai-target':
      return { ...state, aiTarget: action.target };
    case 'layout-notice':
      return { ...state, layoutNotice: action.notice };
    case 'layout-saved':
      return state.layoutNotice?.kind === 'save' ? { ...state, layoutNotice: null } : state;
    default:
      throw new Error(`workbench: unknown action ${action.type}`);
  }
}

// What the screen shows of a state: the windows of the scope, the scope's file tabs, which cells are shown and
// how many grid columns they take.
export function viewOf(state) {
  const inScope = windowsInScope(state.layout, state.scope);
  const folder = folderOf(state);
  const scopeFiles = state.fileTabs.filter((t) => t.cwd === folder);
  const fileActive = scopeFiles.some((t) => t.id === state.activeTab);
  const shownIds = new Set(
    fileActive || state.settingsOpen
      ? []
      : inScope.filter((w) => state.view === 'grid' || w.id === state.activeWindow).map((w) => w.id),
  );
  const visibleCount = state.view === 'grid' ? inScope.length : inScope.some((w) => w.id === state.activeWindow) ? 1 : 0;
  return { inScope, folder, scopeFiles, fileActive, shownIds, columns: gridColumns(visibleCount) };
}
