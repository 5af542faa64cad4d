// The printer table of zu-net's in-app printer API ("printer.pair"): List on
// load and every 30 s, Scan only when the button is pressed, Pair with the
// printer's access code, Unpair.
const invoke = (cmd, args) => window.__ZU__.core.invoke(cmd, args ?? {});

const SCAN_SECS = 5;
const REFRESH_MS = 30000;

const paired = document.getElementById('paired');
const status = document.getElementById('status');
const scanButton = document.getElementById('scan');
const scanStatus = document.getElementById('scan-status');
const found = document.getElementById('found');

const errorText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

function say(where, text, bad = false) {
  where.className = bad ? 'status bad' : 'status';
  where.textContent = text;
}

function cell(text) {
  const td = document.createElement('td');
  td.textContent = text;
  return td;
}

function printerRow(p) {
  const row = document.createElement('tr');
  const state = p.error ? `${p.state || 'unread'}: ${p.error}` : (p.state || 'not read yet');
  const progress = p.progress == null ? '' : `${Math.round(p.progress)} %`;
  const read = p.t ? new Date(p.t * 1000).toLocaleTimeString() : '';
  row.append(cell(p.name || p.serial), cell(p.model), cell(p.ip), cell(state), cell(progress), cell(read));
  const unpair = document.createElement('button');
  unpair.className = 'quiet';
  unpair.textContent = 'Unpair';
  unpair.addEventListener('click', () => act(unpair, 'unpair', { serial: p.serial }));
  const last = document.createElement('td');
  last.append(unpair);
  row.append(last);
  return row;
}

async function showPaired() {
  try {
    const printers = await invoke('list');
    if (printers.length === 0) {
      const empty = document.createElement('td');
      empty.colSpan = 7;
      empty.className = 'empty';
      empty.textContent = 'No printer is paired yet. Scan the network below to find one.';
      const row = document.createElement('tr');
      row.append(empty);
      paired.replaceChildren(row);
    } else {
      paired.replaceChildren(...printers.map(printerRow));
    }
    say(status, `${printers.length} paired, listed at ${new Date().toLocaleTimeString()}`);
  } catch (e) {
    say(status, `zu-net could not list the printers: ${errorText(e)}`, true);
  }
}

// Runs one command from a button, then lists the paired printers again.
async function act(button, cmd, args) {
  button.disabled = true;
  try {
    await invoke(cmd, args);
    await showPaired();
  } catch (e) {
    say(status, `${cmd} failed: ${errorText(e)}`, true);
  } finally {
    button.disabled = false;
  }
}

function foundItem(seen) {
  const item = document.createElement('li');
  const what = document.createElement('span');
  what.className = 'what';
  what.textContent = `${seen.name || seen.serial} (${seen.model_name || seen.model}) at ${seen.ip}`;
  const code = document.createElement('input');
  code.placeholder = 'access code';
  code.autocomplete = 'off';
  const pair = document.createElement('button');
  pair.textContent = 'Pair';
  pair.addEventListener('click', () => act(pair, 'pair', { serial: seen.serial, ip: seen.ip, code: code.value }));
  item.append(what, code, pair);
  return item;
}

scanButton.addEventListener('click', async () => {
  scanButton.disabled = true;
  found.replaceChildren();
  say(scanStatus, `Listening for printers for ${SCAN_SECS} s…`);
  try {
    const seen = await invoke('scan', { secs: SCAN_SECS });
    found.replaceChildren(...seen.map(foundItem));
    say(scanStatus, seen.length === 0 ? 'No printer answered.' : `${seen.length} found; pair one with its access code.`);
  } catch (e) {
    say(scanStatus, `The scan failed: ${errorText(e)}`, true);
  } finally {
    scanButton.disabled = false;
  }
});

showPaired();
setInterval(showPaired, REFRESH_MS);
