// The shell page: one tab per face, the first-run join bar, share, reload and
// the screenshot walk. Every face lives in a frame of its own that is made once
// and never reloaded by switching tabs.

// The global through which the window (or the browser build) offers its IPC.
const BRIDGE = '__ZU__';

// Base address of the web gate; the browser build signs in there.
const GATE = 'https://gate.zu.example';
const APPS_PAGE = `${new URL(GATE).host}/apps`;
// How the host's join state begins its error when zu-iam cannot be started.
const NOT_INSTALLED = 'zu is not installed on this computer';

// Commands the shell itself uses; the shim passes these up unchanged.
const SHELL_CMDS = ['faces', 'face_file', 'face_cmd', 'cell_call'];

// Cells started on a face's first call need seconds to answer before a shot.
const SHOT_SETTLE_MS = 20000;
// A screenshot run has nobody to give up on a face whose frame neither loads
// nor fails (a server that takes the connection and never answers): each of
// its waits for the faces ends after this long, and the face is pictured as
// it stands.
const SHOT_LOAD_LIMIT_MS = 30000;
const JOIN_POLL_MS = 3000;
const JOIN_LIMIT_MS = 900000;
const JOIN_HIDE_MS = 8000;
// The first-run join waits for the first face, but not for one that hangs.
const JOIN_WAIT_MS = 1000;

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const invoke = (cmd, args) => window[BRIDGE].core.invoke(cmd, args ?? {});

// Host errors arrive as plain strings; anything thrown in the page as Errors.
function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// ---- note card -------------------------------------------------------------

const NOTE_STYLE = `
  .zu-note-page { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
    background: #f4f5f6; color: #14161a; font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; }
  .zu-note { box-sizing: border-box; width: calc(100% - 32px); max-width: 380px; padding: 24px;
    background: #fff; border: 1px solid #d3d6db; border-radius: 12px; }
  .zu-note .brand { display: flex; align-items: center; gap: 8px; font-weight: 600; }
  .zu-note h1 { font-size: 18px; margin: 16px 0 8px; }
  .zu-note p { margin: 0 0 16px; color: #4a4f58; }
  .zu-note a.go { display: block; padding: 10px; text-align: center; border-radius: 8px; background: #e8590c;
    color: #14161a; font-weight: 600; text-decoration: none; }
  @media (prefers-color-scheme: dark) {
    .zu-note-page { background: #0f1013; color: #ecedef; }
    .zu-note { background: #1a1c20; border-color: #30333a; }
    .zu-note p { color: #b4b8c0; }
  }`;

const BRAND_MARK = `<svg width="28" height="28" viewBox="0 0 28 28" aria-hidden="true">
  <path d="M14 3 25 9 14 15 3 9Z" fill="#e8590c"/>
  <path d="M3 9 14 15 14 26 3 20Z" fill="#8a8f98"/>
  <path d="M25 9 14 15 14 26 25 20Z" fill="#5c616b"/></svg>`;

function noteCardHtml(title, text, link) {
  const button = link ? `<a class="go" href="${escapeHtml(link)}" target="_top">Sign in</a>` : '';
  return `<style>${NOTE_STYLE}</style>
<div class="zu-note"><div class="brand">${BRAND_MARK}<span>Tavorn</span></div>
<h1>${escapeHtml(title)}</h1><p>${escapeHtml(text)}</p>${button}</div>`;
}

function noteCardDocument(title, text, link) {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"></head>
<body class="zu-note-page">${noteCardHtml(title, text, link)}</body></html>`;
}

function errorDocument(text) {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"></head><body style="margin:0">
<p style="padding:24px;margin:0;color:#c33;font:14px system-ui,-apple-system,'Segoe UI',sans-serif">${escapeHtml(text)}</p>
</body></html>`;
}

// ---- face assembly -----------------------------------------------------------

// An http(s) address of an origin other than this page's.
function isOtherSite(address) {
  try {
    const url = new URL(address, location.href);
    return (url.protocol === 'https:' || url.protocol === 'http:') && url.origin !== location.origin;
  } catch {
    return false;
  }
}

