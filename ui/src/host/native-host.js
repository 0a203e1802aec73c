// window.__VELMORA__, the pages' one way to the native side. The program installs this script unchanged in
// the top frame of each of its windows before any page script runs; the pages' browser tests install the same
// file. Beneath it a transport (the desktop's relay in a script world of its own, or the test host's) carries
// the messages; the two meet on a node that no page script can reach:
//   1. this script makes a detached element and offers it to the transport as the related target of a
//      "velmora:connect" event on the document; the transport takes the first offer and answers
//      "velmora:connected" on the element. Both run before any page script, in either order: a transport that
//      comes second announces itself with "velmora:relay-ready" on the document and gets the offer then;
//   2. on that element it sends "velmora:invoke" (detail: JSON {id, cmd, args} or {id, op, args}) and hears
//      "velmora:reply" (detail: JSON {id, ok, value | error}), "velmora:event" (detail: JSON {event,
//      payload}) and "velmora:events" (detail: JSON [[event, [payload, ...]], ...], several in order; a run of
//      output lines is [event, envelope, [text, ...]], a text's lines joined by "\n", each line's envelope that one
//      with its payload's "line" set).
// So only the transport delivers events: nothing on the page-visible object can be called to forge one.
//
// The contract the pages rely on:
//   invoke(cmd, args)        -> Promise: resolves with the command's JSON answer; rejects with its error
//                               message, a string
//   listen(event, handler, topic?)
//                            -> a function that stops listening; handler(payload) for each event of that name
//                               (for "velmora://bridge" the payload is the envelope object itself); with a topic,
//                               only the envelopes of that topic, and the native side sends the page no others
//   focusWindow()            -> Promise: brings the page's own window to the front
//   openDialog(options)      -> Promise: the folder chosen, or null when the user cancelled; options
//                               {directory: true, multiple: false, defaultPath?, title?} (one folder only)
//   appName(), appVersion()  -> Promise: the program's package name and its version text
(() => {
  if (window.__VELMORA__) return;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const Custom = CustomEvent;
  const Mouse = MouseEvent;
  const Err = Error;
  const PromiseCtor = Promise;
  const then = Promise.prototype.then;
  const listen = EventTarget.prototype.addEventListener;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const unlisten = EventTarget.prototype.removeEventListener;
  const call = (fn, self, ...args) => Reflect.apply(fn, self, args);

  const port = document.createElement('velmora-port');
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  // event -> topic -> handlers
  const topicListeners = new Map();
  const isArray = Array.isArray;

  call(listen, port, 'velmora:reply', (e) => {
    let reply;
    try { reply = parse(e.detail); } catch (_) { return; }
    const waiter = reply && pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    if (reply.ok) waiter.resolve(reply.value === undefined ? null : reply.value);
    else waiter.reject(typeof reply.error === 'string' ? reply.error : String(reply.error));
  });
  const each = (handlers, payload) => {
    for (let i = 0; i < handlers.length; i++) {
      try { handlers[i](payload); } catch (err) { console.error(err); }
    }
  };
  // The handlers as they were when the event came: one that a handler adds hears the next event.
  const run = (set, payload) => each(Array.from(set), payload);
  // Counts every listen and stop, so that a run of lines knows when to look its handlers up again.
  let changes = 0;
  const hand = (event, payload) => {
    const set = listeners.get(event);
    if (set) run(set, payload);
    const byTopic = topicListeners.get(event);
    if (!byTopic) return;
    let env = payload;
    if (typeof env === 'string') {
      try { env = parse(env); } catch (_) { return; }
    }
    const topical = env && typeof env === 'object' ? byTopic.get(env.topic) : undefined;
    if (topical) run(topical, payload);
  };
  // A run of output lines: the envelope they share and their text, one line after each "\n"; each line's envelope
  // is that one with its payload's "line" set. The handlers are looked up again only after one listens or stops.
  const handLines = (event, env, texts) => {
    if (!env || typeof env !== 'object' || !isArray(texts)) return;
    const payload = env.payload;
    let seen = -1;
    let whole = null;
    let topical = null;
    const lookUp = () => {
      seen = changes;
      const set = listeners.get(event);
      whole = set && set.size > 0 ? Array.from(set) : null;
      const byTopic = topicListeners.get(event);
      const bySet = byTopic && byTopic.get(env.topic);
      topical = bySet && bySet.size > 0 ? Array.from(bySet) : null;
      return whole !== null || topical !== null;
    };
    for (let i = 0; i < texts.length; i++) {
      const text = texts[i];
      if (typeof text !== 'string') continue;
      for (let pos = 0; pos <= text.length;) {
        let end = text.indexOf('\n', pos);
        if (end < 0) end = text.length;
        const line = text.slice(pos, end);
        pos = end + 1;
        if (seen !== changes && !lookUp()) return;
        const one = { ...env, payload: { ...payload, line } };
        if (whole) each(whole, one);
        // A handler of the whole event may have listened or stopped by now.
        if (seen !== changes && !lookUp()) return;
        if (topical) each(topical, one);
      }
    }
  };
  call(listen, port, 'velmora:event', (e) => {
    let message;
    try { message = parse(e.detail); } catch (_) { return; }
    if (message) hand(message.event, message.payload);
  });
  call(listen, port, 'velmora:events', (e) => {
    let runs;
    try { runs = parse(e.detail); } catch (_) { return; }
    if (!isArray(runs)) return;
    for (let i = 0; i < runs.length; i++) {
      const one = runs[i];
      if (!isArray(one)) continue;
      if (isArray(one[1])) {
        const payloads = one[1];
        for (let j = 0; j < payloads.length; j++) hand(one[0], payloads[j]);
      } else {
        handLines(one[0], one[1], one[2]);
      }
    }
  });

  const send = (message) => new PromiseCtor((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    call(dispatch, port, new Custom('velmora:invoke', { detail: stringify({ id, ...message }) }));
  });

  // A framework operation whose answer nobody waits for: a page outside the permission table is refused it.
  const tell = (op, event, topic) => {
    const args = topic === undefined ? { event } : { event, topic };
    call(then, send({ op, args }), undefined, () => {});
  };

  Object.defineProperty(window, '__VELMORA__', {
    value: Object.freeze({
      invoke(cmd, args) {
        if (typeof cmd !== 'string' || cmd === '') return PromiseCtor.reject('a command name is required');
        return send({ cmd, args: args === undefined || args === null ? {} : args });
      },
      listen(event, handler, topic) {
        if (typeof handler !== 'function') throw new Err('listen needs a handler function');
        if (topic !== undefined && typeof topic !== 'string') throw new Err('a topic must be a string');
        let set;
        if (topic === undefined) {
          if (!listeners.has(event)) listeners.set(event, new Set());
          set = listeners.get(event);
        } else {
          if (!topicListeners.has(event)) topicListeners.set(event, new Map());
          const byTopic = topicListeners.get(event);
          if (!byTopic.has(topic)) byTopic.set(topic, new Set());
          set = byTopic.get(topic);
        }
        if (!set.has(handler)) changes++;
        set.add(handler);
        // The native side holds what came for this page before it listened, and sends it now.
        if (set.size === 1) tell('event:listen', event, topic);
        return () => {
          if (set.delete(handler)) {
            changes++;
            if (set.size === 0) tell('event:unlisten', event, topic);
          }
        };
      },
      appName() {
        return send({ op: 'app:name', args: {} });
      },
      appVersion() {
        return send({ op: 'app:version', args: {} });
      },
      focusWindow() {
        return send({ op: 'window:set_focus', args: {} });
      },
      openDialog(options) {
        const o = options || {};
        if (o.directory !== true || o.multiple === true)
          return PromiseCtor.reject('only the choice of one folder is offered (directory: true, multiple: false)');
        const args = { directory: true, multiple: false };
        if (typeof o.defaultPath === 'string') args.defaultPath = o.defaultPath;
        if (typeof o.title === 'string') args.title = o.title;
        return send({ op: 'dialog:open', args }).then((chosen) => (typeof chosen === 'string' ? chosen : null));
      },
    }),
  });

  const offer = () => call(dispatch, document, new Mouse('velmora:connect', { relatedTarget: port }));
  let connected = false;
  const onReady = () => { if (!connected) offer(); };
  call(listen, port, 'velmora:connected', () => {
    connected = true;
    call(unlisten, document, 'velmora:relay-ready', onReady, true);
  });
  call(listen, document, 'velmora:relay-ready', onReady, true);
  offer();
})();
