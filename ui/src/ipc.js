// The pages' only way to the native side. The program installs `window.__VELMORA__` (ui/src/host/native-host.js)
// before any page script runs: { invoke(cmd, args) -> Promise, listen(event, handler, topic?) -> unlisten,
// focusWindow() -> Promise, openDialog(options) -> Promise, appName() -> Promise, appVersion() -> Promise }.
// invoke resolves with the command's JSON answer and rejects with its error message, a string.

export const BRIDGE_EVENT = 'velmora://bridge';
export const NOT_AVAILABLE = 'the native runtime is not available (page opened outside Velmora)';

function native() {
  const g = typeof window !== 'undefined' ? window : globalThis;
  const host = g.__VELMORA__;
  return host && typeof host.invoke === 'function' ? host : null;
}

export function available() {
  return native() !== null;
}

export async function invoke(cmd, args = {}) {
  const host = native();
  if (!host) throw new Error(NOT_AVAILABLE);
  return host.invoke(cmd, args);
}

// Calls `handler(payload)` for every event of that name; returns the function that stops it.
export function listen(event, handler) {
  const host = native();
  if (!host || typeof host.listen !== 'function') return () => {};
  const stop = host.listen(event, handler);
  return typeof stop === 'function' ? stop : () => {};
}

// Calls `handler(envelope)` for bridge envelopes of one topic, one envelope a call, in order. The host is told
// the topic, so the page is sent no envelope of the topics it does not listen to.
export function listenBridge(topic, handler) {
  const host = native();
  if (!host || typeof host.listen !== 'function') return () => {};
  const stop = host.listen(BRIDGE_EVENT, (raw) => {
    let env = raw;
    if (typeof env === 'string') {
      try { env = JSON.parse(env); } catch { return; }
    }
    if (env && env.topic === topic) handler(env);
  }, topic);
  return typeof stop === 'function' ? stop : () => {};
}

export function focusWindow() {
  const host = native();
  if (host && typeof host.focusWindow === 'function') {
    Promise.resolve().then(() => host.focusWindow()).catch(() => {});
  }
}

// A failure's text as pages show it: a command's message is the rejection value itself.
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  try { return JSON.stringify(e); } catch { return String(e); }
}
