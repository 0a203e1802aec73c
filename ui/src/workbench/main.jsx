import { render } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import '@xterm/xterm/css/xterm.css';
import './style.css';
import { invoke, listenBridge, focusWindow, errorText } from '../ipc.js';
import * as L from './logic.js';
import { TerminalTab } from './terminal.jsx';
import { Explorer, FileEditor } from './files.jsx';
import { SettingsView, AiPolicyDialog } from './settings.jsx';
import { Dialog, ContextMenu } from './dialogs.jsx';

const KIND_MENU = [['Shell', 'shell'], ['Claude', 'claude'], ['Codex', 'codex'], ['Grok', 'grok']];

// Right-aligned so the end of a long path stays visible; the mark keeps its slashes in their places.
const PathText = ({ path }) => <span class="path" title={path}>{'\u200e' + path}</span>;

function App() {
  const [layout, setLayoutState] = useState(L.newLayout);
  const [restore, setRestore] = useState(() => new Set());
  const [workspaces, setWorkspaces] = useState({ list: [], loading: false, error: null });
  const [scope, setScope] = useState(null);
  const [view, setView] = useState('grid');
  const [activeWindow, setActiveWindow] = useState(null);
  const [activeTab, setActiveTab] = useState(null);
  const [selection, setSelection] = useState(null);
  const [attention, setAttention] = useState(() => new Set());
  const [defaultIde, setDefaultIde] = useState(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [explorerOn, setExplorerOn] = useState(false);
  const [explorerGen, setExplorerGen] = useState(0);
  const [fileTabs, setFileTabs] = useState([]);
  const [branch, setBranch] = useState(null);
  const [menu, setMenu] = useState(null);
  const [kindMenu, setKindMenu] = useState(false);
  const [dialog, setDialog] = useState(null);
  const [aiTarget, setAiTarget] = useState(null);

  const saver = useMemo(() => L.createSaver((value) => {
    invoke('terminal_workbench_save', { workbench: value }).catch((e) => console.error('[workbench] save failed:', e));
  }), []);
  // Every change of the layout goes through here, so each one restarts the save timer.
  const layoutRef = useRef(layout);
  const setLayout = (change) => {
    const next = typeof change === 'function' ? change(layoutRef.current) : change;
    if (next === layoutRef.current) return;
    layoutRef.current = next;
    setLayoutState(next);
    saver.touch(next);
  };
  const state = useRef({});
  state.current = { layout, scope, activeWindow, activeTab };

  const ask = (d) => new Promise((resolve) => setDialog({ ...d, done: (v) => { setDialog(null); resolve(v); } }));
  const openMenu = (m) => setMenu(m);

  const clearAttention = (id) => setAttention((s) => { if (!s.has(id)) return s; const n = new Set(s); n.delete(id); return n; });
  const selectWindow = (id) => { setActiveWindow(id); setActiveTab(id); clearAttention(id); };
  const selectionOf = (w) => ({ cwd: w.cwd, projectId: w.project_id ?? null, repoName: w.repo_name ?? null, title: w.title });

  const listWorkspaces = async () => {
    setWorkspaces((w) => ({ ...w, loading: true, error: null }));
    try {
      const list = await invoke('terminal_list_workspaces');
      setWorkspaces({ list: list ?? [], loading: false, error: null });
    } catch (e) {
      setWorkspaces((w) => ({ ...w, loading: false, error: errorText(e) }));
    }
  };

  useEffect(() => {
    (async () => {
      try {
        const stored = await invoke('terminal_workbench_load');
        if (stored && Array.isArray(stored.windows)) {
          setRestore(new Set(stored.windows.map((w) => w.id)));
          layoutRef.current = stored;
          setLayoutState(stored);
          const first = stored.windows[0];
          if (first) {
            setActiveWindow(first.id);
            setActiveTab(first.id);
            setScope({ type: 'cwd', cwd: first.cwd });
            setSelection(selectionOf(first));
          }
        }
      } catch (e) {
        console.error('[workbench] failed to load layout:', e);
      }
      saver.enable();
      invoke('get_default_ide').then((id) => setDefaultIde(id ?? null)).catch((e) => console.error('[workbench] failed to load default ide:', e));
      listWorkspaces();
    })();
    return listenBridge('workbench', (env) => {
      const p = env.payload ?? {};
      if (env.action === 'session') setLayout((l) => L.applySessionEvent(l, p));
      else if (env.action === 'intervention') {
        setAttention((s) => new Set(s).add(p.windowId));
        focusWindow();
      } else if (env.action === 'focus') {
        const w = state.current.layout.windows.find((x) => x.id === p.windowId);
        if (!w) return;
        setScope({ type: 'cwd', cwd: w.cwd });
        setView('single');
        selectWindow(w.id);
        setSelection(selectionOf(w));
      }
    });
  }, []);

  const folderScope = scope?.type === 'cwd' ? scope.cwd : null;
  useEffect(() => {
    setBranch(null);
    if (!folderScope) return;
    invoke('git_repo_status', { args: { workspace_path: folderScope } })
      .then((s) => setBranch(s && s.current_branch ? s : null)).catch(() => setBranch(null));
  }, [folderScope]);

  const createWindow = (kind, sel, command = null, { single = false } = {}) => {
    const w = L.makeWindow(layoutRef.current, kind, sel, command);
    setLayout((l) => ({ ...l, windows: [...l.windows, w] }));
    selectWindow(w.id);
    if (single) {
      setScope({ type: 'cwd', cwd: sel.cwd });
      setView('single');
      setSelection(sel);
    }
    return w;
  };

  const openFolder = (sel) => {
    setScope({ type: 'cwd', cwd: sel.cwd });
    setView('grid');
    setSelection(sel);
    const existing = layoutRef.current.windows.find((w) => w.cwd === sel.cwd);
    if (existing) selectWindow(existing.id);
    else createWindow('shell', sel);
  };

  const closeWindow = (id) => {
    const next = L.removeWindow(layoutRef.current, id);
    setLayout(next);
    setRestore((s) => { const n = new Set(s); n.delete(id); return n; });
    if (activeWindow === id || activeTab === id) {
      const first = L.windowsInScope(next, scope)[0] ?? null;
      setActiveWindow(first?.id ?? null);
      setActiveTab(first?.id ?? null);
    }
  };

  const cycleMode = (id) => setLayout((l) => ({
    ...l, windows: l.windows.map((w) => (w.id === id ? { ...w, auto_intervention: L.nextMode(w.auto_intervention) } : w)),
  }));

  const pickDirectory = async () => {
    try {
      const path = await invoke('terminal_pick_directory');
      if (path) setLayout((l) => L.addLocalDir(l, path));
    } catch (e) {
      console.error('[workbench] pick directory failed:', e);
    }
  };

  const bindRepo = async (project) => {
    try {
      const path = await invoke('terminal_pick_directory');
      if (!path) return;
      const repos = L.bindRepos(project, path);
      await invoke('terminal_bind_local_path', { args: { project_id: project.project_id, root_path: project.root_path ?? null, repos } });
      setWorkspaces((w) => ({ ...w, list: w.list.map((p) => (p.project_id === project.project_id ? { ...p, repos } : p)) }));
    } catch (e) {
      console.error('[workbench] bind repo failed:', e);
    }
  };

  const openIde = (path) => {
    if (!defaultIde) return;
    invoke('ide_open', { ideId: defaultIde, path }).catch((e) => console.error('[workbench] ide_open failed:', e));
  };

  const targetItems = (t) => [
    ...(t.projectId ? [{ label: '自定义 AI 处理授权提示词', run: () => setAiTarget({ path: t.path, projectId: t.projectId, projectName: t.projectName }) }] : []),
    { label: '在 IDE 中打开', run: () => openIde(t.path) },
    { label: '创建窗口并切换', run: () => createWindow('shell', { cwd: t.path, projectId: t.projectId, repoName: t.repoName, title: t.title }, null, { single: true }) },
  ];

  const projectMenu = (e, project, repo) => {
    e.preventDefault();
    if (!project.repos?.length && !repo) {
      setMenu({ x: e.clientX, y: e.clientY, items: [{ label: '绑定本机仓库…', run: () => bindRepo(project) }] });
      return;
    }
    const t = repo ? { path: repo.path, repo } : L.projectTarget(project);
    const r = t.repo;
    setMenu({ x: e.clientX, y: e.clientY, items: targetItems({
      path: t.path, projectId: project.project_id, projectName: project.name, repoName: r?.name ?? null,
      title: r ? `${project.name} · ${r.name}` : project.name,
    }) });
  };

  const openFile = (path) => {
    if (!folderScope) return;
    const id = L.fileTabId(folderScope, path);
    setFileTabs((tabs) => (tabs.some((t) => t.id === id) ? tabs : [...tabs, { id, cwd: folderScope, path, title: L.baseName(path), dirty: false }]));
    setActiveTab(id);
  };

  const closeFile = async (tab) => {
    if (tab.dirty) {
      const yes = await ask({ kind: 'confirm', message: '该文件有未保存的修改，确定要关闭吗？', confirmLabel: '放弃并关闭' });
      if (!yes) return;
    }
    setFileTabs((tabs) => tabs.filter((t) => t.id !== tab.id));
    if (activeTab === tab.id) setActiveTab(null);
  };

  const inScope = L.windowsInScope(layout, scope);
  const scopeFiles = fileTabs.filter((t) => t.cwd === folderScope);
  const fileActive = scopeFiles.some((t) => t.id === activeTab);
  const global = layout.global_auto_intervention;
  const shown = (w) => {
    if (fileActive || settingsOpen) return false;
    if (!inScope.includes(w)) return false;
    return view === 'grid' || w.id === activeWindow;
  };
  const visibleCount = view === 'grid' ? inScope.length : inScope.some((w) => w.id === activeWindow) ? 1 : 0;
  const columns = L.gridColumns(visibleCount);

  const windowRows = (cwd) => layout.windows.filter((w) => w.cwd === cwd).map((w) => (
    <div class={'window-row' + (w.id === activeWindow ? ' active' : '')} onClick={() => selectWindow(w.id)}>
      <span>{w.launch?.kind === 'claude' ? '◆' : '▸'}</span>
      <span class="title">{w.title}</span>
      {attention.has(w.id) && <span class="red-dot" />}
    </div>
  ));
  const nodeClass = (path) => 'node' + (folderScope === path ? ' active' : '');

  return (
    <div class="app">
      {settingsOpen && <SettingsView close={() => setSettingsOpen(false)} />}
      <div class="main" style={{ display: settingsOpen ? 'none' : 'flex' }}>
        <aside class="sidebar">
          <div class="side-head">
            <span>项目与仓库</span>
            <button title="重新同步" disabled={workspaces.loading} onClick={listWorkspaces}>⟳</button>
          </div>
          <div class={'node' + (scope?.type === 'all' ? ' active' : '')} onClick={() => { setScope({ type: 'all' }); setView('grid'); }}>全部</div>
          {workspaces.error !== null && <div class="error">同步项目失败：{workspaces.error}</div>}
          {workspaces.loading && workspaces.list.length === 0 && <div class="muted">正在同步…</div>}
          {!workspaces.loading && workspaces.list.length === 0 && workspaces.error === null &&
            <div class="muted">本设备还没有已配置本地路径的项目。可在下方手动添加目录。</div>}
          {workspaces.list.map((p) => (
            <div class="group">
              <div class="group-title">{p.name}</div>
              {!p.root_path && !p.repos?.length && <div class="muted">未在本设备配置路径</div>}
              {p.root_path && (
                <>
                  <div class={nodeClass(p.root_path)} onContextMenu={(e) => projectMenu(e, p, null)}
                    onClick={() => openFolder({ cwd: p.root_path, projectId: p.project_id, repoName: null, title: p.name })}>
                    <span>项目根</span><PathText path={p.root_path} />
                  </div>
                  {windowRows(p.root_path)}
                </>
              )}
              {!p.repos?.length ? (
                <div class="muted" onContextMenu={(e) => projectMenu(e, p, null)}>未关联仓库 <button onClick={() => bindRepo(p)}>绑定</button></div>
              ) : p.repos.map((r) => (
                <>
                  <div class={nodeClass(r.path)} onContextMenu={(e) => projectMenu(e, p, r)}
                    onClick={() => openFolder({ cwd: r.path, projectId: p.project_id, repoName: r.name, title: `${p.name} · ${r.name}` })}>
                    <span>{r.name}{r.is_primary && <span title="主仓库"> ★</span>}</span><PathText path={r.path} />
                  </div>
                  {windowRows(r.path)}
                </>
              ))}
            </div>
          ))}
          <div class="group">
            <div class="group-title">本地目录</div>
            {layout.local_dirs.length === 0 && <div class="muted">无</div>}
            {layout.local_dirs.map((d) => (
              <>
                <div class={nodeClass(d.path)} onClick={() => openFolder({ cwd: d.path, projectId: null, repoName: null, title: d.name })}>
                  <span>{d.name}</span><PathText path={d.path} />
                  <button title="移除目录" onClick={(e) => { e.stopPropagation(); setLayout((l) => ({ ...l, local_dirs: l.local_dirs.filter((x) => x.path !== d.path) })); }}>×</button>
                </div>
                {windowRows(d.path)}
              </>
            ))}
          </div>
          <button class="add-dir" onClick={pickDirectory}>+ 添加本地目录</button>
        </aside>
        <section class="center">
          <header class="header">
            <button title="切换单屏/网格视图" disabled={!scope} onClick={() => setView(view === 'grid' ? 'single' : 'grid')}>视图：{view === 'grid' ? '网格' : '单屏'}</button>
            <button title="切换文件浏览器" class={explorerOn ? 'on' : ''} disabled={!folderScope} onClick={() => setExplorerOn(!explorerOn)}>文件浏览器</button>
            <button title="设置" onClick={() => setSettingsOpen(true)}>⚙</button>
          </header>
          {scope && (
            <div class="tabbar">
              {inScope.map((w) => (
                <div class={'tab' + (activeTab === w.id ? ' active' : '')} data-window={w.id} onClick={() => selectWindow(w.id)}
                  onContextMenu={(e) => {
                    e.preventDefault();
                    setMenu({ x: e.clientX, y: e.clientY, items: targetItems({ path: w.cwd, projectId: w.project_id, projectName: w.title, repoName: w.repo_name, title: w.title }) });
                  }}>
                  {attention.has(w.id) && <span class="yellow-dot" title="需要人工接管" />}
                  <span class="title">{w.title || w.launch?.kind}</span>
                  <button class="mode" title={L.modeTooltip(w, global)} onClick={(e) => { e.stopPropagation(); cycleMode(w.id); }}>{L.modeLabel(w.auto_intervention)}</button>
                  <button class="close" title="关闭终端" onClick={(e) => { e.stopPropagation(); closeWindow(w.id); }}>×</button>
                </div>
              ))}
              {scopeFiles.map((t) => (
                <div class={'tab file' + (activeTab === t.id ? ' active' : '')} data-file={t.path} onClick={() => setActiveTab(t.id)}>
                  {t.dirty && <span class="amber-dot" title="有未保存的修改" />}
                  <span class="title">{t.title}</span>
                  <button class="close" title="关闭" onClick={(e) => { e.stopPropagation(); closeFile(t); }}>×</button>
                </div>
              ))}
              <div class="new-tab" onMouseLeave={() => setKindMenu(false)}>
                <button title={scope.type === 'all' ? '请先选择一个具体项目/仓库' : '新建终端'} disabled={scope.type === 'all'} onClick={() => setKindMenu(!kindMenu)}>+</button>
                {kindMenu && (
                  <div class="kind-menu">
                    {KIND_MENU.map(([label, kind]) => (
                      <div class="menu-item" onClick={() => { setKindMenu(false); if (selection) createWindow(kind, selection); }}>{label}</div>
                    ))}
                    <div class="menu-item" onClick={async () => {
                      setKindMenu(false);
                      const cmd = await ask({ kind: 'prompt', title: '自定义命令', placeholder: '例如：htop' });
                      if (cmd !== null && cmd.trim() !== '' && selection) createWindow('custom', selection, cmd.trim());
                    }}>自定义命令…</div>
                  </div>
                )}
              </div>
            </div>
          )}
          <div class="work">
            <div class="area">
              {layout.windows.length === 0 && <div class="placeholder">从左侧选择一个仓库或目录，开始一个终端会话。</div>}
              <div class="terminals" style={{ display: fileActive ? 'none' : 'grid', gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}>
                {layout.windows.map((w) => {
                  const visible = shown(w);
                  const mode = L.resolvedMode(w, global);
                  return (
                    <div key={w.id} class={'cell' + (w.id === activeWindow ? ' active' : '')} data-window={w.id}
                      style={{ display: visible ? 'flex' : 'none' }} onClick={() => selectWindow(w.id)}>
                      <div class="cell-head" onDblClick={() => { setView('single'); selectWindow(w.id); }}>
                        {attention.has(w.id) && <span class="yellow-dot" />}
                        <span class="title">{w.title || w.launch?.kind}</span>
                        <button class="mode" title={L.modeTooltip(w, global, false)} onClick={(e) => { e.stopPropagation(); cycleMode(w.id); }}>{L.modeLabel(w.auto_intervention)}</button>
                        <button title="放大到单屏" onClick={(e) => { e.stopPropagation(); setView('single'); selectWindow(w.id); }}>⤢</button>
                        <button title="关闭终端" onClick={(e) => { e.stopPropagation(); closeWindow(w.id); }}>×</button>
                      </div>
                      <TerminalTab win={w} startMode={restore.has(w.id) ? 'restore' : 'fresh'} visible={visible}
                        focus={visible && w.id === activeWindow} mode={mode} />
                    </div>
                  );
                })}
              </div>
              {scopeFiles.map((t) => (
                <FileEditor key={t.id} tab={t} visible={t.id === activeTab}
                  setDirty={(dirty) => setFileTabs((tabs) => tabs.map((x) => (x.id === t.id && x.dirty !== dirty ? { ...x, dirty } : x)))} />
              ))}
            </div>
            {explorerOn && folderScope && (
              <Explorer key={`${folderScope}#${explorerGen}`} root={folderScope} ask={ask} openMenu={openMenu} openFile={openFile}
                refresh={() => setExplorerGen((g) => g + 1)}
                openFolder={(path) => openFolder({ cwd: path, projectId: null, repoName: null, title: L.baseName(path) })} />
            )}
          </div>
          <footer class="status">
            <span>{!scope ? '未选择目录' : scope.type === 'all' ? '全部项目' : scope.cwd}</span>
            {folderScope && branch && <span class="branch">⎇ {branch.current_branch}{branch.dirty ? ' ●' : ''}</span>}
            <span>{inScope.length} 个存活会话</span>
            <button class="global-mode" onClick={() => setLayout((l) => ({ ...l, global_auto_intervention: l.global_auto_intervention === 'auto' ? 'manual' : 'auto' }))}>
              全局：{global === 'manual' ? '人工' : '自动'}
            </button>
          </footer>
        </section>
      </div>
      {menu && <ContextMenu menu={menu} close={() => setMenu(null)} />}
      {dialog && <Dialog dialog={dialog} />}
      {aiTarget && <AiPolicyDialog target={aiTarget} close={() => setAiTarget(null)} />}
    </div>
  );
}

render(<App />, document.getElementById('root'));