// Addresses with a scheme, "//" or "/" belong to someone else and stay as they are.
const isRelative = (address) => !/^[A-Za-z]+:/.test(address) && !address.startsWith('/');

const LINK_RE = /<link\b[^>]*?\brel="stylesheet"[^>]*?\bhref="([^"]*)"[^>]*>/gi;
const SCRIPT_RE = /<script\b([^>]*?)\bsrc="([^"]*)"([^>]*)>\s*<\/script\s*>/gi;

// Face frames made from a face's own files get an origin of their own (no
// allow-same-origin), so a face cannot reach the shell's page, its bridge or
// another face; it reaches the host only through the channel its shim binds.
// No modals: the engine's dialogs stop the whole page (every face and the
// shell) until someone closes them, and are titled with the shell's address.
const FACE_SANDBOX = 'allow-scripts allow-forms allow-popups';
// A page of another site keeps its own origin, scripts, forms, popups and
// downloads (the window itself refuses its downloads and keeps the top window
// on the shell). It loses modal dialogs, as above, and what the sandbox gives
// no token for here (pointer lock, presentation, popups free of the sandbox);
// it moves the top window only in answer to a click, where unsandboxed, any
// click before was enough.
const OTHER_SITE_SANDBOX =
  'allow-scripts allow-same-origin allow-forms allow-popups allow-top-navigation-by-user-activation allow-downloads';
// The note card has no script; its sign-in link opens in the top window.
const NOTE_SANDBOX = 'allow-top-navigation-by-user-activation';

// The shim makes a face's own commands go up as face commands of this face.
// It talks to the shell over a channel of its own: at once, before any
// script of the face runs, it hands the shell one end of a new
// MessageChannel with the frame's key ({zu:'bind', key} and the port); calls
// go as {zu:'call', id, cmd, args} on its end, answers come back as
// {zu:'answer', id, ok, value} on the same. The key is in this document only,
// so a page the frame is later navigated to (a link, a form) cannot bind, and
// the window itself answers nothing.
// The window puts the first face's document into the page itself, with this
// same text read from this file: everything between the backticks, where
// @OWN@, @KEY@, @BRIDGE@ and @FACE@ stand for JSON texts. It holds no
// backtick, backslash or dollar sign, so it reads the same as the file.
const SHIM = `<script>(() => {
  const own = new Set(@OWN@);
  const pending = new Map();
  let nextId = 1;
  const channel = new MessageChannel();
  const port = channel.port1;
  port.onmessage = (event) => {
    const data = event.data;
    if (data === null || typeof data !== 'object' || data.zu !== 'answer') return;
    const call = pending.get(data.id);
    if (!call) return;
    pending.delete(data.id);
    if (data.ok === true) call.resolve(data.value);
    else call.reject(data.value);
  };
  // '*': this frame's origin is opaque and cannot name the shell's; the
  // message goes to the parent window object itself.
  window.parent.postMessage({ zu: 'bind', key: @KEY@ }, '*', [channel.port2]);
  const call = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      port.postMessage({ zu: 'call', id, cmd, args });
    } catch (e) {
      pending.delete(id);
      reject('arguments of ' + cmd + ' are not JSON: ' + e.message);
    }
  });
  // The host sends no events; listeners hear what this frame emits.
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
  window[@BRIDGE@] = {
    event,
    face: @FACE@,
    core: {
      invoke: (cmd, args) => own.has(cmd)
        ? call(cmd, args)
        : call('face_cmd', { face: @FACE@, cmd, args: args === undefined ? {} : args }),
    },
  };
})();</script>`;

function shimScript(faceName, key) {
  const values = {
    OWN: JSON.stringify(SHELL_CMDS),
    KEY: JSON.stringify(key),
    BRIDGE: JSON.stringify(BRIDGE),
    FACE: JSON.stringify(faceName).replace(/</g, '\\u003c'),
  };
  return SHIM.replace(/@(OWN|KEY|BRIDGE|FACE)@/g, (whole, name) => values[name]);
}

// ---- calls from faces --------------------------------------------------------

// A new key for each document the shell puts into a face frame.
function newKey() {
  return Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
}

