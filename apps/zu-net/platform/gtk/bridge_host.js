// The bridge's isolated-world half: the only script that can post to the host.
// It relays calls from the top-level page (DOM events, so only strings cross
// between the worlds) and hands the host's answers back the same way.
(() => {
  if (window.top !== window) return;
  const host = window.webkit.messageHandlers.zu;

  document.addEventListener('zu-bridge:call', async (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch {
      return;
    }
    let answer;
    try {
      answer = JSON.parse(await host.postMessage(JSON.stringify({ cmd: call.cmd, args: call.args })));
    } catch (e) {
      answer = { ok: false, value: `the window did not answer ${call.cmd}: ${e && e.message ? e.message : e}` };
    }
    const detail = JSON.stringify({ id: call.id, ok: answer.ok === true, value: answer.value });
    document.dispatchEvent(new CustomEvent('zu-bridge:answer', { detail }));
  });
})();
