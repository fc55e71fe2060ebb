// The page's only way to the UI server: every request carries the header the server demands.

export class ApiError extends Error {
  constructor(status, kind, message, code) {
    super(message);
    this.status = status;
    this.kind = kind;
    this.code = code;
  }
  get unsupported() { return this.status === 501; }
}

// The session lives in this origin's storage, which no other port's page can read, and goes out
// only in a header this page adds: never in a cookie, which the browser would send to every port.
const SESSION_KEY = 'quon_ui_session';
export const hasSession = () => Boolean(localStorage.getItem(SESSION_KEY));

const onAuthLost = new Set();
export function whenSessionEnds(fn) { onAuthLost.add(fn); }

/** Trades the access token for a session; false when the token is not this UI's. */
export async function signIn(token) {
  let res;
  try {
    res = await fetch('/api/session', { method: 'POST', credentials: 'omit', cache: 'no-store',
      headers: { 'X-Quon-UI': '1', 'Content-Type': 'application/json' }, body: JSON.stringify({ token }) });
  } catch {
    throw new ApiError(0, 'network', 'The admin UI is not reachable. Is quon_indexer_ui still running?');
  }
  if (res.status === 401) return false;
  const data = res.ok ? await res.json() : null;
  if (!data || typeof data.session !== 'string') throw new ApiError(res.status, 'server', `HTTP ${res.status}`);
  localStorage.setItem(SESSION_KEY, data.session);
  return true;
}

export async function request(path, { method = 'GET', body, signal, raw = false } = {}) {
  const session = localStorage.getItem(SESSION_KEY);
  const headers = { 'X-Quon-UI': '1', Authorization: 'Bearer ' + session };
  if (body !== undefined && typeof body !== 'string') {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(body);
  } else if (body !== undefined) {
    headers['Content-Type'] = 'application/x-ndjson';
  }
  let res;
  try {
    res = await fetch('/api/' + path, { method, headers, body, signal, credentials: 'omit', cache: 'no-store' });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, 'network', 'The admin UI is not reachable. Is quon_indexer_ui still running?');
  }
  if (res.status === 401) {
    // Another tab may have signed in again meanwhile: only this session is forgotten.
    if (localStorage.getItem(SESSION_KEY) === session) localStorage.removeItem(SESSION_KEY);
    for (const fn of onAuthLost) fn();
    throw new ApiError(401, 'auth', 'Your session has ended.');
  }
  if (raw && res.ok) return res;
  let data = null;
  try { data = await res.json(); } catch { /* not JSON: reported below */ }
  if (!res.ok) {
    const e = data && data.error;
    throw new ApiError(res.status, e && e.kind, (e && e.message) || `HTTP ${res.status}`, e && e.code);
  }
  return data;
}

/** One search-server method through the UI; `params` names the database where it needs one. */
export const call = (method, params = {}, opts = {}) => request(method, { method: 'POST', body: params, ...opts });

/**
 * { command, signedIn }: the command that prints a new access link for this UI, and whether the
 * stored session is still one. Asked without failing, so an ended session is found out quietly.
 */
export async function linkInfo() {
  const session = localStorage.getItem(SESSION_KEY);
  const headers = { 'X-Quon-UI': '1' };
  if (session) headers.Authorization = 'Bearer ' + session;
  try {
    const res = await fetch('/api/link', { headers, credentials: 'omit', cache: 'no-store' });
    const data = res.ok ? await res.json() : null;
    if (data && typeof data.command === 'string') {
      if (!data.signed_in && session && localStorage.getItem(SESSION_KEY) === session) localStorage.removeItem(SESSION_KEY);
      return { command: data.command, signedIn: data.signed_in === true };
    }
  } catch { /* the UI is gone: the plain command is the best guess */ }
  return { command: 'quon_indexer_ui --print-url', signedIn: false };
}
