import { request } from './api.js';
import { h, num, bytes } from './dom.js';
import { showServer } from './header.js';
import { route } from './routes.js';

export async function overview(view) {
  const data = await request('overview');
  showServer(data.server);
  const s = data.server;
  const status = s.reachable
    ? h('dl.facts',
        h('div', h('dt', 'Status'), h('dd', h('span.badge.ok', 'Healthy'))),
        h('div', h('dt', 'Version'), h('dd', s.version || '—')),
        h('div', h('dt', 'Socket'), h('dd.mono', s.socket)))
    : h('div',
        h('div.alert.error', { role: 'alert' },
          h('strong', 'The search server is not reachable. '),
          'Start it with ', h('code', 'quon_indexer --start'), ' and refresh this page.'),
        h('dl.facts',
          h('div', h('dt', 'Socket'), h('dd.mono', s.socket)),
          h('div', h('dt', 'Error'), h('dd.mono', s.error || '—'))));

  const dbs = data.databases || [];
  const table = dbs.length
    ? h('div.table-wrap', h('table.list',
        h('thead', h('tr', h('th', { scope: 'col' }, 'Name'), h('th.num', { scope: 'col' }, 'Documents'),
          h('th.num', { scope: 'col' }, 'Shards'), h('th.num', { scope: 'col' }, 'Size on disk'))),
        h('tbody', dbs.map((d) => h('tr',
          h('td', h('a', { href: route.db(d.name) }, d.name)),
          h('td.num', num(d.num_docs)),
          h('td.num', num(d.shards)),
          h('td.num', bytes(d.disk_bytes)))))))
    : h('div.empty', h('p', s.reachable ? 'No databases yet.' : 'Databases appear here once the server is reachable.'));

  view.append(
    h('div.page-head', h('h1', 'Overview'),
      h('div.actions', h('button.secondary', { type: 'button', onclick: () => window.dispatchEvent(new HashChangeEvent('hashchange')) }, 'Refresh'))),
    h('section.card', { 'aria-labelledby': 'server-h' }, h('h2', { id: 'server-h' }, 'Search server'), status),
    h('section.card', { 'aria-labelledby': 'dbs-h' },
      h('div.card-head', h('h2', { id: 'dbs-h' }, 'Databases', h('span.count', dbs.length ? ` ${dbs.length}` : '')),
        s.reachable ? h('a.button', { href: route.create() }, 'New database') : null),
      table));
}