// One call from face `face`: only the shell's own commands, and `face_file`
// and `face_cmd` always for the calling face itself, whatever name it sent.
function faceCall(face, cmd, args) {
  if (typeof cmd !== 'string' || !SHELL_CMDS.includes(cmd)) {
    return Promise.reject(`${String(cmd)} is not open to faces: a face may send only ${SHELL_CMDS.join(', ')}`);
  }
  if (cmd === 'face_file' || cmd === 'face_cmd') {
    const own = args !== null && typeof args === 'object' && !Array.isArray(args) ? { ...args } : {};
    own.face = face;
    return invoke(cmd, own);
  }
  return invoke(cmd, args);
}

// The window takes 256 waiting calls in all; one face may hold a quarter of
// them, so a face that keeps calls waiting cannot leave the others none.
const MOST_FACE_CALLS = 64;
// Calls of each face that wait for their answers, by face name: a face that
// binds again (reloads) keeps what it already holds.
const waitingCalls = new Map();

// Answers the calls that come on `port` as calls of face `face`.
function serve(face, port) {
  port.onmessage = async (event) => {
    const data = event.data;
    if (data === null || typeof data !== 'object' || data.zu !== 'call') return;
    let ok = true;
    let value;
    const waiting = waitingCalls.get(face) ?? 0;
    if (waiting >= MOST_FACE_CALLS) {
      ok = false;
      value = `command ${String(data.cmd)} refused: ${MOST_FACE_CALLS} calls of this face already wait for their answers`;
    } else {
      waitingCalls.set(face, waiting + 1);
      try {
        value = await faceCall(face, data.cmd, data.args);
      } catch (e) {
        ok = false;
        value = e;
      } finally {
        waitingCalls.set(face, waitingCalls.get(face) - 1);
      }
    }
    try {
      port.postMessage({ zu: 'answer', id: data.id, ok, value });
    } catch {
      port.postMessage({ zu: 'answer', id: data.id, ok, value: ok ? null : errorText(value) });
    }
  };
}

// A face frame's shim binds its channel with the key of the document the
// shell gave that frame. Anything else (a page shown by `url`, a page a face
// navigated to, another window, a wrong key) is not answered at all. The
// same document loaded again (the face reloading itself) binds again, and
// its new channel replaces the old one.
window.addEventListener('message', (event) => {
  const data = event.data;
  if (data === null || typeof data !== 'object' || data.zu !== 'bind' || typeof data.key !== 'string') return;
  if (event.source === null || event.ports.length !== 1) return;
  for (const [name, rec] of records) {
    if (rec.key === null || rec.key !== data.key || rec.frame.contentWindow !== event.source) continue;
    if (rec.port) rec.port.close();
    rec.port = event.ports[0];
    serve(name, rec.port);
    return;
  }
});

// What the window put into the page for its first calls: the face list, the
// `shots` answer and the first face's files, or instead of the files that
// face's frame itself (`frame`, below). Used once each, by the first load
// only; whatever it lacks is asked for. The browser build has none.
let firstAnswers = window.__zuFirst ?? null;
delete window.__zuFirst;

// The window can put the first face's frame into the page as it is served,
// its document made from the face's files as assembleFace makes it, so the
// face starts while this script is still on its way. `frame` then says
// {face, key, id}, `id` naming the frame element; until this script takes
// the frame over, the window's script in the page keeps what the frame's
// shim sent (`port`, the channel of its bind) and whether it has loaded
// (`loaded`). Answers the frame, its key and what was kept, once, for face
// `name` only; a frame not taken by the first load is dropped.
function takeFirstFrame(name) {
  const given = firstAnswers?.frame;
  if (!given || given.taken === true) return null;
  given.taken = true;
  const frame = typeof given.id === 'string' ? document.getElementById(given.id) : null;
  if (frame !== null && given.face === name) {
    return { frame, key: given.key, port: given.port ?? null, loaded: given.loaded === true };
  }
  if (given.port) given.port.close();
  if (frame !== null) frame.remove();
  return null;
}

