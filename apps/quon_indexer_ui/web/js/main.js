import { whenSessionEnds, signIn, hasSession } from './api.js';
import { h, clear } from './dom.js';
import { showSignedOut, refreshServer } from './header.js';
import { route, parse } from './routes.js';
import { overview } from './overview.js';
import { createDatabase } from './create.js';
import { database } from './database.js';

const main = document.getElementById('main');
let sessionEnded = false;

function needLink(title, why) {
  sessionEnded = true;
  clear(main).append(h('section.card.narrow',
    h('h1', { tabindex: '-1' }, title),
    h('p', why + ' Run the command below and open the address it prints.'),
    h('pre.code', 'quon_indexer_ui --print-url')));
  showSignedOut();
}

whenSessionEnds(() => needLink('Session ended', 'This page needs its access link again.'));

let generation = 0;
let shown = null;  // the address's view on screen, and its handler for another state of it
async function show() {
  if (sessionEnded) return;
  const at = parse(location.hash);
  const key = at.view === 'db' ? `db/${at.name}/${at.tab}` : at.view;
  // Back and forward between a search's states stay in the view: no reload, no flicker.
  if (shown && shown.key === key && shown.onQuery) return shown.onQuery(at.query);
  shown = null;
  const mine = ++generation;
  const view = h('div.view');
  const done = () => mine === generation;
  let onQuery = null;
  try {
    if (at.view === 'overview') await overview(view, done);
    else if (at.view === 'create') await createDatabase(view, done);
    else if (at.view === 'db') onQuery = await database(view, at.name, at.tab, done, at.query);
    else view.append(h('section.card', h('h1', 'Not found'), h('p', h('a', { href: route.overview() }, 'Back to the overview'))));
  } catch (e) {
    if (e.status === 401) return;
    view.append(h('div.alert.error', { role: 'alert' }, e.message));
  }
  if (!done() || sessionEnded) return;
  clear(main).append(view);
  shown = { key, onQuery };
  const heading = main.querySelector('h1');
  if (heading) { heading.tabIndex = -1; heading.focus({ preventScroll: true }); }
  // The overview brings the server's state with it.
  if (at.view !== 'overview') refreshServer();
}

// The printed address carries the access token; it is traded for a session at once and taken out
// of the address bar (and the history) before anything else happens.
async function start() {
  const params = new URLSearchParams(location.search);
  const token = params.get('token');
  if (token !== null) {
    history.replaceState(null, '', location.pathname + location.hash);
    let ok = false;
    try { ok = await signIn(token); } catch (e) {
      clear(main).append(h('div.alert.error', { role: 'alert' }, e.message));
      return;
    }
    if (!ok) return needLink('Access link not valid', 'This address does not carry the access token of this admin UI.');
  }
  if (!hasSession()) return needLink('Sign in', 'This page opens with its access link.');
  window.addEventListener('hashchange', show);
  show();
}
start();
