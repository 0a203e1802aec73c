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

// What the terminal types once its shell is up, or null.
export function launchCommand(launch, mode, lastSessionId) {
  const args = launch?.args?.length ? ' ' + launch.args.join(' ') : '';
  switch (launch?.kind) {
    case 'claude':
      if (mode !== 'restore') return 'claude' + args;
      return isUuid(lastSessionId) ? `claude --resume ${lastSessionId}${args}` : 'claude --continue' + args;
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
