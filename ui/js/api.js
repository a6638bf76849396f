// Talks to the program's JSON API. Every request goes through here, so that one
// place knows whether the program answers (the connection state shown in the
// top bar) and which groups of routes this build of the program lacks.
import { docError } from './i18n.js';

export class ApiError extends Error {
  // kind: 'network' (no answer), 'missing' (the route is not there: 404),
  // 'server' (an error document or another HTTP status).
  constructor(kind, message, status = 0) {
    super(message);
    this.kind = kind;
    this.status = status;
  }
}

const connListeners = new Set();
let connUp = null; // unknown until the first answer

export const connection = {
  get up() {
    return connUp !== false;
  },
  onChange(fn) {
    connListeners.add(fn);
  },
};

function setConnection(up) {
  if (connUp === up) return;
  const was = connUp;
  connUp = up;
  for (const fn of connListeners) fn(up, was);
}

// Route groups that answered 404, with the time after which they are tried
// again; a screen whose routes are missing asks again only now and then.
const missing = new Map();
const MISSING_RETRY_MS = 60000;

export function routeGroup(path) {
  const m = /^\/api\/([a-z-]+)(?:\/([a-z-]+))?/.exec(path);
  if (!m) return path;
  // /api/playlist/add and /api/playlist/select belong to one group, as do the
  // file system and the player routes; /api/playlists is a group of its own.
  return m[1];
}

export function isMissing(group) {
  const until = missing.get(group);
  if (until === undefined) return false;
  if (Date.now() >= until) {
    missing.delete(group);
    return false;
  }
  return true;
}

export function markPresent(group) {
  missing.delete(group);
}

export async function request(method, path, body, { timeoutMs = 15000 } = {}) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), timeoutMs);
  let res;
  try {
    const init = { method, cache: 'no-store', signal: ctrl.signal };
    if (body !== undefined) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = typeof body === 'string' ? body : JSON.stringify(body);
    }
    res = await fetch(path, init);
  } catch (e) {
    clearTimeout(timer);
    setConnection(false);
    throw new ApiError('network', String(e && e.message ? e.message : e));
  }
  let text;
  try {
    text = await res.text();
  } catch (e) {
    setConnection(false);
    throw new ApiError('network', String(e && e.message ? e.message : e));
  } finally {
    clearTimeout(timer);
  }
  setConnection(true);
  const group = routeGroup(path);
  if (res.status === 404) {
    missing.set(group, Date.now() + MISSING_RETRY_MS);
    throw new ApiError('missing', text.trim(), 404);
  }
  missing.delete(group);
  const doc = parseDocument(text);
  if (doc === undefined) throw new ApiError('server', text.trim() || `HTTP ${res.status}`, res.status);
  if (!res.ok) throw new ApiError('server', (doc && doc.error && docError(doc)) || `HTTP ${res.status}`, res.status);
  return doc;
}

// The player's document copies titles as they are, so a tag holding a tab or a
// line break arrives as a raw control character, which JSON does not allow: read
// such a document with those characters as blanks rather than not at all.
export function parseDocument(text) {
  if (!text) return {};
  try {
    return JSON.parse(text);
  } catch {
    try {
      return JSON.parse(text.replace(/[\u0000-\u001f]/g, ' '));
    } catch {
      return undefined;
    }
  }
}

export const get = (path, opts) => request('GET', path, undefined, opts);
export const post = (path, body = {}, opts) => request('POST', path, body, opts);

// Runs fn every intervalMs (hiddenMs while the page is hidden), never two at
// once. fn returns false or throws to ask for a back-off: the wait doubles up to
// maxBackoffMs and returns to normal after the next success.
export class Poller {
  constructor(fn, { intervalMs, hiddenMs = intervalMs * 5, maxBackoffMs = 8000 }) {
    this.fn = fn;
    this.intervalMs = intervalMs;
    this.hiddenMs = hiddenMs;
    this.maxBackoffMs = maxBackoffMs;
    this.failures = 0;
    this.timer = null;
    this.running = false;
    this.stopped = true;
  }
  start() {
    if (!this.stopped) return;
    this.stopped = false;
    this.schedule(0);
  }
  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    this.timer = null;
  }
  // Runs now (after the one in flight, if any).
  kick() {
    if (this.stopped) return;
    if (this.running) {
      this.again = true;
      return;
    }
    this.schedule(0);
  }
  schedule(ms) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.run(), ms);
  }
  nextDelay() {
    if (this.failures > 0) return Math.min(this.maxBackoffMs, 1000 * 2 ** (this.failures - 1));
    return document.hidden ? this.hiddenMs : this.intervalMs;
  }
  async run() {
    if (this.stopped) return;
    this.running = true;
    let ok = true;
    try {
      ok = (await this.fn()) !== false;
    } catch {
      ok = false;
    }
    this.running = false;
    this.failures = ok ? 0 : this.failures + 1;
    if (this.stopped) return;
    if (this.again) {
      this.again = false;
      this.schedule(0);
    } else {
      this.schedule(this.nextDelay());
    }
  }
}
