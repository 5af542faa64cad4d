// Shows the notes cell's list and adds notes to it. Both go through face
// commands of faces.toml ("list", "add"), which zu-net turns into wire calls
// to the cell that serves the API "notes".
const invoke = (cmd, args) => window.__ZU__.core.invoke(cmd, args ?? {});

const status = document.getElementById('status');
const list = document.getElementById('notes');
const form = document.getElementById('add');
const input = document.getElementById('text');
const problem = document.getElementById('problem');

// Host failures arrive as plain strings.
const errorText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

// The cell's own refusal comes back as the JSON text of its error: a string.
function cellReason(text) {
  try {
    const reason = JSON.parse(text);
    return typeof reason === 'string' ? reason : text;
  } catch {
    return text;
  }
}

function noteItem(note) {
  const item = document.createElement('li');
  item.append(String(note.text));
  const meta = document.createElement('span');
  meta.className = 'meta';
  meta.textContent = `note ${note.id}, added ${new Date(Number(note.at_ms)).toLocaleTimeString()}`;
  item.append(meta);
  return item;
}

async function show() {
  try {
    const notes = await invoke('list');
    list.replaceChildren(...notes.map(noteItem));
    status.className = 'status';
    status.textContent = `${notes.length} ${notes.length === 1 ? 'note' : 'notes'} from the notes cell, ` +
      `read at ${new Date().toLocaleTimeString()}`;
  } catch (e) {
    status.className = 'status bad';
    status.textContent = `The notes cell did not answer: ${errorText(e)}`;
  }
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = form.querySelector('button');
  button.disabled = true;
  problem.hidden = true;
  try {
    await invoke('add', { text: input.value });
    input.value = '';
    await show();
  } catch (e) {
    problem.textContent = `Not added: ${cellReason(errorText(e))}`;
    problem.hidden = false;
  } finally {
    button.disabled = false;
  }
});

show();
