// Loaded before the shell page's own scripts in the grant tests: timers of a
// minute or more (the grant renewal) are held instead of started, so a test
// can read their delays and run them when it chooses. A delay beyond the
// browser's timer range (2^31 - 1 ms) is not held: the browser cuts it to
// 32 bits, so it runs as soon as the browser would run it.
(() => {
  const start = window.setTimeout.bind(window);
  const held = [];
  window.__zuHeldTimers = held;
  window.setTimeout = (fn, delay, ...args) => {
    if (typeof delay === 'number' && delay >= 60000 && delay <= 2 ** 31 - 1) {
      held.push({ delay, fn: () => fn(...args) });
      return 0;
    }
    return start(fn, delay, ...args);
  };
})();
