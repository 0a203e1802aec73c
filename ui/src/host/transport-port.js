// The transport's half of the host object's hand-over (see native-host.js), shared by the desktop's relay and the
// pages' test host so that the two cannot meet the host object differently. It is one function expression:
// a transport installs it as `(<this file>)(post, attach)`, where
//   post(message)   -> Promise of the command's answer; message is {cmd, args} or {op, args}; a rejection's
//                      message (or the value itself) becomes the reply's error string;
//   attach(deliver, deliverRuns) is called once the port is taken; deliver(event, payload) hands one event to the
//                      page, deliverRuns(text) several: the JSON text of [[event, [payload, ...]], ...] (a run of
//                      output lines: [event, envelope, [text, ...]], a text's lines joined by "\n"), which the
//                      page's listeners get one payload at a time, in order.
(post, attach) => {
  let port = null;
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
      Promise.resolve().then(() => post(message)).then(
        (value) => send('velmora:reply', { id: call.id, ok: true, value }),
        (error) => send('velmora:reply', { id: call.id, ok: false, error: String((error && error.message) || error) }));
    });
    attach((name, payload) => send('velmora:event', { event: name, payload }),
      (text) => port.dispatchEvent(new CustomEvent('velmora:events', { detail: String(text) })));
  };
  document.addEventListener('velmora:connect', onConnect, true);
  document.dispatchEvent(new CustomEvent('velmora:relay-ready'));
}