async function faceFile(face, path) {
  const given = firstAnswers?.files?.[face];
  if (given && Object.hasOwn(given, path) && typeof given[path] === 'string') {
    const text = given[path];
    delete given[path];
    return text;
  }
  try {
    const text = await invoke('face_file', { face, path });
    return typeof text === 'string' ? text : '';
  } catch {
    return '';
  }
}

async function assembleFace(face, key) {
  const html = await faceFile(face.name, 'index.html');
  if (html === '') throw new Error(`${face.name}: no index.html`);

  const styles = [...html.matchAll(LINK_RE)].filter((m) => isRelative(m[1]));
  const scripts = [...html.matchAll(SCRIPT_RE)].filter((m) => isRelative(m[2]));
  const files = new Map();
  const wanted = [...new Set([...styles.map((m) => m[1]), ...scripts.map((m) => m[2])])];
  const texts = await Promise.all(wanted.map((path) => faceFile(face.name, path)));
  wanted.forEach((path, i) => files.set(path, texts[i]));

  let doc = html.replace(LINK_RE, (whole, href) =>
    isRelative(href) ? `<style>${files.get(href)}</style>` : whole);
  let shimmed = false;
  doc = doc.replace(SCRIPT_RE, (whole, before, src, after) => {
    if (!isRelative(src)) return whole;
    const isModule = /type="module"/.test(before + after);
    const body = files.get(src).replace(/<\/script/gi, '<\\/script');
    const tag = `<script${isModule ? ' type="module"' : ''}>${body}</script>`;
    if (shimmed) return tag;
    shimmed = true;
    return shimScript(face.name, key) + tag;
  });
  return doc;
}

// ---- faces and tabs -----------------------------------------------------------

let faceList = [];
let current = null;
// face name -> { frame, state, ms, err, loading, key, port }: `key` binds the
// channel of the document the shell gave the frame, `port` is that channel.
const records = new Map();

function tabOf(name) {
  return [...document.querySelectorAll('#tabs button[data-face]')].find((b) => b.dataset.face === name);
}

function markTab(name) {
  const tab = tabOf(name);
  if (!tab) return;
  const rec = records.get(name);
  if (!rec) {
    tab.dataset.state = 'idle';
    tab.title = 'not loaded yet';
    return;
  }
  tab.dataset.state = rec.state;
  let tip = rec.state;
  if (rec.ms != null) tip += ` in ${rec.ms} ms`;
  if (rec.err != null) tip += `: ${rec.err}`;
  tab.title = tip;
}

// The browser build's face summaries say whether a face calls cells; the
// window's never do.
function hasCells(face) {
  return face.cells === true;
}

function frameLoaded(frame) {
  return new Promise((resolve) => frame.addEventListener('load', () => resolve(), { once: true }));
}

function makeFrame(face) {
  const existing = records.get(face.name);
  if (existing) return existing.loading;

  const label = face.title ?? face.name;
  // A face assembled from its own files asks for them at once; its frame
  // is placed when they have come.
  const own = typeof face.url !== 'string' && !(hasCells(face) && window[BRIDGE].noGrant === true);
  const given = takeFirstFrame(own ? face.name : null);
  const key = given ? given.key : own ? newKey() : null;
  const assembling = own && !given ? assembleFace(face, key) : null;
  const frame = given ? given.frame : document.createElement('iframe');
  frame.title = String(label);
  frame.hidden = face.name !== current;
  const rec = { frame, state: 'loading', ms: null, err: null, loading: null, key: null, port: null };
  records.set(face.name, rec);
  if (given) {
    rec.key = key;
    rec.port = given.port;
    if (rec.port) serve(face.name, rec.port);
  }
  // Placed once its first address is set (a frame placed empty loads
  // about:blank first, one more navigation for the window to approve), and
  // not at all once a reload has dropped it.
  const place = () => {
    if (!frame.isConnected && records.get(face.name) === rec) $('faces').appendChild(frame);
  };
  const started = performance.now();
  markTab(face.name);

  rec.loading = (async () => {
    try {
      if (typeof face.url === 'string') {
        // A page of another site is kept apart by its origin; any other
        // address (this page's own origin, about:, data:, javascript:) gets
        // the face sandbox, so it cannot reach the shell either.
        frame.sandbox = isOtherSite(face.url) ? OTHER_SITE_SANDBOX : FACE_SANDBOX;
        const loaded = frameLoaded(frame);
        frame.src = face.url;
        place();
        await loaded;
      } else if (!own) {
        frame.sandbox = NOTE_SANDBOX;
        const loaded = frameLoaded(frame);
        frame.srcdoc = noteCardDocument('Sign in to see this',
          `${label} reads live data from zu-net. Sign in, then open your zu-net link again.`,
          `${GATE}/login`);
        place();
        await loaded;
      } else if (given) {
        if (!given.loaded) await frameLoaded(frame);
      } else {
        const doc = await assembling;
        frame.sandbox = FACE_SANDBOX;
        rec.key = key;
        const loaded = frameLoaded(frame);
        frame.srcdoc = doc;
        place();
        await loaded;
      }
      rec.state = 'ready';
    } catch (e) {
      rec.state = 'error';
      rec.err = errorText(e);
      unbind(rec);
      frame.sandbox = '';
      frame.srcdoc = errorDocument(rec.err);
      place();
    }
    rec.ms = Math.round(performance.now() - started);
    markTab(face.name);
  })();
  return rec.loading;
}

