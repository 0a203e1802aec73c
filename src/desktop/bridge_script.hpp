#pragma once
// The two scripts every window's top frame gets at document start (WebKit does not order scripts of two worlds;
// their hand-over works either way). The relay runs in a script world of its own, the only one that can reach the native message handler; the page's world gets the host
// object (ui/src/host/native-host.js, the same file the pages' browser tests load), which reaches the relay
// only through a detached element it hands over before any page script runs. The native side delivers events
// by calling the relay's deliver function in the relay's world, out of every page script's reach.

#include "desktop/native_host_script.hpp"

namespace velmora::desktop {

// The function the native side calls, in the relay's world, to deliver one event: (event name, payload).
inline constexpr const char* kDeliverFunction = "__velmoraDeliver";

inline constexpr const char* kRelayScript = R"JS(
(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!handler) return;
  let port = null;
  const waiting = [];
  const send = (type, detail) => port.dispatchEvent(new CustomEvent(type, { detail: JSON.stringify(detail) }));
  const onConnect = (event) => {
    if (port || !event.relatedTarget) return;
    port = event.relatedTarget;
    document.removeEventListener('velmora:connect', onConnect, true);
    port.dispatchEvent(new CustomEvent('velmora:connected'));
    port.addEventListener('velmora:invoke', (e) => {
      let call;
      try { call = JSON.parse(e.detail); } catch (_) { return; }
      if (!call || typeof call.id !== 'number') return;
      const message = typeof call.op === 'string' ? { op: call.op, args: call.args } : { cmd: call.cmd, args: call.args };
      handler.postMessage(JSON.stringify(message)).then(
        (text) => {
          let value;
          try { value = JSON.parse(text); } catch (_) { send('velmora:reply', { id: call.id, ok: false, error: 'malformed answer' }); return; }
          send('velmora:reply', { id: call.id, ok: true, value });
        },
        (error) => send('velmora:reply', { id: call.id, ok: false, error: String((error && error.message) || error) }));
    });
    for (const item of waiting.splice(0)) send('velmora:event', item);
  };
  document.addEventListener('velmora:connect', onConnect, true);
  document.dispatchEvent(new CustomEvent('velmora:relay-ready'));
  window.__velmoraDeliver = (event, payload) => {
    if (port) send('velmora:event', { event, payload });
    else waiting.push({ event, payload });
  };
})();
)JS";

inline constexpr const char* kPageScript = kNativeHostScript;

}  // namespace velmora::desktop
