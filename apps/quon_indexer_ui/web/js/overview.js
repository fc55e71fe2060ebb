import { request } from './api.js';
import { h, fill, num, bytes, thead, card, facts, options } from './dom.js';
import { lineChart, short, duration } from './charts.js';
import { showServer, serverDownAlert } from './header.js';
import { route } from './routes.js';

const REFRESH_MS = 5000;

export async function overview(view, done = () => true) {
  const [data, metrics] = await Promise.all([request('overview'), request('metrics').catch(() => null)]);
  showServer(data.server);
  const s = data.server;
  const status = s.reachable
    ? facts(['Status', h('span.badge.ok', 'Healthy')], ['Version', s.version || '—'], ['Socket', s.socket, true])
    : h('div', serverDownAlert('refresh this page'), facts(['Socket', s.socket, true], ['Error', s.error || '—', true]));

  const dbs = data.databases || [];
  const table = dbs.length
    ? h('div.table-wrap', h('table.list',
        thead('Name', ['num', 'Documents'], ['num', 'Shards'], ['num', 'Size on disk']),
        h('tbody', dbs.map((d) => h('tr',
          h('td', h('a', { href: route.db(d.name) }, d.name)),
          h('td.num', num(d.num_docs)),
          h('td.num', num(d.shards)),
          h('td.num', bytes(d.disk_bytes)))))))
    : h('div.empty', s.reachable
      ? h('p', 'No databases yet. ', h('a', { href: route.create() }, 'Create the first one'), ', then import a file or add documents to it.')
      : h('p', 'Databases appear here once the server is reachable.'));

  view.append(
    h('div.page-head', h('h1', 'Overview'),
      h('div.actions', h('button.secondary', { onclick: () => window.dispatchEvent(new HashChangeEvent('hashchange')) }, 'Refresh'))),
    card('server-h', 'Search server', status),
    glance(metrics, done),
    h('section.card', { 'aria-labelledby': 'dbs-h' },
      h('div.card-head', h('h2', { id: 'dbs-h' }, 'Databases', h('span.count', dbs.length ? ` ${dbs.length}` : '')),
        s.reachable ? h('a.button', { href: route.create() }, 'New database') : null),
      table));
}

// The last 15 minutes as the UI process sampled them; redrawn while this view is the one shown.
// Only the drawings are replaced, so the method picker keeps its focus and its choice.
function glance(first, done) {
  const note = h('p.muted.collecting');
  let method = null;
  let listed = null;
  let last = first;
  const pick = h('select', { id: 'latency-method', 'aria-label': 'Method shown', onchange: () => { method = pick.value; draw(last); } });
  const slot = () => h('div.chart-slot');
  const slots = { rps: slot(), latency: slot(), documents: slot(), disk: slot() };
  const key = (i, label, dashed) => h('span.key', h('span.swatch.s' + i + (dashed ? '.dashed' : ''), { 'aria-hidden': 'true' }), label);
  const figure = (title, content, extra, legend) => h('figure.chart-box',
    h('figcaption', h('span.chart-title', title), extra), content, legend ? h('div.legend', legend) : null);
  const charts = h('div.charts',
    figure('Requests per second', slots.rps),
    figure('Latency', slots.latency, pick, [key(0, 'p50'), key(1, 'p99', true)]),
    figure('Documents', slots.documents),
    figure('Size on disk', slots.disk));

  function draw(m) {
    last = m;
    const points = m?.points || [];
    const to = points.length ? points[points.length - 1].t : Date.now();
    const from = to - (m?.window_s || 900) * 1000;
    note.textContent = points.length < 2
      ? `Collecting figures: the charts fill in as the admin UI reads the server every ${m?.interval_s || 5} s.` : '';
    note.hidden = points.length >= 2;
    const series = (k) => points.map((p) => [p.t, typeof p[k] === 'number' ? p[k] : null]);
    // Methods by how often they were called in the window: the busiest first.
    const seen = new Map();
    for (const p of points) for (const k of Object.keys(p.latency || {})) seen.set(k, (seen.get(k) || 0) + 1);
    const methods = [...seen.keys()].sort((a, b) => seen.get(b) - seen.get(a) || a.localeCompare(b));
    if (!methods.includes(method)) method = methods.includes('search.query') ? 'search.query' : methods[0] || null;
    if (methods.join() !== listed) {
      listed = methods.join();
      fill(pick, options(methods.length ? methods : [['', 'no calls yet']]));
    }
    pick.value = method || '';
    pick.disabled = !methods.length;
    const lat = (q) => points.map((p) => [p.t, p.latency?.[method]?.[q] ?? null]);
    const put = (slot, title, format, ...series) => fill(slot, lineChart({ title, from, to, format, series }));
    put(slots.rps, 'Requests per second', short, { name: 'requests/s', values: series('rps') });
    put(slots.latency, `Latency of ${method || 'no method'}`, duration, { name: 'p50', values: lat('p50') }, { name: 'p99', values: lat('p99'), dashed: true });
    put(slots.documents, 'Documents', short, { name: 'documents', values: series('documents') });
    put(slots.disk, 'Size on disk', bytes, { name: 'bytes', values: series('disk_bytes') });
  }
  draw(first);
  const section = h('section.card', { 'aria-labelledby': 'glance-h' },
    h('div.card-head', h('h2', { id: 'glance-h' }, 'Last 15 minutes')), note, charts);
  const tick = async () => {
    if (!done() || !section.isConnected) return;
    try { draw(await request('metrics')); } catch { /* the next tick tries again */ }
    if (done()) setTimeout(tick, REFRESH_MS);
  };
  setTimeout(tick, REFRESH_MS);
  return section;
}
