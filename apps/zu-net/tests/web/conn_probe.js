// Connections, calls and streams against a scripted or relaying door.

import * as ww from '/webwire.js';
import { failure, outcome, unhex } from './values.js';

// { door, hello (hex), limit, deadline, op, req } -> the open's failure, or
// the session and the outcome of one u32 -> u32 call.
export async function call(arg) {
  let conn;
  try {
    conn = await ww.ConnBase.open(arg.door, unhex(arg.hello), arg.limit ?? 5000);
  } catch (e) {
    return { open: failure(e) };
  }
  try {
    if (arg.deadline) conn.deadline = arg.deadline;
    const result = await outcome(conn.call(arg.op ?? 1, ww.u32, ww.u32, arg.req ?? 7));
    return { session: conn.session.toString(), result, closed: conn.closed };
  } finally {
    conn.close();
  }
}

// Several calls on one connection, started together.
export async function overlapping(arg) {
  const conn = await ww.ConnBase.open(arg.door, unhex(arg.hello), 5000);
  try {
    const results = await Promise.all(arg.reqs.map((req) => outcome(conn.call(1, ww.u32, ww.u32, req))));
    return { results, ids: conn.nextId };
  } finally {
    conn.close();
  }
}

// { door, seed, chain (hex), desc and req (JSON texts), op, limits } -> dynCall's outcome.
export function dyn(arg) {
  const grant = { door: arg.door, seed: unhex(arg.seed), chain: unhex(arg.chain) };
  const req = arg.req === undefined ? undefined : JSON.parse(arg.req);
  return outcome(ww.dynCall(grant, JSON.parse(arg.desc), arg.op, req, arg.limits));
}

// The stream walk the C++ script answers (stream ids 1 to 4, then call 5).
export async function streams(arg) {
  const conn = await ww.ConnBase.open(arg.door, unhex(arg.hello), 5000);
  const out = {};
  try {
    const a = conn.subscribeOp(4, ww.u32, ww.u32, 1);
    out.a = [];
    for (let i = 0; i < 4; i++) out.a.push(await outcome(a.next()));
    a.close();  // already ended: sends nothing

    const b = conn.subscribeOp(5, ww.u32, ww.u32, 2);
    out.bQuiet = await outcome(b.next(150));
    const c = conn.subscribeOp(6, ww.u32, ww.u32, 3);
    out.b = await outcome(b.next(5000));
    out.c = await outcome(c.next(5000));
    out.cAfter = await outcome(c.next(5000));
    b.close();
    b.close();

    const d = conn.subscribeOp(7, ww.u32, ww.u32, 4);
    out.d = [];
    for await (const item of d) {
      out.d.push(item);
      if (out.d.length === 2) break;
    }
    out.streamsLeft = conn.streams.size;
    // A call after the cancels: its answer shows the door has read them.
    out.call = await outcome(conn.call(1, ww.u32, ww.u32, 5));
  } finally {
    conn.close();
  }
  return out;
}

// A stream whose connection closes while a reader waits.
export async function streamClosed(arg) {
  const conn = await ww.ConnBase.open(arg.door, unhex(arg.hello), 5000);
  const s = conn.subscribeOp(4, ww.u32, ww.u32, 1);
  const waiting = outcome(s.next());
  setTimeout(() => conn.close(), 50);
  const first = await waiting;
  const after = await outcome(s.next());
  const late = (() => {
    try {
      conn.subscribeOp(4, ww.u32, ww.u32, 1);
      return 'subscribed';
    } catch (e) {
      return failure(e);
    }
  })();
  return { first, after, late };
}

// { door, hello, n, deadline } -> how each of n calls started together
// (requests 100 .. 100 + n - 1, each answered with its request) ended, and
// what the connection holds afterwards.
export async function hostile(arg) {
  const conn = await ww.ConnBase.open(arg.door, unhex(arg.hello), 5000);
  try {
    conn.deadline = arg.deadline;
    const calls = [];
    for (let i = 0; i < arg.n; i++) calls.push(outcome(conn.call(1, ww.u32, ww.u32, 100 + i)));
    const results = await Promise.all(calls);
    return { results, waiting: conn.calls.size, closed: conn.closed, buffer: conn.rx.length };
  } finally {
    conn.close();
  }
}

// { door, hello, waitMs } -> which waits of more than the browser's timers
// hold (2^31 ms, some 25 days) ended within waitMs: opening a socket that
// the host never upgrades (when the door is hanging) or whose hello is never
// answered, a call and a stream item nobody answers, and a link's wait
// before its next try and its staleness limit.
export async function longWaits(arg) {
  const long = 2 ** 31;
  const ended = {};
  const watch = (name, promise) => {
    ended[name] = false;
    promise.then(() => { ended[name] = true; }, () => { ended[name] = true; });
  };
  watch('open', ww.ConnBase.open(arg.door, unhex(arg.hello), long));

  const silent = { readyState: WebSocket.OPEN, send() {}, close() {}, addEventListener() {} };
  const conn = new ww.ConnBase(silent);
  conn.deadline = long;
  watch('call', conn.call(1, ww.u32, ww.u32, 7));
  watch('item', new ww.Subscription(conn, 2, 4, ww.u32).next(long));

  let tries = 0;
  const retrying = new ww.Link(async () => {
    tries += 1;
    throw new ww.Closed('connection closed');
  }, () => {}, { firstWaitMs: long, longestWaitMs: long });
  retrying.connect();
  let stale = 0;
  const quiet = new ww.Link(async () => new ww.ConnBase(silent), (s) => {
    if (s.state === 'stale') stale += 1;
  }, { staleMs: long });
  quiet.follow((c) => new ww.Subscription(c, 2, 4, ww.u32), () => {});

  await new Promise((r) => setTimeout(r, arg.waitMs));
  retrying.stop();
  quiet.stop();
  return { ...ended, tries, stale };
}
