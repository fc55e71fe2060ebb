// Which methods the search server serves, from its own list: asking is quieter than calling a
// method to see whether it fails, which the browser reports as an error.
import { call } from './api.js';

/** The set of method names, or null for a server too old to list them (it has this release's base set). */
export async function serverMethods() {
  try {
    const r = await call('rpc.discover');
    return new Set(Array.isArray(r.methods) ? r.methods : []);
  } catch (e) {
    if (e.unsupported) return null;
    throw e;
  }
}

/** Whether `method` is served, given serverMethods()' answer. */
export const serves = (methods, method) => methods === null || methods.has(method);
