// The browser codec's half of web_codec_bench: encodes and decodes one record
// by its descriptor, the way a face's cell call does (dynEnc, dynDec), and
// answers the best time per operation of several rounds. Pasted after
// webwire.js into one page module, or run by node with webwire.js imported;
// `ww` carries dynEnc and dynDec either way.
//
// A page compiles hot code in tiers, in the background: on a busy machine its
// first second runs many times slower, so each side is warmed up for
// `warmMs` before its rounds count.
function codecBench(ww, desc, type, value, roundMs, rounds, warmMs) {
  const loop = (fn, ms) => {
    let n = 0;
    const start = performance.now();
    let now = start;
    while (now - start < ms) {
      for (let i = 0; i < 50; i++) fn();
      n += 50;
      now = performance.now();
    }
    return ((now - start) * 1e6) / n;
  };
  const perOp = (fn) => {
    loop(fn, warmMs);
    let best = Infinity;
    for (let round = 0; round < rounds; round++) best = Math.min(best, loop(fn, roundMs));
    return best;
  };
  const bytes = ww.dynEnc(desc, type, value);
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const decoded = ww.dynDec(desc, type, bytes);
  let sink = 0;
  const encNs = perOp(() => { sink += ww.dynEnc(desc, type, value).length; });
  const decNs = perOp(() => { sink += ww.dynDec(desc, type, bytes) === null ? 1 : 0; });
  return { encNs, decNs, hex, decoded: JSON.stringify(decoded), sink };
}
