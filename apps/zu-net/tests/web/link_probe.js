// The reconnecting link with stand-in connections and streams, on the
// page's real timers (waits are kept to tens of milliseconds).

import * as ww from '/webwire.js';
import { failure } from './values.js';

const stamp = (started) => Math.round(performance.now() - started);

function recorder() {
  const started = performance.now();
  const states = [];
  const onState = (s) => {
    const copy = { ...s, line: ww.linkLine(s), t: stamp(started) };
    if ('since_ms' in copy) copy.since_ms = copy.since_ms > 0;
    states.push(copy);
  };
  return { states, onState };
}

export function waitsAndLines() {
  const waits = [0, 1, 2, 3, 4, 5, 6, 7, 30].map((a) => ww.linkWait(a));
  const custom = [1, 2, 3, 4].map((a) => ww.linkWait(a, 10, 25));
  const lines = [
    { state: 'idle' }, { state: 'finding' }, { state: 'live', since_ms: 5 },
    { state: 'stale', quiet_ms: 61999 },
    { state: 'reconnecting', attempt: 2, wait_ms: 2001, why: 'down' },
    { state: 'refused', why: 'Gate: no' }, { state: 'failed', why: '3 tries: down' },
  ].map(ww.linkLine);
  const retry = [
    new ww.Refused('Gate', 'g'), new ww.Refused('Right', 'r'), new ww.Refused('Schema', 's'),
    new ww.Refused('UnknownOp', 4), new ww.Refused('NoCell', 'n'), new ww.Refused('Remote', 'x'),
    new ww.Timeout('t'), new ww.Closed('c'), new Error('e'),
  ].map(ww.retryable);
  const unreachable = [
    new ww.Unreachable({ api: 'notes', major: 2, cause: 'no replica' }),
    new ww.Unreachable({ api: 'notes', major: 2, find: { tag: 'NoReplica' }, cause: 'door down' }),
    new ww.Unreachable({ api: 'notes', major: 2, cause: 'x',
      find: { tag: 'StartFailed', cell: 'notes-cell', dep_chain: ['notes', 'store'], cause: 'build failed' } }),
  ].map((e) => ({ message: e.message, isWire: e instanceof ww.WireError }));
  return { waits, custom, lines, retry, unreachable };
}

// A connect function that fails with a refusal a retry cannot cure.
export async function refusedAtOnce() {
  const { states, onState } = recorder();
  let tries = 0;
  const link = new ww.Link(async () => {
    tries += 1;
    throw new ww.Refused('Gate', 'not on the list');
  }, onState);
  const conn = await link.connect();
  return { conn: conn === undefined ? null : 'a connection', tries, states };
}

// Network failures: growing waits, then "failed" after the allowed tries.
export async function triesRunOut() {
  const { states, onState } = recorder();
  const link = new ww.Link(async () => {
    throw new ww.WireError('connect ws://door: refused or unreachable');
  }, onState, { firstWaitMs: 40, longestWaitMs: 100, tries: 3 });
  const conn = await link.connect();
  return { conn: conn === undefined ? null : 'a connection', states };
}

// A stream that goes quiet, then delivers, then ends; the next connection's
// stream is refused for good.
export async function followStream() {
  const { states, onState } = recorder();
  const items = [];
  let connections = 0;
  let closes = 0;
  const scripts = [
    ['quiet', 'quiet', 1, 'quiet', 2, 'end'],
    [3, new ww.Refused('Right', 'revoked')],
  ];
  const link = new ww.Link(async () => {
    connections += 1;
    return { close: () => { closes += 1; }, script: scripts[connections - 1] };
  }, onState, { firstWaitMs: 30, staleMs: 20 });
  const final = await link.follow((conn) => {
    const script = [...conn.script];
    return {
      async next(limit) {
        const step = script.shift();
        if (step === 'quiet') {
          await new Promise((r) => setTimeout(r, limit));
          throw new ww.Timeout('no item');
        }
        if (step === 'end' || step === undefined) return undefined;
        if (step instanceof Error) throw step;
        return step;
      },
    };
  }, (item) => items.push(item));
  return { final, items, connections, closes, states };
}

// stop() cuts a long wait short and leaves the link idle.
export async function stopDuringWait() {
  const { states, onState } = recorder();
  const link = new ww.Link(async () => {
    throw new ww.Closed('connection closed');
  }, onState, { firstWaitMs: 60000 });
  setTimeout(() => link.stop(), 80);
  const started = performance.now();
  const final = await link.follow(() => {
    throw new Error('never opened');
  }, () => {});
  return { final, tookMs: stamp(started), states };
}

// stop() while a stream waits for its next item closes the connection.
export async function stopWhileFollowing() {
  const { states, onState } = recorder();
  let wake = null;
  const link = new ww.Link(async () => ({
    close: () => wake && wake(),
  }), onState, { staleMs: 60000 });
  setTimeout(() => link.stop(), 50);
  const final = await link.follow(() => ({
    next: () => new Promise((_, reject) => {
      wake = () => reject(new ww.Closed('connection closed'));
    }),
  }), () => {});
  return { final, states };
}

export function errors() {
  return [new ww.Timeout('t'), new ww.Closed('c'), new ww.DecodeError('d'), new ww.Refused('Gate')].map((e) => ({
    ...failure(e), isWire: e instanceof ww.WireError,
  }));
}
