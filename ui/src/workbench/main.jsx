import { render, Fragment } from 'preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import '@xterm/xterm/css/xterm.css';
import './style.css';
import { listenBridge, focusWindow, errorText } from '../ipc.js';
import * as api from './api.js';
import * as L from './logic.js';
import { createAsk } from './ask.js';
import { TerminalTab } from './terminal.jsx';
import { Explorer, FileEditor } from './files.jsx';
import { SettingsView, AiPolicyDialog } from './settings.jsx';
import { Dialog, ContextMenu } from './dialogs.jsx';

const KIND_MENU = [['Shell', 'shell'], ['Claude', 'claude'], ['Codex', 'codex'], ['Grok', 'grok']];

// Right-aligned so the end of a long path stays visible; the mark keeps its slashes in their places.
const PathText = ({ path }) => <span class="path" title={path}>{'\u200e' + path}</span>;

// The page's state through the one reducer. `current` is the state as of the last action, for listeners that
// outlive a render; every change of the layout goes to `onLayout`.
function useWorkbench(onLayout) {
  const [state, setState] = useState(L.initialState);
  const current = useRef(state);
  const send = useCallback((action) => {
    const prev = current.current;
    const next = L.reduce(prev, action);
    if (next === prev) return;
    current.current = next;
    if (next.layout !== prev.layout) onLayout(next.layout);
    setState(next);
  }, []);
  return [state, send, current];
}

function WindowRows({ state, send, cwd }) {
  return state.layout.windows.filter((w) => w.cwd === cwd).map((w) => (
    <div key={w.id} class={'window-row' + (w.id === state.activeWindow ? ' active' : '')} onClick={() => send({ type: 'select-window', id: w.id })}>
      <span>{w.launch?.kind === 'claude' ? '◆' : '▸'}</span>
      <span class="title">{w.title}</span>
      {state.attention.has(w.id) && <span class="red-dot" />}
    </div>
  ));
}

function Sidebar({ state, send, folder, listWorkspaces, openFolder, projectMenu, bindRepo, pickDirectory }) {
  const { workspaces, layout } = state;
  const nodeClass = (path) => 'node' + (folder === path ? ' active' : '');
  return (
    <aside class="sidebar">
      <div class="side-head">
        <span>项目与仓库</span>
        <button title="重新同步" disabled={workspaces.loading} onClick={listWorkspaces}>⟳</button>
      </div>
      <div class={'node' + (state.scope?.type === 'all' ? ' active' : '')} onClick={() => send({ type: 'scope-all' })}>全部</div>
      {workspaces.error !== null && <div class="error">同步项目失败：{workspaces.error}</div>}
      {workspaces.loading && workspaces.list.length === 0 && <div class="muted">正在同步…</div>}
      {!workspaces.loading && workspaces.list.length === 0 && workspaces.error === null &&
        <div class="muted">本设备还没有已配置本地路径的项目。可在下方手动添加目录。</div>}
      {workspaces.list.map((p) => (
        <div key={p.project_id} class="group">
          <div class="group-title">{p.name}</div>
          {!p.root_path && !p.repos?.length && <div class="muted">未在本设备配置路径</div>}
          {p.root_path && (
            <>
              <div class={nodeClass(p.root_path)} onContextMenu={(e) => projectMenu(e, p, null)}
                onClick={() => openFolder({ cwd: p.root_path, projectId: p.project_id, repoName: null, title: p.name })}>
                <span>项目根</span><PathText path={p.root_path} />
              </div>
              <WindowRows state={state} send={send} cwd={p.root_path} />
            </>
          )}
          {!p.repos?.length ? (
            <div class="muted" onContextMenu={(e) => projectMenu(e, p, null)}>未关联仓库 <button onClick={() => bindRepo(p)}>绑定</button></div>
          ) : p.repos.map((r) => (
            <Fragment key={r.path}>
              <div class={nodeClass(r.path)} onContextMenu={(e) => projectMenu(e, p, r)}
                onClick={() => openFolder({ cwd: r.path, projectId: p.project_id, repoName: r.name, title: `${p.name} · ${r.name}` })}>
                <span>{r.name}{r.is_primary && <span title="主仓库"> ★</span>}</span><PathText path={r.path} />
              </div>
              <WindowRows state={state} send={send} cwd={r.path} />
            </Fragment>
          ))}
        </div>
      ))}
      <div class="group">
        <div class="group-title">本地目录</div>
        {layout.local_dirs.length === 0 && <div class="muted">无</div>}
        {layout.local_dirs.map((d) => (
          <Fragment key={d.path}>
            <div class={nodeClass(d.path)} onClick={() => openFolder({ cwd: d.path, projectId: null, repoName: null, title: d.name })}>
              <span>{d.name}</span><PathText path={d.path} />
              <button title="移除目录" onClick={(e) => { e.stopPropagation(); send({ type: 'remove-dir', path: d.path }); }}>×</button>
            </div>
            <WindowRows state={state} send={send} cwd={d.path} />
          </Fragment>
        ))}
      </div>
      <button class="add-dir" onClick={pickDirectory}>+ 添加本地目录</button>
    </aside>
  );
}

