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

const onAuthLost = new Set();
export function whenSessionEnds(fn) { onAuthLost.add(fn); }

export async function request(path, { method = 'GET', body, signal, raw = false } = {}) {
  const headers = { 'X-Quon-UI': '1' };
  if (body !== undefined && typeof body !== 'string') {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(body);
  } else if (body !== undefined) {
    headers['Content-Type'] = 'application/x-ndjson';
  }
  let res;
  try {
    res = await fetch('/api/' + path, { method, headers, body, signal, credentials: 'same-origin', cache: 'no-store' });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, 'network', 'The admin UI is not reachable. Is quon_indexer_ui still running?');
  }
  if (res.status === 401) {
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
