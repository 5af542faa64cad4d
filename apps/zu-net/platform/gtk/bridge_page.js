// The page's side of the window's bridge, installed into the top-level shell
// page only. Calls go to the bridge's isolated script world as DOM events;
// only that world can reach the host, so frames showing other sites (and
// faces, which go through their shim) never get a channel of their own.
(() => {
  if (window.top !== window || window.__ZU__) return;
  const pending = new Map();
  let nextId = 1;

  document.addEventListener('zu-bridge:answer', (event) => {
    let answer;
    try {
      answer = JSON.parse(event.detail);
    } catch {
      return;
    }
    const call = pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (answer.ok) call.resolve(answer.value);
    else call.reject(answer.value);
  });

  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    let detail;
    try {
      detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      reject(`arguments of ${cmd} are not JSON: ${e.message}`);
      return;
    }
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('zu-bridge:call', { detail }));
  });

  // Events from the host: nothing is sent yet, so listeners only hear emit().
  const listeners = new Map();
  const event = {
    listen: async (name, handler) => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name)?.delete(handler);
    },
    emit: async (name, payload) => {
      for (const handler of listeners.get(name) ?? []) handler({ event: name, payload });
    },
  };

  Object.defineProperty(window, '__ZU__', {
    value: Object.freeze({ core: Object.freeze({ invoke }), event: Object.freeze(event) }),
    writable: false,
    configurable: false,
  });
})();
