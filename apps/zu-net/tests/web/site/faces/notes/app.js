// Lists the notes whose title starts with the shell page's "prefix" query
// ("a" without one), through the face's own "list" command; the answer or the
// failure is written into the page. Ids beyond 2^53 arrive as BigInts and are
// written as their digits.
const prefix = new URLSearchParams(window.parent.location.search).get('prefix') ?? 'a';
const digits = (key, value) => (typeof value === 'bigint' ? JSON.rawJSON(value.toString()) : value);
window.__ZU__.core.invoke('list', { prefix })
  .then((items) => { document.getElementById('out').textContent = JSON.stringify(items, digits); })
  .catch((e) => { document.getElementById('err').textContent = e && e.message ? e.message : String(e); });
