// The page side of the bridge: the global object `window.voxtrell`, injected into the top frame
// before any page script runs. The shell evaluates this file as `(<file>)(windowOps, options)`:
// `windowOps` names the window operations it allows, `options.automation` is true only in a
// program started for automation (tests), where the page may expose its test hooks.
// It speaks to the shell only through its channel (requests, each answered with a JSON envelope):
// `options.channel` where the shell gives one, else `window.webkit.messageHandlers.voxtrell`; and
// hears it through `window.__voxtrellDeliver` (event batches).
((windowOps, options) => {
  "use strict";
  if (window.voxtrell) return;
  const channel = (options && options.channel) || window.webkit.messageHandlers.voxtrell;
  // Every request resolves with its value or rejects with the shell's error text.
  const request = (message) =>
    channel.postMessage(JSON.stringify(message)).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  const quietly = (promise) => promise.catch(() => {});

  const listeners = new Map();
  const deliver = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler(payload, event);
      } catch (error) {
        console.error(error);
      }
    }
  };
  Object.defineProperty(window, "__voxtrellDeliver", {
    value: (batch) => { for (const [event, payload] of batch) deliver(event, payload); },
  });

  const listen = (event, handler) => {
    const name = String(event);
    let handlers = listeners.get(name);
    if (!handlers) listeners.set(name, (handlers = new Set()));
    // Each listen() has its own entry: the same handler listened twice is called twice.
    const entry = (payload, eventName) => handler(payload, eventName);
    handlers.add(entry);
    quietly(request({ kind: "event", op: "listen", event: name }));
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      handlers.delete(entry);
      if (handlers.size === 0) listeners.delete(name);
      quietly(request({ kind: "event", op: "unlisten", event: name }));
    };
  };

  const win = { label: "main" };
  for (const op of windowOps) {
    win[op] = (...args) => request({ kind: "window", op, args });
  }
  win.onResized = (handler) => listen("voxtrell://resize", (size) => handler(size));

  // Drag regions move the window; a double click on one toggles maximise.
  const interactive = "button, input, select, textarea, label, a";
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest("[data-drag-region]");
    if (!region) return;
    const control = e.target.closest(interactive);
    if (control && region.contains(control)) return;
    e.preventDefault();
    quietly(e.detail === 2 ? win.toggleMaximize() : win.startDragging());
  });

  Object.defineProperty(window, "voxtrell", {
    value: Object.freeze({
      invoke: (command, args = {}) => request({ kind: "invoke", command: String(command), args }),
      listen,
      emit: (event, payload = null) => request({ kind: "event", op: "emit", event: String(event), payload }),
      emitTo: (target, event, payload = null) =>
        request({ kind: "event", op: "emitTo", target: String(target), event: String(event), payload }),
      window: Object.freeze(win),
      automation: Boolean(options && options.automation),
    }),
    enumerable: true,
  });
})
