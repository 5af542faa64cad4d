// Tells the benchmark that the page has loaded. The benchmark writes page.js
// from this file with the address filled in.
addEventListener('load', () => { new Image().src = '@BEACON@'; });
