#pragma once
// The two scripts every window's top frame gets at document start. The page's own world sees
// window.__VELMORA__ (invoke, listen, and the native side's dispatch of events); only the relay, in a world
// of its own, can reach the native message handler, so no script of the page, and no frame inside it, talks
// to native code but through invoke.

namespace velmora::desktop {

inline constexpr const char* kRelayScript = R"JS(
(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!handler) return;
  const answer = (detail) =>
    document.dispatchEvent(new CustomEvent('velmora:reply', { detail: JSON.stringify(detail) }));
  document.addEventListener('velmora:invoke', (event) => {
    let call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    if (!call || typeof call.id !== 'number') return;
    handler.postMessage(JSON.stringify({ cmd: call.cmd, args: call.args })).then(
      (value) => answer({ id: call.id, ok: true, value }),
      (error) => answer({ id: call.id, ok: false, error: String((error && error.message) || error) }));
  });
})();
)JS";

inline constexpr const char* kPageScript = R"JS(
(() => {
  if (window.__VELMORA__) return;
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  document.addEventListener('velmora:reply', (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    const waiter = pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    if (!reply.ok) { waiter.reject(new Error(reply.error)); return; }
    try { waiter.resolve(JSON.parse(reply.value)); } catch (e) { waiter.reject(e); }
  });
  Object.defineProperty(window, '__VELMORA__', {
    value: Object.freeze({
      invoke(cmd, args) {
        return new Promise((resolve, reject) => {
          const id = next++;
          pending.set(id, { resolve, reject });
          document.dispatchEvent(new CustomEvent('velmora:invoke', {
            detail: JSON.stringify({ id, cmd, args: args === undefined ? {} : args }),
          }));
        });
      },
      listen(event, callback) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(callback);
        return () => { const set = listeners.get(event); if (set) set.delete(callback); };
      },
      __dispatch(event, payload) {
        const set = listeners.get(event);
        if (!set) return;
        for (const callback of Array.from(set)) {
          try { callback({ event, payload }); } catch (e) { console.error(e); }
        }
      },
    }),
  });
})();
)JS";

}  // namespace velmora::desktop
