// A terminal tab's pseudo-terminal on the native side, apart from the emulator that shows it: its spawn, input,
// size, registration and end, and its output, which reaches it through one map for the whole page.
import { listenBridge } from '../ipc.js';
import * as api from './api.js';
import { decodeBase64 } from './logic.js';

// The "pty" events of every terminal, each handed to the one handler of its terminal's id. A shell's first
// output can come before its spawn answers with the id, so while a spawn is under way output for an id nobody
// has yet is held; the spawn that gets the id takes what was held for it, and what nobody took goes once no
// spawn is under way. Output for an unknown id is dropped otherwise.
// `listen(deliver)` starts listening to the events (the page's bridge; a test's own source).
export function createOutputRouter(listen) {
  const handlers = new Map();
  let held = [];
  let spawning = 0;
  let listening = false;

  const deliver = (env) => {
    const id = env?.payload?.ptyId;
    const handler = handlers.get(id);
    if (handler) handler(env);
    else if (spawning > 0) held.push(env);
  };
  const settle = () => {
    spawning -= 1;
    if (spawning === 0) held = [];
  };

  return {
    // Called before a spawn: the claim that, once the id is known, routes its output (first what was held)
    // to `handler`, or gives up.
    expect() {
      if (!listening) {
        listening = true;
        listen(deliver);
      }
      spawning += 1;
      let open = true;
      return {
        claim(id, handler) {
          if (!open) return;
          open = false;
          handlers.set(id, handler);
          const mine = held.filter((env) => env.payload.ptyId === id);
          held = held.filter((env) => env.payload.ptyId !== id);
          settle();
          mine.forEach(handler);
        },
        cancel() {
          if (!open) return;
          open = false;
          settle();
        },
      };
    },
    release(id) {
      handlers.delete(id);
    },
  };
}

// The page's one router, listening from the first spawn on.
export const ptyOutput = createOutputRouter((deliver) => listenBridge('pty', deliver));

const logWriteFailure = (e) => console.error('[workbench] pty write failed:', e);

// One pseudo-terminal: spawned in `cwd` by `start`, sized to what `size()` answers ({rows, cols}), its output
// to `onData(bytes)` and its end to `onExit()`. Input, size and registration wait for the id; `close` at any time
// ends it, and a terminal whose spawn answers after the close is killed then. `calls` and `output` are the page's
// own unless a test gives its own.
export function createSession({ cwd, size, onData, onExit, calls = api, output = ptyOutput }) {
  let id = null;
  let closed = false;
  let tab = null;
  let started = false;

  const register = () => {
    if (id === null || closed || !started || tab === null) return;
    calls.terminalRegisterTab({ ...tab, ptyId: id }).catch(() => {});
  };

  return {
    get closed() { return closed; },

    // Spawns and sizes the terminal; answers its id, or null when the session was closed meanwhile. A failed
    // spawn rejects, and so does a failed first resize unless the session was closed meanwhile.
    async start() {
      const claim = output.expect();
      let spawned;
      try {
        spawned = await calls.ptySpawn(cwd);
      } catch (e) {
        claim.cancel();
        throw e;
      }
      if (closed) {
        claim.cancel();
        calls.ptyKill(spawned.pty_id).catch(() => {});
        return null;
      }
      id = spawned.pty_id;
      claim.claim(id, (env) => {
        const p = env.payload ?? {};
        if (env.action === 'data' && typeof p.data === 'string') onData(decodeBase64(p.data));
        else if (env.action === 'exit') onExit();
      });
      try {
        const { rows, cols } = size();
        await calls.ptyResize(id, rows, cols);
      } catch (e) {
        if (closed) return null;
        throw e;
      }
      started = true;
      register();
      return id;
    },

    // Typed input; a failure is logged. Nothing is sent before the id is known or after the close.
    write(text) {
      if (id === null || closed) return Promise.resolve();
      return calls.ptyWrite(id, text).catch(logWriteFailure);
    },

    // The size as it is now; a failure is ignored.
    resize() {
      if (id === null || closed) return;
      const { rows, cols } = size();
      calls.ptyResize(id, rows, cols).catch(() => {});
    },

    // The tab as the hook gate sees it ({windowId, cwd, auto, projectId}): registered once the terminal is up,
    // and again at each change.
    register(next) {
      tab = next;
      register();
    },

    close() {
      if (closed) return;
      closed = true;
      if (id === null) return;
      output.release(id);
      if (tab !== null) calls.terminalUnregisterTab(tab.windowId).catch(() => {});
      calls.ptyKill(id).catch(() => {});
    },
  };
}
