// The page's only way to the UI server: every request carries the header the server demands.

export class ApiError extends Error {
  constructor(status, kind, message, code) {
    super(message);
    Object.assign(this, { status, kind, code });
  }
  get unsupported() { return this.status === 501; }
}

// The session lives in this origin's storage, which no other port's page can read, and goes out
// only in a header this page adds: never in a cookie, which the browser would send to every port.
const SESSION_KEY = 'quon_ui_session';
const session = () => localStorage.getItem(SESSION_KEY);
export const hasSession = () => Boolean(session());
// Another tab may have signed in again meanwhile: only the session that failed is forgotten.
const forget = (old) => { if (session() === old) localStorage.removeItem(SESSION_KEY); };

const onAuthLost = new Set();
export function whenSessionEnds(fn) { onAuthLost.add(fn); }

async function send(path, { headers, ...init } = {}) {
  try {
    return await fetch('/api/' + path, { ...init, headers: { 'X-Quon-UI': '1', ...headers }, credentials: 'omit', cache: 'no-store' });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, 'network', 'The admin UI is not reachable. Is quon_indexer_ui still running?');
  }
}

/** Trades the access token for a session; false when the token is not this UI's. */
export async function signIn(token) {
  const res = await send('session', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ token }) });
  if (res.status === 401) return false;
  const data = res.ok ? await res.json() : null;
  if (!data || typeof data.session !== 'string') throw new ApiError(res.status, 'server', `HTTP ${res.status}`);
  localStorage.setItem(SESSION_KEY, data.session);
  return true;
}

export async function request(path, { method = 'GET', body, signal, raw = false } = {}) {
  const used = session();
  const headers = { Authorization: 'Bearer ' + used };
  if (body !== undefined) headers['Content-Type'] = typeof body === 'string' ? 'application/x-ndjson' : 'application/json';
  if (body !== undefined && typeof body !== 'string') body = JSON.stringify(body);
  const res = await send(path, { method, headers, body, signal });
  if (res.status === 401) {
    forget(used);
    for (const fn of onAuthLost) fn();
    throw new ApiError(401, 'auth', 'Your session has ended.');
  }
  if (raw && res.ok) return res;
  const data = await res.json().catch(() => null);  // not JSON: reported below
  if (!res.ok) {
    const e = data?.error || {};
    throw new ApiError(res.status, e.kind, e.message || `HTTP ${res.status}`, e.code);
  }
  return data;
}

/** One search-server method through the UI. */
export const call = (method, params = {}, opts = {}) => request(method, { method: 'POST', body: params, ...opts });

/**
 * { command, signedIn }: the command that prints a new access link for this UI, and whether the
 * stored session is still one. Asked without failing, so an ended session is found out quietly.
 */
export async function linkInfo() {
  const used = session();
  try {
    const res = await send('link', { headers: used ? { Authorization: 'Bearer ' + used } : {} });
    const data = res.ok ? await res.json() : null;
    if (data && typeof data.command === 'string') {
      if (!data.signed_in && used) forget(used);
      return { command: data.command, signedIn: data.signed_in === true };
    }
  } catch { /* the UI is gone: the plain command is the best guess */ }
  return { command: 'quon_indexer_ui --print-url', signedIn: false };
}

/**
 * The search server's methods by its own list (calling one to see whether it fails would put an
 * error in the browser's console); null for a server too old to list them, which has the base set.
 */
export async function serverMethods() {
  try {
    const r = await call('rpc.discover');
    return new Set(Array.isArray(r.methods) ? r.methods : []);
  } catch (e) {
    if (e.unsupported) return null;
    throw e;
  }
}

export const serves = (methods, method) => methods === null || methods.has(method);
