import { useEffect, useRef, useState } from 'preact/hooks';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { listenBridge, errorText } from '../ipc.js';
import * as api from './api.js';
import { launchCommand, decodeBase64 } from './logic.js';

const SEARCH_COLORS = {
  matchBackground: '#5c4a00', matchBorder: '#5c4a00', matchOverviewRuler: '#ffcc00',
  activeMatchBackground: '#c4580e', activeMatchBorder: '#ffcf6b', activeMatchColorOverviewRuler: '#ff9900',
};

// The emulator in `box` and the pseudo-terminal behind it: started once, with the window's launch command typed
// once its shell is up; registered with the window's resolved mode, id, folder and project; fitted and focused
// when shown. Ended (the terminal killed, its tab unregistered) when the component goes.
export function useTerminal(box, { win, startMode, visible, focus, mode, toggleSearch }) {
  const live = useRef({ ptyId: null, closed: false, term: null, fit: null, search: null });

  useEffect(() => {
    const s = live.current;
    const term = new Terminal({
      fontFamily: "'JetBrains Mono', Menlo, Consolas, monospace",
      fontSize: 13,
      cursorBlink: true,
      theme: { background: '#0d0d10', foreground: '#e6e6e6', cursor: '#e6e6e6' },
      scrollback: 10000,
      allowProposedApi: true,
    });
    const fit = new FitAddon();
    const search = new SearchAddon();
    const unicode = new Unicode11Addon();
    term.loadAddon(fit);
    term.loadAddon(search);
    term.loadAddon(unicode);
    term.unicode.activeVersion = '11';
    term.loadAddon(new WebLinksAddon());
    term.open(box.current);
    // The emulator itself, for whoever drives the real window: the desktop's own test reads its buffer.
    Object.defineProperty(box.current, 'terminal', { value: term, configurable: true });
    if (box.current.offsetParent !== null) fit.fit();
    Object.assign(s, { term, fit, search });

    term.attachCustomKeyEventHandler((ev) => {
      if (ev.type === 'keydown' && ev.ctrlKey && ev.key.toLowerCase() === 'f') {
        toggleSearch();
        return false;
      }
      return true;
    });
    term.onData((text) => {
      if (s.ptyId === null) return;
      api.ptyWrite(s.ptyId, text).catch((e) => console.error('[workbench] pty write failed:', e));
    });

    let stopListening = () => {};
    (async () => {
      let step = 'listen';
      try {
        // Listening starts before the spawn: the shell's first output may come before its id does, and is
        // held until the id is known.
        let early = [];
        const show = (env) => {
          const p = env.payload ?? {};
          if (p.ptyId !== s.ptyId) return;
          if (env.action === 'data' && typeof p.data === 'string') term.write(decodeBase64(p.data));
          else if (env.action === 'exit') term.write('\r\n\x1b[90mSession ended.\x1b[0m\r\n');
        };
        stopListening = listenBridge('pty', (env) => (early ? early.push(env) : show(env)));
        step = 'spawn';
        const spawned = await api.ptySpawn(win.cwd);
        const id = spawned.pty_id;
        if (s.closed) {
          api.ptyKill(id).catch(() => {});
          return;
        }
        s.ptyId = id;
        const held = early;
        early = null;
        held.forEach(show);
        step = 'resize';
        await api.ptyResize(id, term.rows, term.cols);
        s.register?.();
        const cmd = launchCommand(win.launch, startMode, win.last_claude_session_id);
        if (cmd !== null) {
          setTimeout(() => {
            if (!s.closed) api.ptyWrite(id, cmd + '\r').catch((e) => console.error('[workbench] pty write failed:', e));
          }, 250);
        }
      } catch (e) {
        if (step !== 'spawn' && s.closed) return;
        console.error('[workbench] failed to start PTY session:', e);
        term.write(`\r\n\x1b[31m[failed to start terminal: ${errorText(e)}]\x1b[0m`);
      }
    })();

    const observer = new ResizeObserver(() => {
      if (!box.current || box.current.offsetParent === null) return;
      fit.fit();
      if (s.ptyId !== null) api.ptyResize(s.ptyId, term.rows, term.cols).catch(() => {});
    });
    observer.observe(box.current);

    return () => {
      s.closed = true;
      observer.disconnect();
      stopListening();
      if (s.ptyId !== null) {
        api.terminalUnregisterTab(win.id).catch(() => {});
        api.ptyKill(s.ptyId).catch(() => {});
      }
      term.dispose();
    };
  }, []);

  // Registration follows the resolved mode, the window's id, folder and project.
  useEffect(() => {
    const s = live.current;
    s.register = () => {
      if (s.ptyId === null || s.closed) return;
      api.terminalRegisterTab({ windowId: win.id, ptyId: s.ptyId, cwd: win.cwd, auto: mode, projectId: win.project_id ?? null })
        .catch(() => {});
    };
    s.register();
  }, [mode, win.id, win.cwd, win.project_id]);

  useEffect(() => {
    if (!visible) return;
    const s = live.current;
    const frame = requestAnimationFrame(() => {
      if (!s.term || s.closed) return;
      s.fit.fit();
      if (s.ptyId !== null) api.ptyResize(s.ptyId, s.term.rows, s.term.cols).catch(() => {});
      if (focus) s.term.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [visible, focus]);

  return live;
}

// One pseudo-terminal shown in an emulator, with its search bar. It lives as long as its window is in the layout;
// hiding it only hides its container, so the shell and whatever runs in it go on.
export function TerminalTab({ win, startMode, visible, focus, mode }) {
  const box = useRef(null);
  const [searchOpen, setSearchOpen] = useState(false);
  const [query, setQuery] = useState({ text: '', caseSensitive: false, regex: false });
  const [dropping, setDropping] = useState(false);
  const searchField = useRef(null);
  const live = useTerminal(box, { win, startMode, visible, focus, mode, toggleSearch: () => setSearchOpen((open) => !open) });

  useEffect(() => {
    const s = live.current;
    if (!s.search) return;
    if (!searchOpen || query.text === '') {
      s.search.clearDecorations();
      return;
    }
    s.search.findNext(query.text, { caseSensitive: query.caseSensitive, regex: query.regex, incremental: true, decorations: SEARCH_COLORS });
  }, [searchOpen, query]);

  useEffect(() => {
    if (searchOpen) searchField.current?.focus();
    else if (live.current.term && visible) live.current.term.focus();
  }, [searchOpen]);

  const find = (back) => {
    const s = live.current;
    if (!query.text) return;
    const opts = { caseSensitive: query.caseSensitive, regex: query.regex, decorations: SEARCH_COLORS };
    if (back) s.search.findPrevious(query.text, opts);
    else s.search.findNext(query.text, opts);
  };

  const onSearchKey = (ev) => {
    ev.stopPropagation();
    if (ev.key === 'Enter') { ev.preventDefault(); find(ev.shiftKey); }
    else if (ev.key === 'Escape') { ev.preventDefault(); setSearchOpen(false); }
    else if (ev.ctrlKey && ev.key.toLowerCase() === 'f') { ev.preventDefault(); setSearchOpen(false); }
  };

  const hasText = (ev) => Array.from(ev.dataTransfer?.types ?? []).includes('text/plain');

  return (
    <div class="term-tab" style={{ display: visible ? 'flex' : 'none' }} data-window={win.id}>
      {searchOpen && (
        <div class="term-search">
          <input ref={searchField} placeholder="Search..." value={query.text}
            onInput={(e) => setQuery({ ...query, text: e.currentTarget.value })} onKeyDown={onSearchKey} />
          <button class={query.caseSensitive ? 'on' : ''} title="Case sensitive"
            onClick={() => setQuery({ ...query, caseSensitive: !query.caseSensitive })}>Aa</button>
          <button class={query.regex ? 'on' : ''} title="Regex" onClick={() => setQuery({ ...query, regex: !query.regex })}>.*</button>
          <button title="Previous match" onClick={() => find(true)}>↑</button>
          <button title="Next match" onClick={() => find(false)}>↓</button>
          <button title="Close" onClick={() => setSearchOpen(false)}>✕</button>
        </div>
      )}
      <div class={'term-pad' + (dropping ? ' drop' : '')}>
      <div class="term-box" ref={box}
        onDragOver={(ev) => { if (hasText(ev)) { ev.preventDefault(); setDropping(true); } }}
        onDragLeave={() => setDropping(false)}
        onDrop={(ev) => {
          setDropping(false);
          const text = ev.dataTransfer?.getData('text/plain');
          if (!text) return;
          ev.preventDefault();
          const id = live.current.ptyId;
          if (id !== null) api.ptyWrite(id, text).catch((e) => console.error('[workbench] pty write failed:', e));
        }} />
      </div>
    </div>
  );
}
