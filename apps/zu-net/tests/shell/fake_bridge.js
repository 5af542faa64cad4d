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
window.__ZU__.core.invoke('ran', { tail: closing.length });`,
    'second.js': 'window.__ZU__.core.invoke("second", {});',
  };
  const FACE_B_FILES = { 'index.html': '<p id="b">Face B</p><script src="b.js"></script>', 'b.js': '1;' };

  const scenarios = {
    tabs: {
      faces: [{ name: 'a', title: 'A', url: null }, { name: 'b', title: null, url: null }],
      files: { a: FACE_A_FILES, b: FACE_B_FILES },
    },
    noindex: {
      faces: [{ name: 'z', title: 'Zed', url: null }],
      files: { z: {} },
    },
    facesfail: { facesError: 'faces.toml: boom' },
    nested: {
      faces: [{ name: 'shell', title: 'Shell', url: null }],
      files: { shell: 'real' },
    },
    shots: {
      shots: true,
      faces: [{ name: 'a', title: 'A', url: null }, { name: 'b.x/y', title: 'B', url: null }],
      files: { a: FACE_B_FILES, 'b.x/y': FACE_B_FILES },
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
    joinnonode: {
      join: { error: 'zu is not installed on this computer (zu-iam: No such file or directory (os error 2))', joined: false, node: null },
    },
    joined: {
      join: { expires_at: 5, host: 'desk-7', joined: true, node: 'ab'.repeat(32) },
    },
  };
  const sc = scenarios[scenario] || scenarios.tabs;
  let pollCount = 0;

  async function invoke(cmd, args) {
    log.calls.push({ cmd, args: args === undefined ? '(undefined)' : args });
    render();
    switch (cmd) {
      case 'shots':
        return sc.shots === true;
      case 'faces':
        if (sc.facesError) throw sc.facesError;
        return JSON.parse(JSON.stringify(sc.faces || []));
      case 'face_file': {
        const files = (sc.files || {})[args.face];
        if (files === 'real') {
          if (args.path === 'index.html' || args.path === 'main.js') return raw(args.path);
          throw `${args.face}/${args.path}: No such file or directory (os error 2)`;
        }
        if (files && args.path in files) return files[args.path];
        throw `${args.face}/${args.path}: No such file or directory (os error 2)`;
      }
      case 'face_cmd':
        return { echoed: args };
      case 'shoot':
        throw 'window shots are macOS only';
      case 'quit':
        note('quit', true);
        return null;
      case 'share':
        throw 'could not open https://gate.test/__gate/share: No such file or directory (os error 2)';
      case 'join_state':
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
        if (answer.error) throw answer.error;
        return answer.value;
      }
      default:
        throw `command ${cmd} not found`;
    }
  }

  window.__ZU__ = { core: { invoke }, event: { listen: async () => () => {} } };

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
    note('frames', [...document.querySelectorAll('#faces iframe')].map((f) => ({
      title: f.title, hidden: f.hidden, src: f.getAttribute('src'), srcdoc: f.getAttribute('srcdoc'),
      text: f.contentDocument ? f.contentDocument.body.innerText : null,
      h1color: f.contentDocument && f.contentDocument.querySelector('h1')
        ? getComputedStyle(f.contentDocument.querySelector('h1')).color : null,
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
    if (scenario === 'tabs') {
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
    if (scenario === 'tabs') {
      document.getElementById('reload').click();
      await sleep(200);
      await waitFor(settled);
      await sleep(500);
      note('afterReload', {
        tabs: [...document.querySelectorAll('#tabs button[data-face]')].map((b) => [b.dataset.face, b.classList.contains('on')]),
        frames: document.querySelectorAll('#faces iframe').length,
      });
    }
    if (scenario === 'shots') await sleep(50000);
    if (scenario === 'join' || scenario === 'join15') {
      await sleep(scenario === 'join' ? 20000 : 960000);
      note('joinLater', { hidden: document.getElementById('join').hidden,
        msg: document.getElementById('join-msg').textContent,
        buttonDisabled: document.getElementById('join-go').disabled });
    }
    note('done', true);
  });
})();
