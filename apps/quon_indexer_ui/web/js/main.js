import { whenSessionEnds, signIn, hasSession, linkInfo, request } from './api.js';
import { h, fill, crumbs, failure, on } from './dom.js';
import { showSignedOut, showServer, refreshServer, serverDownAlert } from './header.js';
import { route, parse } from './routes.js';
import { overview } from './overview.js';
import { createDatabase } from './create.js';
import { database } from './database.js';

const main = document.getElementById('main');
let sessionEnded = false;

// The words of a POSIX shell command, quotes kept, so that it wraps between words.
const words = (command) => command.match(/(?:'[^']*'|\\.|[^\s'\\])+/g) || [command];

async function needLink(title, why, known) {
  sessionEnded = true;
  showSignedOut();
  const { command } = known || await linkInfo();
  const parts = words(command).flatMap((w, i) => [i ? ' ' : '', h('span.word', w)]);
  fill(main, h('section.card.narrow.signin',
    h('h1', { tabindex: '-1' }, title),
    h('p', why),
    h('ol.steps',
      h('li', 'In a terminal of the machine this admin UI runs on, as the same user, run:',
        h('pre.code.command', parts)),
      h('li', 'Open the address it prints: it holds a new access link. Sessions then last until the access token changes.'))));
  main.querySelector('h1').focus({ preventScroll: true });
}

// A database view that could not load keeps its place: the breadcrumb, its name, why, and the way on.
function dbUnavailable(view, name, e) {
  const down = e.kind === 'unreachable' || e.status === 0;
  view.append(
    crumbs(name),
    h('div.page-head', h('h1', name)),
    down ? serverDownAlert('try again') : failure(e.message),
    h('div.form-actions.left',
      h('button', { onclick: () => show() }, 'Try again'),
      h('a.button.secondary', { href: route.overview() }, 'Back to the overview')));
}

// A database needs the server: its state is asked first, so a server that is down costs no failed request.
async function serverDown() {
  const server = await request('server');
  showServer(server);
  return !server.reachable;
}

const ENDED = ['Session ended', 'This page needs its access link again: the access token changed since it signed in.'];
whenSessionEnds(() => needLink(...ENDED));

let generation = 0;
let shown = null;  // the address's view on screen, and its handler for another state of it
async function show() {
  if (sessionEnded) return;
  const at = parse(location.hash);
  const key = at.view === 'db' ? `db/${at.name}/${at.tab}` : at.view;
  // Back and forward between a search's states stay in the view: no reload, no flicker.
  if (shown?.key === key && shown.onQuery) return shown.onQuery(at.query);
  shown = null;
  const mine = ++generation;
  const view = h('div.view');
  const done = () => mine === generation;
  let onQuery = null;
  try {
    if (at.view === 'db' && await serverDown()) dbUnavailable(view, at.name, { kind: 'unreachable' });
    else if (at.view === 'overview') await overview(view, done);
    else if (at.view === 'create') await createDatabase(view);
    else if (at.view === 'db') onQuery = await database(view, at.name, at.tab, at.query);
    else view.append(h('section.card', h('h1', 'Not found'), h('p', h('a', { href: route.overview() }, 'Back to the overview'))));
  } catch (e) {
    if (e.status === 401) return;
    fill(view);
    if (at.view === 'db') dbUnavailable(view, at.name, e);
    else view.append(failure(e.message));
  }
  if (!done() || sessionEnded) return;
  fill(main, view);
  shown = { key, onQuery };
  const heading = main.querySelector('h1');
  if (heading) { heading.tabIndex = -1; heading.focus({ preventScroll: true }); }
  // The overview and a database bring the server's state with them.
  if (at.view !== 'overview' && at.view !== 'db') refreshServer();
}

// The printed address carries the access token; it is traded for a session at once and taken out
// of the address bar (and the history) before anything else happens.
async function start() {
  const token = new URLSearchParams(location.search).get('token');
  if (token !== null) {
    history.replaceState(null, '', location.pathname + location.hash);
    let ok;
    try { ok = await signIn(token); } catch (e) { return fill(main, failure(e.message)); }
    if (!ok) return needLink('Access link not valid', 'This address does not carry the access token of this admin UI (it may be an old link).');
  }
  if (!hasSession()) return needLink('Sign in', 'This page opens with its access link, which only its owner can print.');
  // A session the UI no longer takes (its token changed) is found out before any call fails.
  const link = await linkInfo();
  if (!link.signedIn) return needLink(...ENDED, link);
  on(window, 'hashchange', show);
  show();
}
start();
