// Lists the window's faces through the host bridge (the shell's shim passes
// the "faces" command straight up to the host).
const list = document.getElementById('faces');

async function show() {
  try {
    const faces = await window.__ZU__.core.invoke('faces', {});
    list.replaceChildren(...faces.map((face) => {
      const item = document.createElement('li');
      item.textContent = `${face.title ?? face.name} (${face.name})`;
      return item;
    }));
  } catch (e) {
    list.textContent = `The host did not answer: ${e}`;
  }
}

show();
