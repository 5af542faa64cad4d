// The bridge's isolated-world half: the only script that can post to the host.
// It relays calls from the top-level page (DOM events, so only strings cross
// between the worlds) and hands the host's answers back the same way.
// The host puts its limit on a call's bytes in place of the one placeholder.
(() => {
  if (window.top !== window) return;
  const host = window.webkit.messageHandlers.zu;
  const mostBytes = @MOST_CALL_BYTES@;

  document.addEventListener('zu-bridge:call', async (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch {
      return;
    }
    let answer;
    try {
      const message = JSON.stringify({ cmd: call.cmd, args: call.args });
      // As many characters as bytes at the least: a longer message is one the
      // host refuses, so it is not sent at all.
      if (message.length > mostBytes) {
        answer = { ok: false, value: `the window refused a call of more than ${mostBytes} bytes` };
      } else {
        answer = JSON.parse(await host.postMessage(message));
      }
    } catch (e) {
      answer = { ok: false, value: `the window did not answer ${call.cmd}: ${e && e.message ? e.message : e}` };
    }
    const detail = JSON.stringify({ id: call.id, ok: answer.ok === true, value: answer.value });
    document.dispatchEvent(new CustomEvent('zu-bridge:answer', { detail }));
  });
})();
