// Put into the start page by the window, after window.__zuFirst is set and
// before anything the page loads, when the page holds the first face's frame
// (window.__zuFirst.frame = {face, key, id}, `id` naming the frame element).
// That frame's shim binds at once, possibly before main.js listens: its bind
// is kept here for main.js, which takes the frame over and then sets
// `taken`; from then on main.js alone hears binds. The checks are main.js's:
// the frame's own window, its key, one port. Whether the frame has loaded is
// kept too.
(() => {
  const first = window.__zuFirst.frame;
  const ownFrame = () => document.getElementById(first.id);
  window.addEventListener('message', (event) => {
    const data = event.data;
    if (first.taken === true) return;
    if (data === null || typeof data !== 'object' || data.zu !== 'bind' || data.key !== first.key) return;
    const frame = ownFrame();
    if (frame === null || event.source === null || event.source !== frame.contentWindow || event.ports.length !== 1) {
      return;
    }
    if (first.port) first.port.close();
    first.port = event.ports[0];
  });
  // A frame's load event does not reach the window; it passes the document.
  document.addEventListener('load', (event) => {
    if (event.target === ownFrame()) first.loaded = true;
  }, true);
})();