// The frame's document no longer speaks for the face.
function unbind(rec) {
  rec.key = null;
  if (rec.port) rec.port.close();
  rec.port = null;
}

function openFace(face) {
  current = face.name;
  for (const tab of document.querySelectorAll('#tabs button[data-face]')) {
    tab.classList.toggle('on', tab.dataset.face === face.name);
  }
  const loading = makeFrame(face);
  for (const [name, rec] of records) rec.frame.hidden = name !== face.name;
  return loading;
}

// How many face loadings have started. One that a newer one replaced
// (reload pressed again before the list came) adds no tabs: they would
// stand beside the newer one's.
let loadings = 0;

// `listed` is the answer of `faces` when the caller has already asked for
// it; `firstSettled` is called once the first face has loaded or failed, or
// at once when there is none.
async function loadFaces(listed = invoke('faces', {}), firstSettled = () => {}) {
  const loading = ++loadings;
  const replaced = () => loading !== loadings;
  for (const tab of document.querySelectorAll('#tabs button[data-face]')) tab.remove();
  for (const rec of records.values()) {
    unbind(rec);
    rec.frame.remove();
  }
  records.clear();
  for (const p of document.querySelectorAll('#faces > .err')) p.remove();

  let list = [];
  let failed = false;
  let failure;
  try {
    list = await listed;
  } catch (e) {
    failed = true;
    failure = e;
  }
  if (replaced()) return firstSettled();
  faceList = Array.isArray(list) ? list : [];
  if (failed) {
    const p = document.createElement('p');
    p.className = 'err';
    p.textContent = errorText(failure);
    $('faces').appendChild(p);
  }

  const reload = $('reload');
  for (const face of faceList) {
    const tab = document.createElement('button');
    tab.type = 'button';
    tab.dataset.face = face.name;
    tab.textContent = String(face.title ?? face.name);
    tab.addEventListener('click', () => openFace(face));
    reload.parentNode.insertBefore(tab, reload);
    markTab(face.name);
  }

  const wanted = current ?? new URLSearchParams(location.search).get('face');
  const first = faceList.find((f) => f.name === wanted) ?? faceList[0];
  if (!first) {
    takeFirstFrame(null);
    firstSettled();
    return;
  }
  await openFace(first);
  firstSettled();
  for (const face of faceList) {
    if (!records.has(face.name)) await makeFrame(face);
  }
}

async function screenshotWalk(listed, firstSettled) {
  const inTime = (loading) => Promise.race([loading, sleep(SHOT_LOAD_LIMIT_MS)]);
  await inTime(loadFaces(listed, firstSettled));
  for (const face of faceList) {
    await inTime(openFace(face));
    await sleep(SHOT_SETTLE_MS);
    try {
      await invoke('shoot', { name: face.name });
    } catch (e) {
      console.error(`shoot ${face.name}: ${errorText(e)}`);
    }
  }
  await invoke('quit', {});
}

