// Lists the notes whose title starts with "a", through the face's own
// "list" command; the answer or the failure is written into the page.
window.__ZU__.core.invoke('list', { prefix: 'a' })
  .then((items) => { document.getElementById('out').textContent = JSON.stringify(items); })
  .catch((e) => { document.getElementById('err').textContent = e && e.message ? e.message : String(e); });
