#pragma once
// The two scripts every window's top frame gets at document start (WebKit does not order scripts of two worlds;
// their hand-over works either way). The relay runs in a script world of its own, the only one that can reach the native message handler; the page's world gets the host
// object (ui/src/host/native-host.js, the same file the pages' browser tests load), which reaches the relay
// only through a detached element it hands over before any page script runs. The native side delivers events
// by calling the relay's deliver function in the relay's world, out of every page script's reach.

#include <string>

#include "desktop/native_host_script.hpp"

namespace velmora::desktop {

// The script world of the bridge's relay, and the message handler's name there.
inline constexpr const char* kBridgeWorld = "velmora-bridge";
inline constexpr const char* kHandlerName = "velmora";

// What the native side runs, in the relay's world, to deliver events: the relay's deliver function called with one
// JSON text of runs, each run an event name and its payloads in order ([["name", [payload, ...]], ...]). The text
// goes as the call's argument `runs`, not inside the script: the page neither parses it as script nor compiles a
// new script for each.
inline constexpr const char* kDeliverBody = "return typeof __velmoraDeliver === 'function' && __velmoraDeliver(runs);";

// The relay: WebKit's message handler beneath the transport's half of the hand-over (ui/src/host/transport-port.js,
// the same file the test host uses); events the native side delivers before the port is taken wait for it.
inline constexpr const char* kRelayHead = R"JS(
(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!handler) return;
  let deliver = null;
  const waiting = [];
  window.__velmoraDeliver = (runs) => {
    if (deliver) deliver(runs);
    else waiting.push(runs);
  };
  // The address of the document this relay was injected into goes with each message: the view's own address
  // is already the next page's while this one still runs.
  const post = (message) => handler.postMessage({ address: document.URL, text: JSON.stringify(message) }).then((text) => {
    try { return JSON.parse(text); } catch (_) { throw 'malformed answer'; }
  });
  const attach = (one, runs) => {
    deliver = runs;
    for (const text of waiting.splice(0)) runs(text);
  };
  ()JS";
inline constexpr const char* kRelayTail = R"JS()(post, attach);
})();
)JS";
inline const std::string kRelayScript = std::string(kRelayHead) + kTransportPortScript + kRelayTail;

inline constexpr const char* kPageScript = kNativeHostScript;

}  // namespace velmora::desktop
