// Lists the notes whose title starts with `prefix` through the face's own
// "list" command; the answer or the failure is written into the page. The
// test host may serve this file with another prefix.
const prefix = 'a';
window.__ZU__.core.invoke('list', { prefix })
  .then((items) => { document.getElementById('out').textContent = JSON.stringify(items); })
  .catch((e) => { document.getElementById('err').textContent = e && e.message ? e.message : String(e); });

// The frame has an origin of its own: the test probe reads the page by asking.
addEventListener('message', (event) => {
  if (event.source !== parent || event.data !== 'zu-test:read') return;
  const text = (id) => document.getElementById(id).textContent;
  parent.postMessage({ zuTest: 'read', out: text('out'), err: text('err'), text: document.body.innerText }, '*');
});