// ---- first-run join --------------------------------------------------------------

async function firstRunJoin() {
  if (!window[BRIDGE]) return;
  let state;
  try {
    state = await invoke('join_state', {});
  } catch {
    return;
  }
  if (!state || state.joined === true) return;

  const form = $('join');
  const message = $('join-msg');
  const input = $('join-invite');
  const button = $('join-go');
  form.hidden = false;
  if (!state.node) {
    // Installing zu helps only when it is missing; any other cause (a key
    // that cannot be read, a stuck program) says itself what to do.
    message.textContent = String(state.error).startsWith(NOT_INSTALLED)
      ? `${state.error}. Install zu from ${APPS_PAGE}, then open this app again.`
      : `${state.error}.`;
    input.hidden = true;
    button.hidden = true;
    return;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    button.disabled = true;
    const invite = input.value;
    try {
      await invoke('join_start', { invite: invite === '' ? null : invite });
    } catch (e) {
      message.textContent = errorText(e);
      button.disabled = false;
      return;
    }
    message.textContent = 'Finish signing in in your browser. This updates by itself.';
    // The page's own clock: the computer's, set ahead or back meanwhile,
    // would cut the 15 minutes short or stretch them without end.
    // No poll after the limit: the last wait may end past it.
    const until = performance.now() + JOIN_LIMIT_MS;
    for (;;) {
      await sleep(JOIN_POLL_MS);
      if (performance.now() >= until) break;
      try {
        const answer = await invoke('join_poll', {});
        if (answer === 'joined') {
          message.textContent = `${state.host} is on zu-net now.`;
          input.hidden = true;
          button.hidden = true;
          setTimeout(() => { form.hidden = true; }, JOIN_HIDE_MS);
          return;
        }
      } catch (e) {
        message.textContent = `${errorText(e)} Still trying.`;
      }
    }
    message.textContent = 'No sign-in came through in 15 minutes. Try again.';
    button.disabled = false;
  });
}

// ---- start -----------------------------------------------------------------------

async function start() {
  if (!window[BRIDGE]) await import('./web.js');
  window.__zuShell = true;
  // A face frame cannot read its parent (it has an origin of its own), but
  // its bridge is the face shim, which names the face: the shell is then
  // shown as a face of another shell.
  let nested = window.parent !== window && typeof window[BRIDGE].face === 'string';
  try {
    nested = nested || (window.parent !== window && window.parent.__zuShell === true);
  } catch {
    // Another origin: not nested.
  }
  if (nested) {
    document.body.className = 'zu-note-page';
    document.body.innerHTML = noteCardHtml('This is the app itself',
      'The zu-net app is already open around this tab. Pick another tab above.');
    return;
  }

  $('reload').addEventListener('click', () => { loadFaces(); });
  $('share').addEventListener('click', async () => {
    try {
      await invoke('share', {});
    } catch (e) {
      alert(errorText(e));
    }
  });
  // Both kinds of run start by loading the faces, so their list is asked for
  // together with `shots` instead of one answer after the other.
  const given = firstAnswers?.faces;
  const listed = given && typeof given === 'object'
    ? (given.ok === true ? Promise.resolve(given.value) : Promise.reject(given.value))
    : invoke('faces', {});
  listed.catch(() => {});
  let shots = false;
  try {
    shots = typeof firstAnswers?.shots === 'boolean' ? firstAnswers.shots : (await invoke('shots', {})) === true;
  } catch {
    shots = false;
  }
  let firstSettled;
  const firstFace = new Promise((resolve) => { firstSettled = resolve; });
  // Files put in for the first face and not used by it are not kept for a
  // later load, which reads them afresh.
  firstFace.then(() => { firstAnswers = null; });
  const faces = shots ? screenshotWalk(listed, firstSettled) : loadFaces(listed, firstSettled);
  // Independently of the other faces, once the first has loaded or failed:
  // the join state's child programs and the join bar would otherwise take
  // their share of the machine while that face starts.
  Promise.race([firstFace, sleep(JOIN_WAIT_MS)]).then(firstRunJoin);
  await faces;
}

start();
