import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../ipc.js';
import * as api from './api.js';
import { visibleRows, parentOf } from './logic.js';

const BADGE_CLASS = { M: 'badge-m', A: 'badge-a', '??': 'badge-a', D: 'badge-d' };

// The explorer of one folder. The page gives it a new key after every file operation, so it starts afresh.
export function Explorer({ root, ask, openMenu, openFile, openFolder, refresh }) {
  const [listings, setListings] = useState({});
  const [expanded, setExpanded] = useState(new Set());
  const [badges, setBadges] = useState({});
  const [filter, setFilter] = useState('');

  const load = async (path) => {
    try {
      const entries = await api.fsReadDir(path);
      setListings((l) => ({ ...l, [path]: entries }));
    } catch (e) {
      console.error('[workbench] read dir failed:', e);
      setListings((l) => ({ ...l, [path]: [] }));
    }
  };

  useEffect(() => {
    load(root);
    api.gitFileStatuses(root)
      .then((list) => setBadges(Object.fromEntries((list ?? []).map((s) => [s.path, s.status]))))
      .catch(() => setBadges({}));
  }, []);

  const toggle = (entry) => {
    const next = new Set(expanded);
    if (next.has(entry.path)) next.delete(entry.path);
    else {
      next.add(entry.path);
      if (!(entry.path in listings)) load(entry.path);
    }
    setExpanded(next);
  };

  const act = async (run) => {
    try { await run(); refresh(); } catch (e) { console.error('[workbench] file operation failed:', e); }
  };

  const menuFor = (entry, x, y) => {
    const parent = entry.is_dir ? entry.path : parentOf(entry.path);
    const create = (isDir) => async () => {
      const title = isDir ? '新建文件夹' : '新建文件';
      const name = await ask({ kind: 'prompt', title, value: '' });
      if (name === null) return;
      act(() => api.fsCreateEntry(parent, name, isDir));
    };
    const items = [
      { label: '新建文件', run: create(false) },
      { label: '新建文件夹', run: create(true) },
    ];
    if (entry.name !== '') {
      items.push({
        label: '重命名',
        run: async () => {
          const name = await ask({ kind: 'prompt', title: '重命名', value: entry.name });
          if (name === null) return;
          act(() => api.fsRenameEntry(entry.path, name));
        },
      });
      items.push({
        label: '删除',
        run: async () => {
          const message = entry.is_dir ? `确定要删除文件夹「${entry.name}」及其全部内容吗？` : `确定要删除「${entry.name}」吗？`;
          const yes = await ask({ kind: 'confirm', message, confirmLabel: '删除', danger: true });
          if (!yes) return;
          act(() => api.fsDeleteEntry(entry.path, entry.is_dir));
        },
      });
    }
    items.push({ label: '复制路径', run: () => navigator.clipboard?.writeText(entry.path).catch(() => {}) });
    items.push({
      label: '在系统文件管理器中显示',
      run: () => api.fsRevealInFinder(entry.path).catch((e) => console.error('[workbench] reveal failed:', e)),
    });
    if (entry.is_dir) items.push({ label: '在此处打开新终端', run: () => openFolder(entry.path) });
    openMenu({ x, y, items });
  };

  const rows = visibleRows(listings, expanded, root, filter);
  return (
    <div class="explorer">
      <input class="explorer-filter" placeholder="按名称过滤（仅已展开目录）" value={filter} onInput={(e) => setFilter(e.currentTarget.value)} />
      <div class="explorer-tree" onContextMenu={(e) => {
        if (e.target.closest('.explorer-row')) return;
        e.preventDefault();
        menuFor({ name: '', path: root, is_dir: true }, e.clientX, e.clientY);
      }}>
        {rows.map(({ entry, depth, open }) => (
          <div class="explorer-row" key={entry.path} style={{ paddingLeft: `${8 + depth * 12}px` }} data-path={entry.path}
            draggable={!entry.is_dir}
            onDragStart={(e) => e.dataTransfer.setData('text/plain', entry.path)}
            onClick={() => (entry.is_dir ? toggle(entry) : openFile(entry.path))}
            onContextMenu={(e) => { e.preventDefault(); menuFor(entry, e.clientX, e.clientY); }}>
            <span class="icon">{entry.is_dir ? (open ? '▾' : '▸') : '·'}</span>
            <span class="name">{entry.name}</span>
            {badges[entry.path] && <span class={'badge ' + (BADGE_CLASS[badges[entry.path]] ?? '')}>{badges[entry.path]}</span>}
          </div>
        ))}
      </div>
    </div>
  );
}

// The code editor is a bundle of its own (static/js/editor/), fetched with its style sheet when the first file
// opens, so that neither holds up the workbench's first paint.
const EDITOR = '/static/js/editor/editor.js';
const EDITOR_STYLE = '/static/js/editor/editor.css';
let monacoLoad = null;
function loadMonaco() {
  if (!monacoLoad) {
    self.MonacoEnvironment = {
      getWorkerUrl(_id, label) {
        if (label === 'json') return '/static/js/json.worker.js';
        if (label === 'typescript' || label === 'javascript') return '/static/js/ts.worker.js';
        return '/static/js/editor.worker.js';
      },
    };
    const style = new Promise((resolve) => {
      const link = document.createElement('link');
      link.rel = 'stylesheet';
      link.href = EDITOR_STYLE;
      // A style sheet that fails to load leaves the editor unstyled, not missing.
      link.onload = link.onerror = () => resolve();
      document.head.appendChild(link);
    });
    monacoLoad = Promise.all([import(/* @vite-ignore */ EDITOR), style]).then(([monaco]) => monaco);
  }
  return monacoLoad;
}

// The editor of one file tab: read on creation, Ctrl+S writes, every edit updates the dirty flag.
export function FileEditor({ tab, visible, setDirty }) {
  const host = useRef(null);
  const [state, setState] = useState({ loading: true, error: null });
  const [saveError, setSaveError] = useState(null);

  useEffect(() => {
    let editor = null;
    let model = null;
    let gone = false;
    (async () => {
      let text;
      try {
        text = await api.fsReadFile(tab.path);
      } catch (e) {
        if (!gone) setState({ loading: false, error: errorText(e) });
        return;
      }
      const monaco = await loadMonaco();
      if (gone) return;
      setState({ loading: false, error: null });
      let saved = text;
      const uri = monaco.Uri.file(tab.path);
      monaco.editor.getModel(uri)?.dispose();
      model = monaco.editor.createModel(text, undefined, uri);
      editor = monaco.editor.create(host.current, { model, theme: 'vs-dark', automaticLayout: true, minimap: { enabled: false } });
      editor.onDidChangeModelContent(() => setDirty(model.getValue() !== saved));
      editor.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, async () => {
        const content = model.getValue();
        try {
          await api.fsWriteFile(tab.path, content);
          saved = content;
          setSaveError(null);
          setDirty(model.getValue() !== saved);
        } catch (e) {
          setSaveError(errorText(e));
        }
      });
      host.current.dataset.ready = 'true';
    })();
    return () => { gone = true; editor?.dispose(); model?.dispose(); };
  }, []);

  return (
    <div class="file-editor" style={{ display: visible ? 'flex' : 'none' }} data-file={tab.path}>
      {state.loading && <div class="file-note">加载中…</div>}
      {state.error !== null && <div class="file-note">无法预览此文件：{state.error}</div>}
      {saveError !== null && <div class="save-error">保存失败：{saveError}</div>}
      <div class="monaco-host" ref={host} style={{ display: state.loading || state.error !== null ? 'none' : 'block' }} />
    </div>
  );
}