function TabBar({ state, send, view, targetMenu, closeFile, createWindow, ask }) {
  const [kindMenu, setKindMenu] = useState(false);
  const { scope, activeTab, attention, selection } = state;
  const global = state.layout.global_auto_intervention;
  return (
    <div class="tabbar">
      {view.inScope.map((w) => (
        <div key={w.id} class={'tab' + (activeTab === w.id ? ' active' : '')} data-window={w.id} onClick={() => send({ type: 'select-window', id: w.id })}
          onContextMenu={(e) => {
            e.preventDefault();
            targetMenu(e, { path: w.cwd, projectId: w.project_id, projectName: w.title, repoName: w.repo_name, title: w.title });
          }}>
          {attention.has(w.id) && <span class="yellow-dot" title="需要人工接管" />}
          <span class="title">{w.title || w.launch?.kind}</span>
          <button class="mode" title={L.modeTooltip(w, global)} onClick={(e) => { e.stopPropagation(); send({ type: 'cycle-mode', id: w.id }); }}>{L.modeLabel(w.auto_intervention)}</button>
          <button class="close" title="关闭终端" onClick={(e) => { e.stopPropagation(); send({ type: 'close-window', id: w.id }); }}>×</button>
        </div>
      ))}
      {view.scopeFiles.map((t) => (
        <div key={t.id} class={'tab file' + (activeTab === t.id ? ' active' : '')} data-file={t.path} onClick={() => send({ type: 'activate-tab', id: t.id })}>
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
              <div key={kind} class="menu-item" onClick={() => { setKindMenu(false); if (selection) createWindow(kind, selection); }}>{label}</div>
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
  );
}

// Every window of the layout has its cell and its terminal, shown or not: hiding a cell leaves its shell running.
function TerminalGrid({ state, send, view }) {
  const { layout, activeWindow, attention, restore } = state;
  const global = layout.global_auto_intervention;
  return (
    <div class="terminals" style={{ display: view.fileActive ? 'none' : 'grid', gridTemplateColumns: `repeat(${view.columns}, minmax(0, 1fr))` }}>
      {layout.windows.map((w) => {
        const visible = view.shownIds.has(w.id);
        const select = () => send({ type: 'select-window', id: w.id });
        const maximize = () => send({ type: 'maximize', id: w.id });
        return (
          <div key={w.id} class={'cell' + (w.id === activeWindow ? ' active' : '')} data-window={w.id}
            style={{ display: visible ? 'flex' : 'none' }} onClick={select}>
            <div class="cell-head" onDblClick={maximize}>
              {attention.has(w.id) && <span class="yellow-dot" />}
              <span class="title">{w.title || w.launch?.kind}</span>
              <button class="mode" title={L.modeTooltip(w, global, false)} onClick={(e) => { e.stopPropagation(); send({ type: 'cycle-mode', id: w.id }); }}>{L.modeLabel(w.auto_intervention)}</button>
              <button title="放大到单屏" onClick={(e) => { e.stopPropagation(); maximize(); }}>⤢</button>
              <button title="关闭终端" onClick={(e) => { e.stopPropagation(); send({ type: 'close-window', id: w.id }); }}>×</button>
            </div>
            <TerminalTab win={w} startMode={restore.has(w.id) ? 'restore' : 'fresh'} visible={visible}
              focus={visible && w.id === activeWindow} mode={L.resolvedMode(w, global)} />
          </div>
        );
      })}
    </div>
  );
}

function StatusBar({ state, send, view }) {
  const { scope, branch } = state;
  const global = state.layout.global_auto_intervention;
  return (
    <footer class="status">
      <span>{!scope ? '未选择目录' : scope.type === 'all' ? '全部项目' : scope.cwd}</span>
      {view.folder && branch && <span class="branch">⎇ {branch.current_branch}{branch.dirty ? ' ●' : ''}</span>}
      <span>{view.inScope.length} 个存活会话</span>
      <button class="global-mode" onClick={() => send({ type: 'toggle-global-mode' })}>
        全局：{global === 'manual' ? '人工' : '自动'}
      </button>
    </footer>
  );
}

function App() {
  // The saver exists before the state does; a failed save is told on the page through this.
  const sendLater = useRef(null);
  const saver = useMemo(() => L.createSaver((value) => {
    api.terminalWorkbenchSave(value).then(
      () => sendLater.current?.({ type: 'layout-saved' }),
      (e) => sendLater.current?.({ type: 'layout-notice', notice: { kind: 'save', text: `布局未能保存：${errorText(e)}` } }));
  }), []);
  // Each change of the layout restarts the save timer; nothing is saved before the stored layout is read.
  const [state, send, current] = useWorkbench((layout) => saver.touch(layout));
  sendLater.current = send;
  const view = L.viewOf(state);
  const folder = view.folder;

  const { ask, answer } = useMemo(() => createAsk((dialog) => send({ type: 'dialog', dialog })), []);
  // The open context menu holds its items' actions, so it lives beside the page, not in the reducer's data.
  const [menu, openMenu] = useState(null);

  const listWorkspaces = async () => {
    send({ type: 'workspaces-loading' });
    try {
      send({ type: 'workspaces-loaded', list: await api.terminalListWorkspaces() });
    } catch (e) {
      send({ type: 'workspaces-failed', error: errorText(e) });
    }
  };

  useEffect(() => {
    (async () => {
      let stored = null;
      try {
        stored = await api.terminalWorkbenchLoad();
      } catch (e) {
        send({ type: 'layout-notice', notice: { kind: 'load', text: `布局文件无法读取，工作台以空布局打开：${errorText(e)}` } });
      }
      const changedMeanwhile = current.current.early.length > 0;
      send({ type: 'layout-loaded', layout: stored });
      saver.enable();
      // What the user changed while the layout was read is saved like any later change.
      if (changedMeanwhile) saver.touch(current.current.layout);
      api.getDefaultIde().then((id) => send({ type: 'default-ide', id })).catch((e) => console.error('[workbench] failed to load default ide:', e));
      listWorkspaces();
    })();
    return listenBridge('workbench', (env) => {
      const p = env.payload ?? {};
      if (env.action === 'session') send({ type: 'session', payload: p });
      else if (env.action === 'intervention') {
        send({ type: 'intervention', windowId: p.windowId });
        focusWindow();
      } else if (env.action === 'focus') send({ type: 'focus', windowId: p.windowId });
    });
  }, []);

  useEffect(() => {
    send({ type: 'branch', branch: null });
    if (!folder) return;
    api.gitRepoStatus(folder)
      .then((s) => send({ type: 'branch', branch: s })).catch(() => send({ type: 'branch', branch: null }));
  }, [folder]);

  const createWindow = (kind, selection, command = null, { single = false } = {}) =>
    send({ type: 'create-window', id: L.newWindowId(), kind, selection, command, single });
  const openFolder = (selection) => send({ type: 'open-folder', id: L.newWindowId(), selection });

  const pickDirectory = async () => {
    try {
      const path = await api.terminalPickDirectory();
      if (path) send({ type: 'add-dir', path });
    } catch (e) {
      console.error('[workbench] pick directory failed:', e);
    }
  };

  const bindRepo = async (project) => {
    try {
      const path = await api.terminalPickDirectory();
      if (!path) return;
      const repos = L.bindRepos(project, path);
      await api.terminalBindLocalPath(project.project_id, project.root_path ?? null, repos);
      send({ type: 'repos-bound', projectId: project.project_id, repos });
    } catch (e) {
      console.error('[workbench] bind repo failed:', e);
    }
  };

  const openIde = (path) => {
    const ide = current.current.defaultIde;
    if (!ide) return;
    api.ideOpen(ide, path).catch((e) => console.error('[workbench] ide_open failed:', e));
  };

  const targetItems = (t) => [
    ...(t.projectId ? [{ label: '自定义 AI 处理授权提示词', run: () => send({ type: 'ai-target', target: { path: t.path, projectId: t.projectId, projectName: t.projectName } }) }] : []),
    { label: '在 IDE 中打开', run: () => openIde(t.path) },
    { label: '创建窗口并切换', run: () => createWindow('shell', { cwd: t.path, projectId: t.projectId, repoName: t.repoName, title: t.title }, null, { single: true }) },
  ];
  const targetMenu = (e, t) => openMenu({ x: e.clientX, y: e.clientY, items: targetItems(t) });

  const projectMenu = (e, project, repo) => {
    e.preventDefault();
    if (!project.repos?.length && !repo) {
      openMenu({ x: e.clientX, y: e.clientY, items: [{ label: '绑定本机仓库…', run: () => bindRepo(project) }] });
      return;
    }
    const t = repo ? { path: repo.path, repo } : L.projectTarget(project);
    const r = t.repo;
    targetMenu(e, {
      path: t.path, projectId: project.project_id, projectName: project.name, repoName: r?.name ?? null,
      title: r ? `${project.name} · ${r.name}` : project.name,
    });
  };

  const closeFile = async (tab) => {
    if (tab.dirty) {
      const yes = await ask({ kind: 'confirm', message: '该文件有未保存的修改，确定要关闭吗？', confirmLabel: '放弃并关闭' });
      if (!yes) return;
    }
    send({ type: 'close-file', id: tab.id });
  };

  const { scope, settingsOpen, explorerOn } = state;
  return (
    <div class="app">
      {settingsOpen && <SettingsView close={() => send({ type: 'settings', open: false })} />}
      <div class="main" style={{ display: settingsOpen ? 'none' : 'flex' }}>
        <Sidebar state={state} send={send} folder={folder} listWorkspaces={listWorkspaces} openFolder={openFolder}
          projectMenu={projectMenu} bindRepo={bindRepo} pickDirectory={pickDirectory} />
        <section class="center">
          <header class="header">
            <button title="切换单屏/网格视图" disabled={!scope} onClick={() => send({ type: 'toggle-view' })}>视图：{state.view === 'grid' ? '网格' : '单屏'}</button>
            <button title="切换文件浏览器" class={explorerOn ? 'on' : ''} disabled={!folder} onClick={() => send({ type: 'toggle-explorer' })}>文件浏览器</button>
            <button title="设置" onClick={() => send({ type: 'settings', open: true })}>⚙</button>
          </header>
          {state.layoutNotice && (
            <div class="error layout-notice" role="alert">
              <span>{state.layoutNotice.text}</span>
              <button title="关闭" onClick={() => send({ type: 'layout-notice', notice: null })}>×</button>
            </div>
          )}
          {scope && <TabBar state={state} send={send} view={view} targetMenu={targetMenu} closeFile={closeFile} createWindow={createWindow} ask={ask} />}
          <div class="work">
            <div class="area">
              {state.layout.windows.length === 0 && <div class="placeholder">从左侧选择一个仓库或目录，开始一个终端会话。</div>}
              <TerminalGrid state={state} send={send} view={view} />
              {view.scopeFiles.map((t) => (
                <FileEditor key={t.id} tab={t} visible={t.id === state.activeTab}
                  setDirty={(dirty) => send({ type: 'file-dirty', id: t.id, dirty })} />
              ))}
            </div>
            {explorerOn && folder && (
              <Explorer key={`${folder}#${state.explorerGen}`} root={folder} ask={ask} openMenu={openMenu}
                openFile={(path) => send({ type: 'open-file', path })}
                refresh={() => send({ type: 'refresh-explorer' })}
                openFolder={(path) => openFolder({ cwd: path, projectId: null, repoName: null, title: L.baseName(path) })} />
            )}
          </div>
          <StatusBar state={state} send={send} view={view} />
        </section>
      </div>
      {menu && <ContextMenu menu={menu} close={() => openMenu(null)} />}
      {state.dialog && <Dialog key={state.dialog.id} dialog={state.dialog} answer={answer} />}
      {state.aiTarget && <AiPolicyDialog target={state.aiTarget} close={() => send({ type: 'ai-target', target: null })} />}
    </div>
  );
}

render(<App />, document.getElementById('root'));
