// The header's server status. Any view may update it; once the session has ended it says so and
// stays, whatever a late reply brings.
import { request } from './api.js';
import { h, fill, failure } from './dom.js';

let signedOut = false;

export function showServer(server, unknown = 'Server unreachable') {
  if (!signedOut) paint(server, unknown);
}

export function showSignedOut() {
  signedOut = true;
  paint(null, 'Signed out');
}

/** For the views that do not ask for the overview themselves. */
export async function refreshServer() {
  try { showServer(await request('server')); } catch { showServer(null); }
}

/** What to do when the search server is down, then `next` ("try again"). */
export const serverDownAlert = (next) =>
  failure([h('strong', 'The search server is not reachable. '), 'Start it with ', h('code', 'quon_indexer --start'), ` and ${next}.`]);

function paint(server, unknown) {
  const pill = document.getElementById('server-pill');
  const up = server?.reachable;
  pill.className = up ? 'pill ok' : 'pill bad';
  fill(pill, h('span.dot', { 'aria-hidden': 'true' }), up ? 'Server online' : unknown);
  if (up && server.version) pill.append(h('span.pill-extra', ` · v${server.version}`));
}
