// A stand-in for the window's bridge, loaded before the real shell page's
// main.js by the shell page tests. The scenario named in the page address
// decides what each host command answers; every call, and what the test
// wants to read back, is written as JSON into <pre id="zu-test-log">, which
// the test reads from Chromium's DOM dump.
(() => {
  const params = new URLSearchParams(location.search);
  const scenario = params.get('scenario') || 'tabs';
  const log = { scenario, calls: [], notes: {} };

  function render() {
    let pre = document.getElementById('zu-test-log');
    if (!pre) {
      if (!document.body) return;
      pre = document.createElement('pre');
      pre.id = 'zu-test-log';
      pre.hidden = true;
      document.body.appendChild(pre);
    }
    // "<" and "&" escaped so the DOM dump carries the JSON unchanged.
    pre.textContent = JSON.stringify(log).replace(/</g, '\\u003c').replace(/&/g, '\\u0026');
  }
  const note = (key, value) => { log.notes[key] = value; render(); };
  document.addEventListener('DOMContentLoaded', render);

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const raw = async (path) => (await fetch(`/raw/${path}`)).text();
  // Waits (in the page's time) until `ready()` holds, at most `limit` ms.
  async function waitFor(ready, limit = 30000) {
    for (let waited = 0; waited < limit && !ready(); waited += 100) await sleep(100);
  }
  const faceTabs = () => [...document.querySelectorAll('#tabs button[data-face]')];
  const settled = () => faceTabs().length > 0 && faceTabs().every((b) => b.dataset.state === 'ready' || b.dataset.state === 'error');

  const FACE_A_INDEX = `<!doctype html><html><head>
<link rel="stylesheet" href="style.css">
<link rel="stylesheet" href="https://cdn.test/remote.css">
</head><body><h1 id="a-title">Face A</h1>
<script src="https://cdn.test/lib.js"></script>
<script type="module" src="js/app.js"></script>
<script src="/abs.js"></script>
<script src="second.js"></script>
</body></html>`;
  const FACE_A_FILES = {
    'index.html': FACE_A_INDEX,
    'style.css': 'h1 { color: rgb(1, 2, 3); }',
    'js/app.js': `const closing = "</script><b>not markup</b>";
window.__ZU__.core.invoke('hello', { x: 1 });
window.__ZU__.core.invoke('noargs');
window.__ZU__.core.invoke('faces', {});
window.__ZU__.core.invoke('ran', { tail: closing.length, h1color: getComputedStyle(document.querySelector('h1')).color });`,
    'second.js': 'window.__ZU__.core.invoke("second", {});',
  };
  const FACE_B_FILES = { 'index.html': '<p id="b">Face B</p><script src="b.js"></script>', 'b.js': '1;' };

  // Faces that report what they saw as a face command "report" of their own.
  const ATTEMPT = `const attempt = async (p) => { try { return { ok: await p }; } catch (e) { return { error: e }; } };
const sync = (f) => { try { return { ok: f() }; } catch (e) { return { error: e.name }; } };
const zu = window.__ZU__.core;`;
  const GOOD_FILES = {
    'index.html': '<p>good</p><script src="good.js"></script>',
    'data.txt': 'good data',
    'good.js': `${ATTEMPT}
(async () => {
  const out = {};
  out.faces = await attempt(zu.invoke('faces', {}));
  out.ownFile = await attempt(zu.invoke('face_file', { face: 'good', path: 'data.txt' }));
  out.missing = await attempt(zu.invoke('face_file', { face: 'good', path: 'nope.txt' }));
  out.cmd = await attempt(zu.invoke('hello', { x: 1 }));
  out.noArgs = await attempt(zu.invoke('hello'));
  out.cell = await attempt(zu.invoke('cell_call', { api: 'a.b', op: 'X', req: null }));
  out.keys = Object.keys(window.__ZU__).sort();
  let heard = null;
  await window.__ZU__.event.listen('ping', (e) => { heard = e.payload; });
  await window.__ZU__.event.emit('ping', 7);
  out.heard = heard;
  zu.invoke('report', out);
})();`,
  };
  const VICTIM_FILES = {
    'index.html': '<p>victim</p><script src="victim.js"></script>',
    'secret.txt': 'the victim secret',
    'victim.js': `${ATTEMPT}
(async () => {
  zu.invoke('report', { slow: await attempt(zu.invoke('slow', {})) });
})();`,
  };
  const EVIL_FILES = {
    'index.html': '<p>evil</p><script src="evil.js"></script>',
    'evil.js': `${ATTEMPT}
// Past the shim, straight to the shell on the shim's own channel (caught at
// its first use), and by plain messages to the shell's window.
let port = null;
const post = MessagePort.prototype.postMessage;
MessagePort.prototype.postMessage = function (...args) {
  port = this;
  return post.apply(this, args);
};
const answered = (target, send) => (cmd, args) => new Promise((resolve) => {
  const id = 'raw-' + cmd;
  const on = (event) => {
    if (event.data && event.data.id === id) { target().removeEventListener('message', on); resolve(event.data); }
  };
  target().addEventListener('message', on);
  send({ zu: 'call', id, cmd, args });
  setTimeout(() => resolve('no answer'), 3000);
});
const raw = answered(() => port, (message) => post.call(port, message));
const windowRaw = answered(() => window, (message) => parent.postMessage(message, '*'));
(async () => {
  const out = {};
  out.parentBridge = sync(() => typeof window.parent.__ZU__.core.invoke);
  out.parentDocument = sync(() => window.parent.document.title);
  out.victimDocument = sync(() => window.parent.frames[0].document.body.textContent);
  out.otherFile = await attempt(zu.invoke('face_file', { face: 'victim', path: 'secret.txt' }));
  out.otherCmd = await attempt(zu.invoke('face_cmd', { face: 'victim', cmd: 'steal', args: {} }));
  out.windowFaces = await windowRaw('faces', {});
  out.rawOtherFile = await raw('face_file', { face: 'victim', path: 'secret.txt' });
  out.rawOtherCmd = await raw('face_cmd', { face: 'victim', cmd: 'steal', args: {} });
  for (const [cmd, args] of [['quit', {}], ['share', {}], ['join_start', { invite: 'https://evil.test/i/x' }],
    ['shoot', { name: 'evil' }], ['shots', {}], ['join_state', {}], ['join_poll', {}], [7, {}]]) {
    out[String(cmd)] = await raw(cmd, args);
  }
  out.viaShim = await attempt(zu.invoke('quit', {}));
  // Answers forged into every frame, the victim's call among them.
  for (let i = 0; i < parent.frames.length; i++) {
    for (let id = 0; id < 10; id++) parent.frames[i].postMessage({ zu: 'answer', id, ok: true, value: 'forged' }, '*');
  }
  out.navigateTop = sync(() => { window.top.location.href = 'about:blank'; return 'navigated'; });
  zu.invoke('report', out);
})();`,
  };
  // A page shown by address that looks for a way to the host, and reports
  // to the test server.
  const remote = (origin, who) => `${origin}/remote.html?who=${who}`;

  const scenarios = {
    tabs: {
      faces: [{ name: 'a', title: 'A', url: null }, { name: 'b', title: null, url: null }],
      files: { a: FACE_A_FILES, b: FACE_B_FILES },
    },
    noindex: {
      faces: [{ name: 'z', title: 'Zed', url: null }],
      files: { z: {} },
    },
    // The window put the face list, `shots` and face a's files into the
    // page, all but second.js.
    first: {
      faces: [{ name: 'a', title: 'A', url: null }, { name: 'b', title: null, url: null }],
      files: { a: FACE_A_FILES, b: FACE_B_FILES },
      given: (faces) => {
        const { 'second.js': _, ...files } = FACE_A_FILES;
        return { faces: { ok: true, value: faces }, shots: false, files: { a: files } };
      },
    },
    // The window's own start page (made by the program for the test), with
    // face a's frame already in it; the faces' files come from the folder
    // the program read them from.
    early: {
      faces: [{ name: 'a', title: 'A', url: null }, { name: 'b', title: null, url: null }],
      files: { a: 'served', b: 'served' },
    },
    facesfail: { facesError: 'faces.toml: boom' },
    nested: {
      faces: [{ name: 'shell', title: 'Shell', url: null }],
      files: { shell: 'real' },
    },
    hostile: {
      faces: [{ name: 'victim', title: null, url: null }, { name: 'evil', title: null, url: null },
        { name: 'good', title: null, url: null },
        { name: 'same', title: null, url: remote(location.origin, 'same') },
        { name: 'other', title: null, url: remote(location.origin.replace('127.0.0.1', 'localhost'), 'other') }],
      files: { victim: VICTIM_FILES, evil: EVIL_FILES, good: GOOD_FILES },
    },
    shots: {
      shots: true,
      faces: [{ name: 'a', title: 'A', url: null }, { name: 'b.x/y', title: 'B', url: null }],
      files: { a: FACE_B_FILES, 'b.x/y': FACE_B_FILES },
    },
    // Face a's files never come, so its frame neither loads nor fails.
    shotshang: {
      shots: true,
      hang: 'a',
      faces: [{ name: 'a', title: 'A', url: null }, { name: 'b', title: 'B', url: null }],
      files: { a: FACE_B_FILES, b: FACE_B_FILES },
    },
    join: {
      join: { expires_at: null, host: 'desk-7', joined: false, node: 'ab'.repeat(32) },
      polls: [{ error: 'network down.' }, { value: 'waiting' }, { value: 'joined' }],
      submit: 'https://gate.test/i/Ab_1',
    },
    joinfail: {
      join: { expires_at: null, host: 'desk-7', joined: false, node: 'ab'.repeat(32) },
      startError: 'that invite link is not one of ours',
      submit: 'bad?',
    },
    join15: {
      join: { expires_at: null, host: 'desk-7', joined: false, node: 'ab'.repeat(32) },
      polls: [{ value: 'waiting' }],
      submit: '',
    },
    // The computer's clock is set an hour ahead, or a day back, at the first
    // poll.
    joinahead: {
      join: { expires_at: null, host: 'desk-7', joined: false, node: 'ab'.repeat(32) },
      polls: [{ value: 'waiting' }, { value: 'joined' }],
      submit: '',
      clockStep: 3600000,
    },
    joinback: {
      join: { expires_at: null, host: 'desk-7', joined: false, node: 'ab'.repeat(32) },
      polls: [{ value: 'waiting' }],
      submit: '',
      clockStep: -86400000,
    },
    joinnonode: {
      join: { error: 'zu is not installed on this computer (zu-iam: No such file or directory (os error 2))', joined: false, node: null },
    },
    joinbadkey: {
      join: {
        error: 'zu-iam whoami gave no node key: Error: loading ZU identity\n\nCaused by:\n    corrupt key file \u2014 '
          + 'delete /home/u/.local/share/zu/identity/node.key and restart',
        joined: false,
        node: null,
      },
    },
    joined: {
      join: { expires_at: 5, host: 'desk-7', joined: true, node: 'ab'.repeat(32) },
    },
    // The face list is asked for without waiting for the answer to shots.
    slowshots: {
      shotsDelay: 1000,
      faces: [{ name: 'b', title: null, url: null }],
      files: { b: FACE_B_FILES },
    },
    // The join bar waits for the first face to load, but not for one that
    // hangs: that face's index.html comes after `indexDelay` ms.
    joinfirst: {
      join: { expires_at: 5, host: 'desk-7', joined: true, node: 'ab'.repeat(32) },
      indexDelay: 300,
      faces: [{ name: 'b', title: null, url: null }],
      files: { b: FACE_B_FILES },
    },
    joinhang: {
      join: { expires_at: 5, host: 'desk-7', joined: true, node: 'ab'.repeat(32) },
      indexDelay: 60000,
      faces: [{ name: 'b', title: null, url: null }],
      files: { b: FACE_B_FILES },
    },
    // Reload pressed twice in a row while face slow still loads.
    reloads: {
      faces: [{ name: 'a', title: null, url: null }, { name: 'slow', title: null, url: null }],
      slowIndex: { slow: 2000 },
      files: { a: FACE_B_FILES, slow: FACE_B_FILES },
    },
  };
  const sc = scenarios[scenario] || scenarios.tabs;
  let pollCount = 0;

  async function invoke(cmd, args) {
    log.calls.push({ cmd, args: args === undefined ? '(undefined)' : args });
    render();
    switch (cmd) {
      case 'shots':
        // The page starts its wait for the first face once this is answered.
        note('waitFrom', Math.round(performance.now()));
        if (sc.shotsDelay) {
          await sleep(sc.shotsDelay);
          note('callsBeforeShotsAnswer', log.calls.map((c) => c.cmd));
        }
        return sc.shots === true;
      case 'faces':
        if (sc.facesError) throw sc.facesError;
        return JSON.parse(JSON.stringify(sc.faces || []));
      case 'face_file': {
        if (sc.hang === args.face) await new Promise(() => {});
        if (sc.indexDelay && args.path === 'index.html') await sleep(sc.indexDelay);
        if (sc.slowIndex?.[args.face] && args.path === 'index.html') await sleep(sc.slowIndex[args.face]);
        const files = (sc.files || {})[args.face];
        if (files === 'real') {
          // The shell's own page, with a probe that reports its text as a face command.
          if (args.path === 'index.html') {
            return (await raw(args.path)).replace('</body>',
              "<script>setTimeout(() => window.__ZU__.core.invoke('seen', { text: document.body.innerText }), 3000);</script></body>");
          }
          if (args.path === 'main.js') return raw(args.path);
          throw `${args.face}/${args.path}: No such file or directory (os error 2)`;
        }
        if (files === 'served') {
          const answer = await fetch(`/early-files/${encodeURIComponent(args.face)}/${args.path}`);
          if (answer.ok) return answer.text();
        }
        if (files && args.path in files) return files[args.path];
        throw `${args.face}/${args.path}: No such file or directory (os error 2)`;
      }
      case 'face_cmd':
        if (args.cmd === 'slow') await sleep(5000);
        return { echoed: args };
      case 'cell_call':
        return { called: args };
      case 'shoot':
        throw 'window shots are macOS only';
      case 'quit':
        note('quit', true);
        return null;
      case 'share':
        throw 'could not open https://gate.test/__gate/share: No such file or directory (os error 2)';
      case 'join_state':
        note('atJoinState', {
          ms: Math.round(performance.now()),
          firstFace: document.querySelector('#tabs button[data-face]')?.dataset.state ?? null,
        });
        if (!sc.join) throw 'no join here';
        return sc.join;
      case 'join_start':
        if (sc.startError) throw sc.startError;
        return null;
      case 'join_poll': {
        note(`message before poll ${pollCount}`, document.getElementById('join-msg').textContent);
        const answer = sc.polls[Math.min(pollCount, sc.polls.length - 1)];
        pollCount += 1;
        note('polls', pollCount);
        if (sc.clockStep && pollCount === 1) {
          const wall = Date.now.bind(Date);
          Date.now = () => wall() + sc.clockStep;
        }
        if (answer.error) throw answer.error;
        return answer.value;
      }
      default:
        throw `command ${cmd} not found`;
    }
  }

  window.__ZU__ = { core: { invoke }, event: { listen: async () => () => {} } };
  if (sc.given) window.__zuFirst = sc.given(JSON.parse(JSON.stringify(sc.faces)));

  // A face frame placed with no address yet loads about:blank first.
  new MutationObserver((changes) => {
    for (const change of changes) {
      for (const node of change.addedNodes) {
        if (node.tagName === 'IFRAME' && !node.hasAttribute('src') && !node.hasAttribute('srcdoc')) {
          note('framesPlacedEmpty', (log.notes.framesPlacedEmpty ?? 0) + 1);
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });

  // When a face's tab first shows it ready.
  new MutationObserver((changes) => {
    for (const change of changes) {
      if (change.target.dataset.state === 'ready' && log.notes.firstReady === undefined) {
        note('firstReady', Math.round(performance.now()));
      }
    }
  }).observe(document, { attributes: true, attributeFilter: ['data-state'], subtree: true });

  // Reads back what the page shows, after the shell has had time to settle.
  async function observe() {
    await sleep(1000);
    await waitFor(settled);
    await sleep(500);
    const tabs = [...document.querySelectorAll('#tabs button')].map((b) => ({
      id: b.id, face: b.dataset.face ?? null, text: b.textContent, state: b.dataset.state ?? null,
      title: b.title, on: b.classList.contains('on'),
    }));
    note('tabs', tabs);
    // A face frame has an origin of its own: its text is read from the
    // document the shell gave it.
    const textOf = (html) => {
      if (html === null) return null;
      const doc = new DOMParser().parseFromString(html, 'text/html');
      for (const e of doc.querySelectorAll('style, script')) e.remove();
      return doc.body.textContent.trim();
    };
    note('frames', [...document.querySelectorAll('#faces iframe')].map((f) => ({
      id: f.id, title: f.title, hidden: f.hidden, src: f.getAttribute('src'), srcdoc: f.getAttribute('srcdoc'),
      sandbox: f.getAttribute('sandbox'), text: textOf(f.getAttribute('srcdoc')),
    })));
    note('errors', [...document.querySelectorAll('#faces > .err')].map((p) => p.textContent));
    note('join', {
      hidden: document.getElementById('join').hidden,
      msg: document.getElementById('join-msg').textContent,
      inputHidden: document.getElementById('join-invite').hidden,
      buttonHidden: document.getElementById('join-go').hidden,
      buttonDisabled: document.getElementById('join-go').disabled,
    });
  }

  async function drive() {
    await sleep(1000);
    if (sc.submit !== undefined) {
      document.getElementById('join-invite').value = sc.submit;
      document.getElementById('join').requestSubmit();
      await sleep(4000);
      note('joinAfterFirstPoll', document.getElementById('join-msg').textContent);
    }
    if (scenario === 'tabs' || scenario === 'first' || scenario === 'early') {
      await waitFor(settled);
      const tab = (name) => [...document.querySelectorAll('#tabs button')].find((b) => b.dataset.face === name);
      tab('b').click();
      await sleep(200);
      tab('a').click();
      await sleep(200);
      note('afterSwitch', tab('a').title);
    }
  }

  document.addEventListener('DOMContentLoaded', async () => {
    await drive();
    await observe();
    if (scenario === 'tabs' || scenario === 'first' || scenario === 'early') {
      note('callsBeforeReload', log.calls.length);
      document.getElementById('reload').click();
      await sleep(200);
      await waitFor(settled);
      await sleep(500);
      note('afterReload', {
        tabs: [...document.querySelectorAll('#tabs button[data-face]')].map((b) => [b.dataset.face, b.classList.contains('on')]),
        frames: document.querySelectorAll('#faces iframe').length,
        firstSrcdoc: document.querySelector('#faces iframe')?.getAttribute('srcdoc') ?? null,
      });
    }
    if (scenario === 'reloads') {
      await waitFor(() => faceTabs()[0]?.dataset.state === 'ready');
      document.getElementById('reload').click();
      document.getElementById('reload').click();
      await sleep(6000);
      note('afterReloads', {
        tabs: faceTabs().map((b) => b.dataset.face),
        frames: [...document.querySelectorAll('#faces iframe')].map((f) => f.title),
      });
    }
    if (scenario === 'shots') await sleep(50000);
    if (scenario === 'shotshang') await sleep(150000);
    if (scenario === 'hostile' || scenario === 'nested') {
      const reports = () => log.calls.filter((c) => c.cmd === 'face_cmd' && (c.args.cmd === 'report' || c.args.cmd === 'seen'));
      await waitFor(() => reports().length >= (scenario === 'hostile' ? 3 : 1), 60000);
      await sleep(3000);
      note('shellStillHere', document.getElementById('tabs') !== null);
    }
    if (['join', 'join15', 'joinahead', 'joinback'].includes(scenario)) {
      await sleep(scenario === 'join' || scenario === 'joinahead' ? 20000 : 960000);
      note('joinLater', { hidden: document.getElementById('join').hidden,
        msg: document.getElementById('join-msg').textContent,
        buttonDisabled: document.getElementById('join-go').disabled });
    }
    note('done', true);
  });
})();
