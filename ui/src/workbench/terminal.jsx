import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../ipc.js';
import { launchCommand } from './logic.js';
import { createEmulator } from './emulator.js';
import { createSession } from './session.js';

const SEARCH_COLORS = {
  matchBackground: '#5c4a00', matchBorder: '#5c4a00', matchOverviewRuler: '#ffcc00',
  activeMatchBackground: '#c4580e', activeMatchBorder: '#ffcf6b', activeMatchColorOverviewRuler: '#ff9900',
};

const ENDED = '\r\n\x1b[90mSession ended.\x1b[0m\r\n';

// The emulator in `box` and the pseudo-terminal behind it: started once, with the window's launch command typed
// once its shell is up; registered with the window's resolved mode, id, folder and project; fitted and focused
// when shown. Ended (the terminal killed, its tab unregistered) when the component goes.
export function useTerminal(box, { win, startMode, visible, focus, mode, toggleSearch }) {
  const live = useRef({ term: null, fit: null, search: null, session: null });

  useEffect(() => {
    const { term, fit, search } = createEmulator(box.current, { toggleSearch });
    const session = createSession({
      cwd: win.cwd,
      size: () => ({ rows: term.rows, cols: term.cols }),
      onData: (bytes) => term.write(bytes),
      onExit: () => term.write(ENDED),
    });
    Object.assign(live.current, { term, fit, search, session });
    term.onData((text) => { session.write(text); });

    (async () => {
      try {
        if ((await session.start()) === null) return;
        const cmd = launchCommand(win.launch, startMode, win.last_claude_session_id);
        if (cmd !== null) setTimeout(() => session.write(cmd + '\r'), 250);
      } catch (e) {
        console.error('[workbench] failed to start PTY session:', e);
        term.write(`\r\n\x1b[31m[failed to start terminal: ${errorText(e)}]\x1b[0m`);
      }
    })();

    const observer = new ResizeObserver(() => {
      if (!box.current || box.current.offsetParent === null) return;
      fit.fit();
      session.resize();
    });
    observer.observe(box.current);

    return () => {
      observer.disconnect();
      session.close();
      term.dispose();
    };
  }, []);

  // Registration follows the resolved mode, the window's id, folder and project.
  useEffect(() => {
    live.current.session.register({ windowId: win.id, cwd: win.cwd, auto: mode, projectId: win.project_id ?? null });
  }, [mode, win.id, win.cwd, win.project_id]);

  useEffect(() => {
    if (!visible) return;
    const s = live.current;
    const frame = requestAnimationFrame(() => {
      if (s.session.closed) return;
      s.fit.fit();
      s.session.resize();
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
          live.current.session.write(text);
        }} />
      </div>
    </div>
  );
}
