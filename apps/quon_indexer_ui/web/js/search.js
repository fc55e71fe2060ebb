// The search view: results while the query is typed, its state in the address (so Back, reload
// and a shared link show the same), facets, ranges, sort, corrections and why each hit matched.
import { call } from './api.js';
import { h, fill, num, failure, thead, snippet, emptyDatabase, options, on } from './dom.js';
import { route } from './routes.js';
import { PAGE, fastFields, readState, stateQuery, searchParams, filterFor, orderOf, corrected, hitTitle } from './searchstate.js';

// Long enough to fold a burst of keys (a paste, key repeat) into one search, short enough that
// each typed letter still shows its own results.
const TYPING_MS = 40;

export function textFields(schema) {
  return (schema?.fields || []).filter((f) => f.type === 'text' && f.stored !== false).map((f) => f.name);
}

/** Builds the view into `body`; returns what to do when the address changes to another state. */
export function searchPanel(body, ctx, query) {
  const schema = ctx.info.schema;
  const fast = fastFields(schema);
  let state = readState(query, schema);
  const input = h('input', { type: 'search', id: 'q', placeholder: 'Search documents…', autocomplete: 'off', 'aria-describedby': 'q-help', value: state.q });
  const sort = h('select', { id: 'sort' });
  const results = h('div.results');
  // Only the count is announced: the whole list, read again at every key, would drown it.
  const said = h('p.visually-hidden', { role: 'status' });
  const notice = h('div.notice');
  const panel = h('div.facet-list');
  const form = h('form.search', { role: 'search' },
    h('label.visually-hidden', { for: 'q' }, 'Query'),
    input, h('button', { type: 'submit' }, 'Search'),
    h('button.secondary', { onclick: () => ctx.editDocument(null, rerun) }, 'Add document'));
  const code = (text) => h('code', text);
  const help = h('details.help', { id: 'q-help' }, h('summary', 'Query syntax'),
    h('ul',
      h('li', code('hacker culture'), ' — either word (OR is the default)'),
      h('li', code('"free software"'), ' — the exact phrase'),
      h('li', code('unix AND NOT windows'), ', ', code('+must -never'), ' — require or exclude'),
      h('li', code('title:kludge'), ' — only in one field'),
      h('li', code('hack*'), ' — words starting with “hack”'),
      h('li', 'An empty query lists every document.')));
  const toolbar = h('div.toolbar', h('label', { for: 'sort' }, 'Sort by'), sort);
  const hasPanel = fast.facets.length || fast.ranges.length;
  const aside = hasPanel
    ? h('details.facets', { open: matchMedia('(min-width: 721px)').matches }, h('summary', 'Filters'), panel)
    : null;
  body.append(h('section.card', form, help,
    h('div.search-layout' + (hasPanel ? '.with-facets' : ''), aside, h('div.search-main', toolbar, notice, results, said))));

  let inFlight = null, seq = 0, timer = 0;
  let typing = false;  // the history entry on screen is the one the typing started
  const cursors = new Map([[1, null]]);  // doc.scan's cursor before each page

  const hrefOf = (s) => route.db(ctx.name, 'search', stateQuery(s));
  function go(next, push = true) {
    state = next;
    const href = hrefOf(state);
    if (href !== location.hash) history[push ? 'pushState' : 'replaceState'](null, '', href);
    run();
  }
  const change = (patch) => { typing = false; go({ ...state, page: 1, ...patch }); };

  const typed = () => go({ ...state, q: input.value, page: 1, exact: false }, !typing);
  on(input, 'input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => { if (input.value !== state.q) { typed(); typing = true; } }, TYPING_MS);
  });
  on(form, 'submit', (ev) => {
    ev.preventDefault();
    clearTimeout(timer);
    typed();
    typing = false;
  });
  on(sort, 'change', () => change({ sort: sort.value }));

  async function fetchPage(signal) {
    const order = orderOf(state, schema);
    if (order.scan) return scanPage(signal);
    const params = searchParams(ctx.name, state, schema, { highlight: textFields(schema) });
    if (state.q.trim()) params.suggest = true;
    // A field's own choices would leave only themselves: its counts are taken without them.
    const own = fast.facets.filter((f) => state.filters[f]?.length).map((f) => call('search.query', {
      db: ctx.name, query: params.query, limit: 0, filter: filterFor(state, schema, f), facets: [{ field: f }], typos: params.typos,
    }, { signal }));
    const [r, ...others] = await Promise.all([call('search.query', params, { signal }), ...own]);
    r.facets = Object.assign({}, r.facets, ...others.map((o) => o.facets));
    return r;
  }

  async function scanPage(signal) {
    let after = cursors.get(state.page);
    if (after === undefined) {
      // A page reached from an address: the ids before it are skipped in one read.
      const skip = await call('doc.scan', { db: ctx.name, limit: (state.page - 1) * PAGE }, { signal });
      after = skip.docs.length ? skip.docs[skip.docs.length - 1].id : null;
    }
    // The facets' counts over every document come from a search that lists none.
    const counts = fast.facets.length
      ? call('search.query', { db: ctx.name, query: { match: '' }, limit: 0, facets: fast.facets.map((field) => ({ field })) }, { signal })
      : null;
    const [r, c] = await Promise.all([call('doc.scan', { db: ctx.name, limit: PAGE, ...(after === null ? {} : { after }) }, { signal }), counts]);
    if (r.next) cursors.set(state.page + 1, r.docs[r.docs.length - 1].id);
    return { total: c ? c.total : ctx.info.num_docs, total_exact: true, facets: c?.facets, hits: r.docs.map((doc) => ({ id: doc.id, doc })) };
  }

  async function run() {
    const mine = ++seq;
    if (inFlight) inFlight.abort();
    const ac = new AbortController();
    inFlight = ac;
    // The answer on screen stays until the next one replaces it whole: no blank in between.
    results.setAttribute('aria-busy', 'true');
    const started = performance.now();
    try {
      const r = await fetchPage(ac.signal);
      if (mine !== seq) return;
      paint(r, performance.now() - started);
    } catch (e) {
      if (e.name === 'AbortError' || mine !== seq) return;
      fill(notice);
      fill(results, failure(e.message));
      delete results.dataset.for;
    } finally {
      if (mine === seq) { results.removeAttribute('aria-busy'); inFlight = null; }
    }
  }
  const rerun = () => { cursors.clear(); cursors.set(1, null); ctx.refreshMeta(); run(); };

  function paintSort() {
    const opts = [['', state.q.trim() ? 'Relevance' : 'Id']];
    for (const f of fast.sorts) opts.push([f, `${f} ↑`], ['-' + f, `${f} ↓`]);
    fill(sort, options(opts, state.sort));
    toolbar.hidden = !fast.sorts.length && !state.q.trim();
  }

  function paint(r, ms) {
    const order = orderOf(state, schema);
    const total = r.total || 0;
    const exact = r.total_exact === true;
    const hits = r.hits || [];
    const about = exact ? '' : 'about ';
    const noun = ` result${total === 1 ? '' : 's'}`;
    const by = order.stored ? 'in the order stored' : order.field ? `by ${order.field}${order.desc ? ', descending' : ''}` : 'by relevance';
    const out = [h('p.summary', h('strong', about + num(total)), noun, h('span.muted', ` · ${by} · ${ms.toFixed(0)} ms`))];
    fill(notice);
    if (r.corrections?.length && !state.exact) {
      notice.append(h('p.correction', 'Showing results for ', h('strong', corrected(state.q, r.corrections)), '. ',
        h('a', { href: hrefOf({ ...state, page: 1, exact: true }) }, `Search instead for “${state.q}”`)));
    }
    if (!hits.length) {
      if (r.suggestion && state.q.trim()) {
        notice.append(h('p.correction', 'Did you mean ',
          h('a', { href: hrefOf({ ...state, q: r.suggestion, page: 1, exact: false }) }, h('strong', r.suggestion)), '?'));
      }
      const filtered = Boolean(filterFor(state, schema));
      out.push(state.q || filtered ? h('div.empty', h('p', 'Nothing matches this query.')) : emptyDatabase(ctx.name, () => ctx.editDocument(null, rerun)));
    } else {
      const ranked = !order.field && !order.stored;
      out.push(h('ol.hits', { start: (state.page - 1) * PAGE + 1 }, hits.map((hit) => hitItem(hit, ranked))));
      const pages = Math.max(1, Math.ceil(total / PAGE));
      const last = hits.length < PAGE || state.page * PAGE >= total;
      const pageLink = (p) => () => { change({ page: p }); results.querySelector('.summary')?.scrollIntoView({ block: 'nearest' }); };
      out.push(h('nav.pager', { 'aria-label': 'Result pages' },
        h('button.secondary', { disabled: state.page === 1, onclick: pageLink(state.page - 1) }, '← Previous'),
        h('span', { 'aria-current': 'page' }, `Page ${num(state.page)} of ${about}${num(pages)}`),
        h('button.secondary', { disabled: last, onclick: pageLink(state.page + 1) }, 'Next →')));
    }
    fill(results, out);
    said.textContent = `${notice.textContent} ${about}${num(total)}${noun}`.trim();
    // Which address the answer on screen is for (tests wait for exactly that one).
    results.dataset.for = hrefOf(state);
    paintSort();
    if (hasPanel) paintFacets(r.facets || {});
  }

  const group = (id, name, body) => h('div.facet', { role: 'group', 'aria-labelledby': id }, h('h3', { id }, name), body);
  function paintFacets(counts) {
    const groups = fast.facets.map((f) => {
      const chosen = state.filters[f] || [];
      const values = [...(counts[f] || [])];
      for (const v of chosen) if (!values.some((c) => c.value === v)) values.push({ value: v, count: 0 });
      if (!values.length) return null;
      const toggle = (v) => () => {
        const now = chosen.includes(v) ? chosen.filter((x) => x !== v) : [...chosen, v];
        const filters = { ...state.filters };
        if (now.length) filters[f] = now; else delete filters[f];
        change({ filters });
      };
      return group(`facet-${f}`, f,
        h('ul', values.map(({ value, count }) => h('li', h('button.facet-value', {
          'aria-pressed': String(chosen.includes(value)), onclick: toggle(value),
        }, h('span.facet-name', value), h('span.facet-count', num(count)))))));
    });
    const ranges = fast.ranges.map(({ name, type }) => {
      const b = state.bounds[name] || {};
      const kind = type === 'date' ? 'date' : 'number';
      const box = (side, label) => h('input.range-' + side, { type: kind, value: b[side] ?? '', 'aria-label': `${name} ${label}`, step: type === 'f64' ? 'any' : undefined });
      const lo = box('min', 'from'), hi = box('max', 'to');
      const apply = () => {
        const { [name]: _, ...bounds } = state.bounds;
        if (lo.value !== '' || hi.value !== '') bounds[name] = { min: lo.value || undefined, max: hi.value || undefined };
        change({ bounds });
      };
      on(lo, 'change', apply);
      on(hi, 'change', apply);
      return group(`range-${name}`, name, h('div.range.' + kind, lo, h('span', '–'), hi));
    });
    const active = Object.keys(state.filters).length || Object.keys(state.bounds).length;
    fill(panel, groups, ranges,
      active ? h('button.secondary.clear-filters', { onclick: () => change({ filters: {}, bounds: {} }) }, 'Clear filters') : null);
  }

  function hitItem(hit, ranked) {
    const doc = hit.doc || {};
    const snippets = h('div.snippets');
    const hl = hit.highlights || {};
    // The title's own highlight marks the heading instead of repeating it below.
    const titled = hitTitle(hit) === doc.title && String(hl.title || '').includes('<mark>');
    for (const [field, text] of Object.entries(hl)) {
      if (text && !(titled && field === 'title')) snippets.append(h('p', h('span.field-tag', field), snippet(text)));
    }
    if (!snippets.childNodes.length) {
      const f = textFields(schema).find((k) => k !== 'title' && typeof doc[k] === 'string') ||
        Object.keys(doc).find((k) => typeof doc[k] === 'string' && k !== 'id' && k !== 'title');
      if (f) snippets.append(h('p', h('span.field-tag', f), excerpt(doc[f])));
    }
    const why = ranked ? whyToggle(hit) : null;
    return h('li.hit',
      h('div.hit-head',
        h('button.link', { onclick: () => ctx.showDocument(hit.id, doc, rerun) }, titled ? snippet(hl.title) : hitTitle(hit)),
        ranked && typeof hit.score === 'number' ? h('span.score', { title: 'Relevance score' }, hit.score.toFixed(2)) : null),
      h('div.hit-id.mono', String(hit.id)),
      snippets, why);
  }

  // Asked for only when opened: an explanation costs the server more than the hit did.
  function whyToggle(hit) {
    const box = h('div.explain', { hidden: true });
    const button = h('button.why', { 'aria-expanded': 'false' }, 'Why this result');
    const asked = { ...state };
    let loaded = false;
    on(button, 'click', async () => {
      const open = button.getAttribute('aria-expanded') !== 'true';
      button.setAttribute('aria-expanded', String(open));
      box.hidden = !open;
      if (!open || loaded) return;
      loaded = true;
      box.append(h('p.muted', 'Asking the server…'));
      const p = searchParams(ctx.name, asked, schema);
      delete p.facets;
      delete p.sort;
      Object.assign(p, { filter: { ...p.filter, id: hit.id }, limit: 1, offset: 0, fields: [], explain: true });
      try {
        const r = await call('search.query', p);
        paintExplain(box, r.hits?.[0]?.explain);
      } catch (e) {
        loaded = false;
        fill(box, failure(e.message));
      }
    });
    return h('div.why-box', button, box);
  }
  paintSort();
  run();
  setTimeout(() => input.focus(), 0);
  return (q) => {
    clearTimeout(timer);
    typing = false;
    state = readState(q, schema);
    input.value = state.q;
    run();
  };
}

const HOW = { exact: 'the word', stem: 'a form of the word', typo: 'a correction', prefix: 'a completion', synonym: 'a synonym', phrase: 'the phrase', exact_field: 'the whole field' };

function paintExplain(box, ex) {
  fill(box);
  if (!ex || !Array.isArray(ex.matches)) {
    box.append(h('p.muted', 'This search server does not explain its scores.'));
    return;
  }
  const top = Math.max(...ex.matches.map((m) => m.score), 1e-9);
  box.append(h('p.explain-total', 'Score ', h('strong', ex.score.toFixed(2)), ex.matches.length ? ', made of:' : ''),
    h('table.list.compact.explain-parts',
      thead('Field', 'Matched', 'How', 'Score'),
      h('tbody', ex.matches.map((m) => h('tr',
        h('td.mono', m.field), h('td', h('mark', m.word), m.from && m.from !== m.word ? h('span.muted', ` for “${m.from}”`) : null),
        h('td', HOW[m.how] || m.how),
        h('td.num', bar(m.score / top), m.score.toFixed(2)))))));
}

// Set through the style object: the page's policy refuses style attributes.
function bar(share) {
  const el = h('span.bar', { 'aria-hidden': 'true' });
  el.style.width = `${Math.round(60 * share)}px`;
  return el;
}

function excerpt(text) {
  const t = text.replace(/\s+/g, ' ').trim();
  return t.length > 240 ? t.slice(0, 240) + '…' : t;
}
